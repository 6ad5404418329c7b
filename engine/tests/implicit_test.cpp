#include "engine/src/store/implicit.hpp"

#include "engine/tests/store_fixture.hpp"
