/*
 * Paints roster rows straight from the roles the model supplies, keeping no state of its own. Both
 * paint and sizeHint ask IsGroupRole which of the two layouts applies, so a row's height matches
 * what is drawn in it. Positions are measured from the row's rectangle, and each layout saves the
 * painter before changing it and restores it at the end, because the view goes on using the same
 * painter for other rows.
 */
#include "ZLRosterItemDelegate.h"

#include "ZLRosterModel.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>

namespace {

constexpr int kGroupHeight = 26;
constexpr int kFriendHeight = 48;
constexpr int kThumbnail = 36;
constexpr int kStatusImage = 10;

} // namespace

QSize ZLRosterItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const bool group = index.data(ZLRosterModel::IsGroupRole).toBool();
    // A view may ask before the option has a rectangle; 200 then stands in for the width.
    return { option.rect.width() > 0 ? option.rect.width() : 200, group ? kGroupHeight : kFriendHeight };
}

void ZLRosterItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    if (index.data(ZLRosterModel::IsGroupRole).toBool()) {
        paintGroup(painter, option, index);
    } else {
        paintFriend(painter, option, index);
    }
}

void ZLRosterItemDelegate::paintGroup(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    painter->save();
    QFont font = option.font;
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 0.9);
    painter->setFont(font);
    const QPalette& palette = option.palette;
    painter->setPen(palette.color(QPalette::Disabled, QPalette::Text));
    const QRect text = option.rect.adjusted(4, 0, -8, 0);
    const QString name = index.data(Qt::DisplayRole).toString().toUpper();
    painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeft, name);
    // Back to the plain font for the count, which shares the heading's rectangle but is aligned
    // right; the dimmed pen stays.
    painter->setFont(option.font);
    painter->drawText(
        text, Qt::AlignVCenter | Qt::AlignRight, QString::number(index.data(ZLRosterModel::MemberCountRole).toInt()));
    painter->restore();
}

void ZLRosterItemDelegate::paintFriend(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    // This also copies the display text and the decoration into opt, which is why both are emptied
    // before the style draws.
    initStyleOption(&opt, index);
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // The selection and hover background of the platform style, nothing else.
    opt.text.clear();
    opt.icon = {};
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    const QRect rect = option.rect;
    // Centres the picture: in a 48 pixel row it starts (48 - 36) / 2 = 6 pixels down.
    const int top = rect.top() + (rect.height() - kThumbnail) / 2;
    const QPixmap thumbnail = qvariant_cast<QPixmap>(index.data(ZLRosterModel::ThumbnailRole));
    painter->drawPixmap(QRect(rect.left() + 4, top, kThumbnail, kThumbnail), thumbnail);

    const bool selected = option.state & QStyle::State_Selected;
    const QPalette::ColorRole textRole = selected ? QPalette::HighlightedText : QPalette::Text;
    const int textLeft = rect.left() + 4 + kThumbnail + 10;
    // For a row at left 0 and 200 wide, textLeft is 50 and the width 199 - 50 - 6 = 143.
    const QRect textRect(textLeft, rect.top() + 6, rect.right() - textLeft - 6, rect.height() - 12);

    QFont nameFont = option.font;
    nameFont.setBold(true);
    painter->setFont(nameFont);
    painter->setPen(option.palette.color(QPalette::Active, textRole));
    const QString name
        = QFontMetrics(nameFont).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, textRect.width());
    painter->drawText(textRect, Qt::AlignTop | Qt::AlignLeft, name);

    const QPixmap statusImage = qvariant_cast<QPixmap>(index.data(ZLRosterModel::StatusImageRole));
    // Puts the status line on the bottom of the text area. With the row at top 0 and a font 16
    // high, textRect.bottom() is 41, so the line starts at 26 and its middle, where the image is
    // centred, is 34.
    const int statusTop = textRect.bottom() - QFontMetrics(option.font).height() + 1;
    const int lineMiddle = statusTop + QFontMetrics(option.font).height() / 2;
    painter->drawPixmap(QRect(textLeft, lineMiddle - kStatusImage / 2, kStatusImage, kStatusImage), statusImage);
    QFont statusFont = option.font;
    statusFont.setPointSizeF(statusFont.pointSizeF() * 0.92);
    painter->setFont(statusFont);
    painter->setPen(selected ? option.palette.color(QPalette::Active, QPalette::HighlightedText)
                             : option.palette.color(QPalette::Disabled, QPalette::Text));
    const QRect statusRect(textLeft + kStatusImage + 6, statusTop, textRect.width() - kStatusImage - 6,
        QFontMetrics(option.font).height());
    painter->drawText(
        statusRect, Qt::AlignVCenter | Qt::AlignLeft, index.data(ZLRosterModel::StatusLabelRole).toString());
    painter->restore();
}
