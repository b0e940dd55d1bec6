#include "ZLQRCodeImage.h"

#include <algorithm>
#include <memory>
#include <qrencode.h>

namespace {

struct QRcodeFree
{
    void operator()(QRcode* code) const { QRcode_free(code); }
};

using QRcodePointer = std::unique_ptr<QRcode, QRcodeFree>;

QRcodePointer encodeAt(const QByteArray& text, QRecLevel level)
{
    // Case-sensitive, so the link comes back exactly; the encoder still
    // switches to the denser modes for runs of digits. Version 0 lets it
    // pick the smallest version that holds the text.
    return QRcodePointer(QRcode_encodeString(text.constData(), 0, level, QR_MODE_8, 1));
}

} // namespace

QImage ZLQRCodeImage::encode(const QByteArray& text, int pixelsPerModule)
{
    if (text.isEmpty() || text.contains('\0')) {
        return {};
    }
    QRcodePointer code = encodeAt(text, QR_ECLEVEL_M);
    if (!code) {
        code = encodeAt(text, QR_ECLEVEL_L);
    }
    if (!code) {
        return {};
    }
    const int scale = std::max(1, pixelsPerModule);
    const int modules = code->width + 2 * kQuietZoneModules;
    QImage image(modules * scale, modules * scale, QImage::Format_Mono);
    image.setColor(0, qRgb(255, 255, 255));
    image.setColor(1, qRgb(0, 0, 0));
    image.fill(0);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Bit 0 of each byte is the module's colour; the others say
            // which part of the symbol it belongs to.
            if (!(code->data[y * code->width + x] & 1)) {
                continue;
            }
            const int left = (x + kQuietZoneModules) * scale;
            const int top = (y + kQuietZoneModules) * scale;
            for (int dy = 0; dy < scale; ++dy) {
                for (int dx = 0; dx < scale; ++dx) {
                    image.setPixel(left + dx, top + dy, 1);
                }
            }
        }
    }
    return image;
}
