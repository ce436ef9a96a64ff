#include "driver/zoom_range.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(ZoomRange, Placeholder) { SUCCEED(); }
