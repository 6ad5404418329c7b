#include "engine/src/retrieval/rerank.hpp"
