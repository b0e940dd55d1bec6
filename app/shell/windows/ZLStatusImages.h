#pragma once

#include "runtime/THBytes.h"

#include <QPixmap>
#include <QString>

// The pictures the windows share: the status images by name
// ("status-green", ...) and friends' thumbnails, with a placeholder for a
// friend without a picture (or with one that does not decode).
class ZLStatusImages
{
public:
    // An empty pixmap for an unknown name.
    static QPixmap statusImage(const QString& name, int side = 12);
    static QPixmap placeholderThumbnail(int side = 64);
    // The friend's PNG scaled to `side`, or the placeholder.
    static QPixmap thumbnail(const THBytes& png, int side = 64);
    // The same picture with rounded corners, as the roster and the friend
    // windows show it.
    static QPixmap rounded(const QPixmap& picture, int side);
};
