/*
 * Shows an ID split over two lines under a smaller caption, beside a button that copies it. The
 * label's text holds a line break, so copying reads the stored ID and not what the label shows.
 */
#include "ZLCopyableID.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

ZLCopyableID::ZLCopyableID(const QString& caption, const QString& id, QWidget* parent)
    : QWidget(parent)
    , m_id(id)
    , m_text(new QLabel(this))
    , m_copy(new QPushButton(QStringLiteral("Copy"), this))
{
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* captionLabel = new QLabel(caption, this);
    QFont small = captionLabel->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    captionLabel->setFont(small);
    layout->addWidget(captionLabel, 0, 0, 1, 2);
    // Two lines of 32 digits: whole, readable, and narrow enough for the
    // roster's width.
    m_text->setText(id.left(32) + QLatin1Char('\n') + id.mid(32));
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSizeF(small.pointSizeF());
    m_text->setFont(fixed);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The tooltip carries the ID in one piece, without the break after 32 characters.
    m_text->setToolTip(id);
    layout->addWidget(m_text, 1, 0);
    m_copy->setObjectName(QStringLiteral("copyID"));
    m_copy->setToolTip(QStringLiteral("Copy your ID to the clipboard"));
    m_copy->setEnabled(!id.isEmpty());
    layout->addWidget(m_copy, 1, 1, Qt::AlignVCenter);
    layout->setColumnStretch(0, 1);
    connect(m_copy, &QPushButton::clicked, this, &ZLCopyableID::copyToClipboard);
}

void ZLCopyableID::copyToClipboard()
{
    // The button is disabled for an empty ID, but this slot is public and can be called without
    // it, so the check keeps the clipboard's content in that case too.
    if (!m_id.isEmpty()) {
        QApplication::clipboard()->setText(m_id);
    }
}
