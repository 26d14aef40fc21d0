#include <gtest/gtest.h>

#include "mcgrab.h"

TEST(options, defaults)
{
    static mcgrab_settings s;
    settings_init(&s);
    EXPECT_EQ(s.mode, MODE_RECEIVE);
}
