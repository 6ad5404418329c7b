#include "engine/src/store/semantic.hpp"
