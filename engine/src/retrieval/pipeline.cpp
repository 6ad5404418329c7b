#include "engine/src/retrieval/pipeline.hpp"
