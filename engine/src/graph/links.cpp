#include "engine/src/graph/links.hpp"
