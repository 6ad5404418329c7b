#include "engine/src/store/categories.hpp"
