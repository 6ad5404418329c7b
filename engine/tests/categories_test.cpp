#include "engine/src/store/categories.hpp"

#include "engine/tests/store_fixture.hpp"
