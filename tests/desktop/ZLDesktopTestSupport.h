#pragma once

// Shared by the window tests: the simulator run together with Qt's event
// loop, stored friends written straight into a device's app.db, friendly
// pictures, and screenshots for the README.

#include "friends/ZLFriendsSimSupport.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QWidget>
#include <nlohmann/json.hpp>

namespace ZLDesktopTest {

// Runs the simulator in small steps, letting Qt deliver what the windows
// queued in between, until `done` holds or `timeoutMillis` of simulated time
// have passed.
inline bool runWithEvents(THSimulator& sim, const std::function<bool()>& done, std::int64_t timeoutMillis = 20'000)
{
    for (std::int64_t spent = 0; spent <= timeoutMillis; spent += 25) {
        QCoreApplication::processEvents();
        if (done()) {
            return true;
        }
        sim.runFor(25);
    }
    QCoreApplication::processEvents();
    return done();
}

// A 64x64 PNG: initials on a colour, like a picture a person would pick.
inline THBytes avatar(const QString& initials, QColor colour)
{
    QImage image(64, 64, QImage::Format_ARGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 64, 64);
    gradient.setColorAt(0, colour.lighter(125));
    gradient.setColorAt(1, colour.darker(115));
    painter.fillRect(image.rect(), gradient);
    QFont font = painter.font();
    font.setPixelSize(26);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(image.rect(), Qt::AlignCenter, initials);
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return THBytes(png.begin(), png.end());
}

inline std::string hashnameFor(const std::string& seedText)
{
    return hexString(SHA256::hash(THBytes(seedText.begin(), seedText.end())));
}

struct StoredFriend
{
    std::string key; // names the record (its hashname is derived from it)
    int state = 5;
    std::vector<std::string> groups { "Friends" };
    nlohmann::json profile = nlohmann::json::object();
    std::string alias;
    THBytes thumbnail;
    // Keys naming the friend's devices.
    std::vector<std::string> devices;

    std::string hashname() const { return hashnameFor(key); }
};

// Writes the records as an earlier run would have left them; the device
// loads them on its next start.
inline void storeFriends(ZLDatabaseController& db, const std::vector<StoredFriend>& friends)
{
    for (const auto& f : friends) {
        nlohmann::json meta = nlohmann::json::object();
        if (!f.alias.empty()) {
            meta["alias"] = f.alias;
        }
        auto statement = db.appDatabase()->prepare(
            "INSERT OR REPLACE INTO friends (hashname, publicKey, state, metaDataJSON, groupsJSON, lastModified, "
            "profileJSON, thumbnailData) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        statement.bind(1, f.hashname()).bindNull(2).bind(3, std::int64_t { f.state });
        statement.bind(4, meta.dump()).bind(5, nlohmann::json(f.groups).dump()).bind(6, std::int64_t { 1 });
        statement.bind(7, f.profile.dump());
        if (f.thumbnail.empty()) {
            statement.bindNull(8);
        } else {
            statement.bindBlob(8, THByteView(f.thumbnail));
        }
        ASSERT_TRUE(statement.run()) << f.key;
        for (const auto& device : f.devices) {
            ASSERT_TRUE(db.appDatabase()
                            ->prepare("INSERT OR REPLACE INTO devices (hashname, profileHashname) VALUES (?, ?)")
                            .bind(1, hashnameFor(device))
                            .bind(2, f.hashname())
                            .run());
        }
    }
}

// Saves the widget as docs/screenshots/<name> when ZOLAN_SCREENSHOTS names
// that folder.
inline void screenshot(QWidget& widget, const QString& name)
{
    const QString folder = qEnvironmentVariable("ZOLAN_SCREENSHOTS");
    if (folder.isEmpty()) {
        return;
    }
    QDir().mkpath(folder);
    widget.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(widget.grab().save(QDir(folder).filePath(name))) << name.toStdString();
}

} // namespace ZLDesktopTest
