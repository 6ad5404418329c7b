// Tests of the memory object's managers.
#include <gtest/gtest.h>
