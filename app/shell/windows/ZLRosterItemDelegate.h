#pragma once

#include <QStyledItemDelegate>

// Draws the roster's rows: a group as a small heading with its member
// count, a friend with picture, name, status image and status words.
class ZLRosterItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    void paintGroup(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const;
    void paintFriend(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const;
};
