#pragma once

#include "ZLQueuedRefresh.h"

#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;
class ZLController;
class ZLFriend;

// The people who asked to be the user's friend, each with Accept and
// Decline. Every button is bound to its friend when the row is made, so an
// answer goes to the person on that row even when other rows came or went
// in the meantime.
class ZLPendingFriendsWindow : public QWidget
{
    Q_OBJECT

public:
    explicit ZLPendingFriendsWindow(ZLController& controller, QWidget* parent = nullptr);
    ~ZLPendingFriendsWindow() override;

    // Rebuilds the rows from the directory now (notifications do this once
    // the event loop runs).
    void reload();

    int rowCount() const { return static_cast<int>(m_rows.size()); }
    QString rowHashname(int row) const;
    QPushButton* acceptButton(int row) const;
    QPushButton* declineButton(int row) const;
    QLabel* placeholder() const { return m_placeholder; }

private:
    struct Row
    {
        QWidget* widget = nullptr;
        QString hashname;
        QPushButton* accept = nullptr;
        QPushButton* decline = nullptr;
    };

    Row makeRow(const std::shared_ptr<ZLFriend>& record);
    void scheduleReload();

    ZLController& m_controller;
    QVBoxLayout* m_rowsLayout;
    QLabel* m_placeholder;
    std::vector<Row> m_rows;
    std::vector<std::uint64_t> m_observers;
    ZLQueuedRefresh m_queuedReload { this, [this] { reload(); } };
};
