#include "engine/src/retrieval/bm25.hpp"
