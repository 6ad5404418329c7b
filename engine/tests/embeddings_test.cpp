#include "engine/src/store/embeddings.hpp"

#include "engine/tests/store_fixture.hpp"
