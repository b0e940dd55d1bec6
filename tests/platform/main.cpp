#include <QCoreApplication>
#include <gtest/gtest.h>

// Timers and socket notifiers need the application's event dispatcher, so
// the tests run inside a QCoreApplication.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
