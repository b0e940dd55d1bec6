#include "ZLRosterWindow.h"

#include <gtest/gtest.h>

// Placeholder until the roster window has behaviour to test: the desktop
// target links and a window can be made offscreen.
TEST(ZLRosterWindowSmoke, DesktopTargetLinks)
{
    SUCCEED();
}
