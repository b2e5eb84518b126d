/*
 * Runs two X clients straight after construction, with no wait or retry.
 */
#include "support/xvfb.h"
#include <gtest/gtest.h>
TEST(XvfbHelper, ServesClientsAsSoonAsItReturns) {
    tellura::testing::Xvfb x(640, 480);
    EXPECT_EQ(x.run("xdpyinfo >/dev/null"), 0);
    EXPECT_EQ(x.run("xsetroot -solid red"), 0);
}
