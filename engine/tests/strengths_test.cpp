#include "engine/src/store/strengths.hpp"

#include "engine/tests/store_fixture.hpp"
