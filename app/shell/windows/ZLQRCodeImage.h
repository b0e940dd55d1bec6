#pragma once

#include <QImage>
#include <QString>

// Draws text as a QR code: black modules on white with the four-module quiet
// zone scanners need around the code. Medium error correction is used when
// the text fits it, low when only that leaves room; text too long for any
// QR code gives a null image.
class ZLQRCodeImage
{
public:
    static constexpr int kQuietZoneModules = 4;

    // `pixelsPerModule` is at least 1.
    static QImage encode(const QByteArray& text, int pixelsPerModule);
};
