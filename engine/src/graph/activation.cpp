#include "engine/src/graph/activation.hpp"
