#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

// An ID to hand to someone: a caption, the ID in fixed-width digits that
// can be selected, and a button that puts it on the clipboard.
class ZLCopyableID : public QWidget
{
    Q_OBJECT

public:
    ZLCopyableID(const QString& caption, const QString& id, QWidget* parent = nullptr);

    QString id() const { return m_id; }
    QPushButton* copyButton() const { return m_copy; }

public slots:
    void copyToClipboard();

private:
    QString m_id;
    QLabel* m_text;
    QPushButton* m_copy;
};
