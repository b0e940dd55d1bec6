// Window tests run offscreen with the real browser engine (see
// ZLOffscreenWebEngine.h).
#include "desktop/ZLOffscreenWebEngine.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    prepareOffscreenWebEngine();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
