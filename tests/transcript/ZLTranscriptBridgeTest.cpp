// The bridge object published to the page: its own members are "log" and
// "metaFor" only, and the page's channel cannot delete it.

#include "ZLTranscriptBridge.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QPointer>
#include <gtest/gtest.h>

TEST(ZLTranscriptBridge, OwnMembersAreLogAndMetaForAndDeleteLaterIsRefused)
{
    QString logged;
    std::pair<QString, QString> asked;
    auto* bridge = new ZLTranscriptBridge([&](const QString& text) { logged = text; },
        [&](const QString& url, const QString& id) {
            asked = { url, id };
            return true;
        });
    const auto* meta = bridge->metaObject();
    QStringList own;
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        own << QString::fromLatin1(meta->method(i).methodSignature());
    }
    EXPECT_EQ(own, QStringList({ "log(QString)", "metaFor(QString,QString)" }));
    EXPECT_EQ(meta->propertyCount(), meta->propertyOffset());

    QMetaObject::invokeMethod(bridge, "log", Q_ARG(QString, "x"));
    bool answer = false;
    QMetaObject::invokeMethod(bridge, "metaFor", Q_RETURN_ARG(bool, answer), Q_ARG(QString, "u"), Q_ARG(QString, "m"));
    EXPECT_EQ(logged, "x");
    EXPECT_TRUE(answer);
    EXPECT_EQ(asked, std::make_pair(QString("u"), QString("m")));

    // What the page would do through the channel's inherited slot.
    QPointer<ZLTranscriptBridge> alive(bridge);
    QMetaObject::invokeMethod(bridge, "deleteLater");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    EXPECT_FALSE(alive.isNull());
    delete bridge;
}
