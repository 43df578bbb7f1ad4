#include "engine/engine_impl.hpp"

#include <gtest/gtest.h>

TEST(Placeholder, Builds) { SUCCEED(); }
