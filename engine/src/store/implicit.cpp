#include "engine/src/store/implicit.hpp"
