#include "engine/src/store/strengths.hpp"
