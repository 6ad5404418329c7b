#include "engine/src/retrieval/fusion.hpp"
