#include "engine/src/store/semantic.hpp"

#include "engine/tests/store_fixture.hpp"
