#include "engine/src/graph/links.hpp"

#include "engine/tests/store_fixture.hpp"
