#include "engine/src/retrieval/unicode.hpp"
