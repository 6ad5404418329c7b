#include "engine/src/store/episodic.hpp"

#include "engine/tests/store_fixture.hpp"
