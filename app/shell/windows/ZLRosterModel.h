#pragma once

#include "ZLQueuedRefresh.h"

#include <QAbstractItemModel>
#include <QPixmap>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ZLController;
class ZLFriend;

// The roster as an item model: top-level rows are the roster groups in
// display order, their children the friends shown in each group (a friend
// in two groups appears under both). Follows the friends directory through
// the notification center and turns every change into row insertions,
// removals and moves, so views keep their selection and open groups.
//
// Rows are found by friend identity (profile hashname) and group name; the
// model never acts on a row number remembered from before a change.
class ZLRosterModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    enum Role
    {
        ProfileHashnameRole = Qt::UserRole + 1,
        IsGroupRole,
        // "online", "pending friend request", ... (what the row stands for).
        PresenceTextRole,
        // The words shown under the name.
        StatusLabelRole,
        StatusImageRole,
        ThumbnailRole,
        FriendStateRole,
        PresenceRole,
        MemberCountRole,
    };

    explicit ZLRosterModel(ZLController& controller, QObject* parent = nullptr);
    ~ZLRosterModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Brings the rows up to date with the directory now (changes arriving
    // as notifications do this once the event loop runs).
    void refresh();

    bool isGroup(const QModelIndex& index) const;
    QString groupName(const QModelIndex& index) const;
    std::shared_ptr<ZLFriend> friendAt(const QModelIndex& index) const;
    QModelIndex groupIndex(const QString& name) const;
    // The friend's first row (under the first group listing it).
    QModelIndex friendIndex(const QString& profileHashname) const;

    // Offline friends are hidden unless the "hideOffline" setting is "NO";
    // requests the user sent stay visible either way.
    bool hideOffline() const;
    void setHideOffline(bool hide);

    // The open or closed state of a group, kept in the settings (a group
    // never seen is open).
    bool groupExpanded(const QString& name) const;
    void setGroupExpanded(const QString& name, bool expanded);

    // When there is no group to show: why (no friends at all, or all of
    // them hidden while offline). Empty while groups are shown.
    QString placeholderText() const;

signals:
    // After every refresh, whether or not rows changed (the window's counts
    // and placeholder follow the directory, not only the rows).
    void refreshed();

private:
    struct Group
    {
        std::string name;
        std::vector<std::shared_ptr<ZLFriend>> members;
    };
    struct Wanted
    {
        std::string name;
        std::vector<std::shared_ptr<ZLFriend>> members;
    };

    std::vector<Wanted> wantedGroups() const;
    void applyGroups(std::vector<Wanted> wanted);
    void applyMembers(int groupRow, std::vector<std::shared_ptr<ZLFriend>> wanted);
    int rowOfGroup(const Group* group) const;
    QPixmap thumbnailOf(const ZLFriend& friendRecord) const;
    void scheduleRefresh(bool picturesChanged);
    void observe();
    void stopObserving();

    ZLController& m_controller;
    std::vector<std::unique_ptr<Group>> m_groups;
    std::vector<std::uint64_t> m_observers;
    ZLQueuedRefresh m_queuedRefresh { this, [this] { refresh(); } };
    std::atomic<bool> m_picturesChanged { false };
    mutable std::map<std::string, QPixmap> m_thumbnails;
};
