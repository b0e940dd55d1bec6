#include "ZLStatusImages.h"

#include <QPainter>
#include <QPainterPath>

// The pictures live in a static library: its resource initialiser would be
// dropped by the linker unless something calls it. Q_INIT_RESOURCE declares
// the initialiser where it is used, so this stays outside any namespace.
static void ensureResources()
{
    static const bool loaded = [] {
        Q_INIT_RESOURCE(roster);
        return true;
    }();
    (void)loaded;
}

namespace {

QPixmap scaled(const QPixmap& picture, int side)
{
    return picture.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace

QPixmap ZLStatusImages::statusImage(const QString& name, int side)
{
    ensureResources();
    QPixmap picture(QStringLiteral(":/roster/images/%1.png").arg(name));
    if (picture.isNull()) {
        return {};
    }
    return scaled(picture, side);
}

QPixmap ZLStatusImages::placeholderThumbnail(int side)
{
    ensureResources();
    return scaled(QPixmap(QStringLiteral(":/roster/images/no-thumbnail.png")), side);
}

QPixmap ZLStatusImages::thumbnail(const THBytes& png, int side)
{
    QPixmap picture;
    // A peer's bytes: only a PNG is taken, anything else gets the placeholder.
    if (png.empty()
        || !picture.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<uint>(png.size()), "PNG")) {
        return placeholderThumbnail(side);
    }
    return scaled(picture, side);
}

QPixmap ZLStatusImages::rounded(const QPixmap& picture, int side)
{
    QPixmap out(side, side);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, side, side), side / 5.0, side / 5.0);
    painter.setClipPath(clip);
    painter.drawPixmap(QRect(0, 0, side, side), scaled(picture, side));
    return out;
}
