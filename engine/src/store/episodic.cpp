#include "engine/src/store/episodic.hpp"
