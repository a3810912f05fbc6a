#include <gtest/gtest.h>
TEST(SgBridge, Placeholder) {}
