/*
 * Keeps a two-level tree of groups and friends in step with the friends directory. A notification
 * only marks work and queues a refresh; refresh then asks wantedGroups for the rows that should
 * exist, and applyGroups and applyMembers edit the current rows into that shape with matching
 * begin and end calls. A group's index carries a null internal pointer and a friend's carries its
 * Group, which is how index, parent, isGroup and friendAt tell the levels apart. Groups are held
 * by unique_ptr so that this pointer survives moves within the vector.
 */
#include "ZLRosterModel.h"

#include "ZLFriendStatus.h"
#include "ZLStatusImages.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriend.h"
#include "friends/ZLFriendsController.h"
#include "shell/ZLController.h"

#include <QPointer>
#include <algorithm>
#include <fmt/format.h>
#include <set>

namespace {

// The side at which a picture is shown; thumbnailOf renders it at twice this, 72 pixels, so it
// stays sharp when scaled.
constexpr int kThumbnailSide = 36;

QString qText(const std::string& text)
{
    return QString::fromStdString(text);
}

// The directory may hand out a different object for the same friend, so the profile hashname
// decides when the pointers differ. A null pointer matches only another null.
bool sameFriend(const std::shared_ptr<ZLFriend>& a, const std::shared_ptr<ZLFriend>& b)
{
    return a == b || (a && b && a->profileHashname() == b->profileHashname());
}

// Settings key for a group's open state: "Work" gives "group_state_Work". The key follows the
// name, so a group under a new name has a separate entry.
std::string groupStateKey(const QString& name)
{
    return fmt::format("group_state_{}", name.toStdString());
}

} // namespace

ZLRosterModel::ZLRosterModel(ZLController& controller, QObject* parent)
    : QAbstractItemModel(parent)
    , m_controller(controller)
{
    // Observing starts before the first refresh, so a change announced between the two still
    // queues an update.
    observe();
    refresh();
}

ZLRosterModel::~ZLRosterModel()
{
    // The observers capture this, so they have to be removed before the members they use are
    // destroyed.
    stopObserving();
}

void ZLRosterModel::observe()
{
    ZLFriendsController* friends = m_controller.friendsController();
    if (!friends) {
        return;
    }
    ZLNotificationCenter& center = friends->app().notificationCenter();
    const std::string_view structural[] = {
        ZLFriendsController::kRosterUpdatedNotification,
        ZLFriendsController::kFriendshipUpdateNotification,
        ZLFriendsController::kProfileDataNotification,
    };
    for (auto name : structural) {
        // These changes leave the cached pictures alone; only the thumbnail notification below
        // asks for them to be rebuilt.
        m_observers.push_back(
            center.addObserver(std::string(name), nullptr, [this](const ZLNotification&) { scheduleRefresh(false); }));
    }
    m_observers.push_back(center.addObserver(std::string(ZLFriendsController::kProfileThumbnailNotification), nullptr,
        [this](const ZLNotification&) { scheduleRefresh(true); }));
}

void ZLRosterModel::stopObserving()
{
    if (ZLFriendsController* friends = m_controller.friendsController()) {
        for (auto token : m_observers) {
            friends->app().notificationCenter().removeObserver(token);
        }
    }
    // The tokens are dropped even without a friends controller, so a second call removes nothing
    // twice.
    m_observers.clear();
}

void ZLRosterModel::scheduleRefresh(bool picturesChanged)
{
    if (picturesChanged) {
        // Set before the refresh is queued, so the refresh that follows finds it. It is left
        // untouched when false, since an earlier request in the same burst may have set it.
        m_picturesChanged = true;
    }
    // Changes come in bursts (a state change posts several notifications),
    // possibly while the directory is half way through an operation: the
    // rows are brought up to date once, from the event loop.
    m_queuedRefresh.schedule();
}

// Builds the target state without touching the rows: first the directory's groups in its own
// order, then the extra groups needed for sent requests. Without a friends controller the result
// is empty, and refresh then removes every row.
std::vector<ZLRosterModel::Wanted> ZLRosterModel::wantedGroups() const
{
    std::vector<Wanted> wanted;
    ZLFriendsController* friends = m_controller.friendsController();
    if (!friends) {
        return wanted;
    }
    std::set<std::string> listed;
    for (const auto& name : friends->rosterGroups()) {
        listed.insert(name);
        wanted.push_back({ name, friends->friendsInRosterGroup(name) });
    }
    // A request the user sent stays visible while offline friends are
    // hidden, even when nobody else is in its group: that group goes after
    // the others, as a group of offline friends would.
    std::vector<std::string> extra;
    for (const auto& record : friends->allFriends()) {
        if (record->state() != ZLFriend::State::Requested) {
            continue;
        }
        for (const auto& group : record->groups()) {
            // A request can belong to several groups, and several requests to one group, so a name
            // is taken only if it is neither listed already nor collected before.
            if (!listed.count(group) && std::find(extra.begin(), extra.end(), group) == extra.end()) {
                extra.push_back(group);
            }
        }
    }
    // Ignores case, so "alpha" comes before "Beta". Names that differ only in case compare equal
    // and keep the order in which they were found.
    std::stable_sort(extra.begin(), extra.end(),
        [](const std::string& a, const std::string& b) { return qText(a).compare(qText(b), Qt::CaseInsensitive) < 0; });
    for (const auto& name : extra) {
        auto members = friends->friendsInRosterGroup(name);
        // A group for which the directory returns nobody is left out, so no empty heading is added
        // here.
        if (!members.empty()) {
            wanted.push_back({ name, std::move(members) });
        }
    }
    return wanted;
}

void ZLRosterModel::refresh()
{
    // The flag is read and cleared in one step before the directory is read. A picture change
    // arriving later sets it again and queues another refresh, so it is not lost.
    if (m_picturesChanged.exchange(false)) {
        m_thumbnails.clear();
    }
    applyGroups(wantedGroups());
    // Names, presence and pictures may have changed without a move.
    for (int row = 0; row < static_cast<int>(m_groups.size()); ++row) {
        const QModelIndex group = index(row, 0);
        emit dataChanged(group, group);
        const int members = static_cast<int>(m_groups[row]->members.size());
        if (members > 0) {
            emit dataChanged(index(0, 0, group), index(members - 1, 0, group));
        }
    }
    emit refreshed();
}

// Edits m_groups into the wanted order in three passes: remove, then move or insert, then fill in
// members. For example, A, B, D becoming B, C, A first drops D, then moves B to row 0, then
// inserts C at row 1, which leaves A in place at row 2. Each edit is announced separately because
// views need row numbers that are right at that moment.
void ZLRosterModel::applyGroups(std::vector<Wanted> wanted)
{
    auto wantedHas = [&](const std::string& name) {
        return std::any_of(wanted.begin(), wanted.end(), [&](const Wanted& w) { return w.name == name; });
    };
    // Going from the bottom up, an erase does not shift the rows still to be checked.
    for (int row = static_cast<int>(m_groups.size()) - 1; row >= 0; --row) {
        if (!wantedHas(m_groups[row]->name)) {
            beginRemoveRows({}, row, row);
            m_groups.erase(m_groups.begin() + row);
            endRemoveRows();
        }
    }
    for (int row = 0; row < static_cast<int>(wanted.size()); ++row) {
        const std::string& name = wanted[row].name;
        if (row < static_cast<int>(m_groups.size()) && m_groups[row]->name == name) {
            continue;
        }
        // Rows before this one already match, so the search starts here. A hit lies strictly
        // below, because this row itself was just found to differ, and the move is therefore
        // always upwards.
        auto found
            = std::find_if(m_groups.begin() + row, m_groups.end(), [&](const auto& g) { return g->name == name; });
        if (found != m_groups.end()) {
            const int from = static_cast<int>(found - m_groups.begin());
            beginMoveRows({}, from, from, {}, row);
            // Only the pointer moves; the Group stays at its address, so friend indexes that carry
            // it remain usable.
            auto group = std::move(*found);
            m_groups.erase(found);
            m_groups.insert(m_groups.begin() + row, std::move(group));
            endMoveRows();
        } else {
            beginInsertRows({}, row, row);
            // The group goes in empty. Its friends are announced afterwards as insertions under
            // it, so the view never sees children it was not told about.
            auto group = std::make_unique<Group>();
            group->name = name;
            m_groups.insert(m_groups.begin() + row, std::move(group));
            endInsertRows();
        }
    }
    // Members wait until the groups are in their final order, since only then does a row in wanted
    // name the same row in m_groups.
    for (int row = 0; row < static_cast<int>(wanted.size()); ++row) {
        applyMembers(row, std::move(wanted[row].members));
    }
}

// Works as applyGroups does, one level down, matching friends with sameFriend. The group must
// already be at groupRow, and the parent index stays right because no group moves while its
// members change.
void ZLRosterModel::applyMembers(int groupRow, std::vector<std::shared_ptr<ZLFriend>> wanted)
{
    const QModelIndex parent = index(groupRow, 0);
    auto& members = m_groups[groupRow]->members;
    for (int row = static_cast<int>(members.size()) - 1; row >= 0; --row) {
        if (std::none_of(wanted.begin(), wanted.end(), [&](const auto& w) { return sameFriend(w, members[row]); })) {
            beginRemoveRows(parent, row, row);
            members.erase(members.begin() + row);
            endRemoveRows();
        }
    }
    for (int row = 0; row < static_cast<int>(wanted.size()); ++row) {
        if (row < static_cast<int>(members.size()) && sameFriend(members[row], wanted[row])) {
            // The friend is the same but the record may be a new object, so the stored pointer is
            // replaced to show current data. No row signal is needed; refresh emits dataChanged
            // afterwards.
            members[row] = wanted[row];
            continue;
        }
        auto found = std::find_if(
            members.begin() + row, members.end(), [&](const auto& m) { return sameFriend(m, wanted[row]); });
        if (found != members.end()) {
            const int from = static_cast<int>(found - members.begin());
            beginMoveRows(parent, from, from, parent, row);
            members.erase(members.begin() + from);
            // Inserts the wanted record instead of the one just erased, for the same reason as
            // when the row stays in place.
            members.insert(members.begin() + row, wanted[row]);
            endMoveRows();
        } else {
            beginInsertRows(parent, row, row);
            members.insert(members.begin() + row, wanted[row]);
            endInsertRows();
        }
    }
}

// Compares addresses without dereferencing the argument, so it can be asked about a pointer from
// an old index whose group has been removed; the answer is then -1.
int ZLRosterModel::rowOfGroup(const Group* group) const
{
    for (int row = 0; row < static_cast<int>(m_groups.size()); ++row) {
        if (m_groups[row].get() == group) {
            return row;
        }
    }
    return -1;
}

QModelIndex ZLRosterModel::index(int row, int column, const QModelIndex& parent) const
{
    if (column != 0 || row < 0) {
        return {};
    }
    if (!parent.isValid()) {
        return row < static_cast<int>(m_groups.size()) ? createIndex(row, 0, nullptr) : QModelIndex();
    }
    if (!isGroup(parent)) {
        return {};
    }
    // A friend row points at its group, which stays the same object while
    // groups move, so the row's parent is always found again.
    Group* group = m_groups[parent.row()].get();
    return row < static_cast<int>(group->members.size()) ? createIndex(row, 0, group) : QModelIndex();
}

// A null internal pointer means a group, which has no parent. For a friend the group's row is
// looked up afresh, so the answer follows the group after a move.
QModelIndex ZLRosterModel::parent(const QModelIndex& child) const
{
    if (!child.isValid() || !child.internalPointer()) {
        return {};
    }
    const int row = rowOfGroup(static_cast<const Group*>(child.internalPointer()));
    return row < 0 ? QModelIndex() : createIndex(row, 0, nullptr);
}

int ZLRosterModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid()) {
        return static_cast<int>(m_groups.size());
    }
    // Friends have no children, so anything that is not a group counts zero rows.
    if (parent.column() != 0 || !isGroup(parent)) {
        return 0;
    }
    return static_cast<int>(m_groups[parent.row()]->members.size());
}

int ZLRosterModel::columnCount(const QModelIndex&) const
{
    return 1;
}

bool ZLRosterModel::isGroup(const QModelIndex& index) const
{
    return index.isValid() && index.model() == this && !index.internalPointer() && index.row() >= 0
        && index.row() < static_cast<int>(m_groups.size());
}

QString ZLRosterModel::groupName(const QModelIndex& index) const
{
    return isGroup(index) ? qText(m_groups[index.row()]->name) : QString();
}

std::shared_ptr<ZLFriend> ZLRosterModel::friendAt(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != this || !index.internalPointer()) {
        return nullptr;
    }
    const auto* group = static_cast<const Group*>(index.internalPointer());
    // The group is looked up before its members are read, because an index kept from before a
    // removal may point at a group that is gone. The row is checked too, as the group may have
    // shrunk.
    if (rowOfGroup(group) < 0 || index.row() >= static_cast<int>(group->members.size())) {
        return nullptr;
    }
    return group->members[index.row()];
}

QModelIndex ZLRosterModel::groupIndex(const QString& name) const
{
    const std::string wanted = name.toStdString();
    for (int row = 0; row < static_cast<int>(m_groups.size()); ++row) {
        if (m_groups[row]->name == wanted) {
            return index(row, 0);
        }
    }
    return {};
}

// Goes through the groups in display order and stops at the first match, so a friend in several
// groups yields the topmost row. An unknown hashname gives an invalid index.
QModelIndex ZLRosterModel::friendIndex(const QString& profileHashname) const
{
    const std::string wanted = profileHashname.toStdString();
    for (int g = 0; g < static_cast<int>(m_groups.size()); ++g) {
        const auto& members = m_groups[g]->members;
        for (int row = 0; row < static_cast<int>(members.size()); ++row) {
            if (members[row]->profileHashname() == wanted) {
                return createIndex(row, 0, m_groups[g].get());
            }
        }
    }
    return {};
}

QPixmap ZLRosterModel::thumbnailOf(const ZLFriend& friendRecord) const
{
    // Cached by hashname, so a friend shown in two groups shares one picture and repaints do not
    // render it again. An entry lasts until refresh clears the cache after a thumbnail
    // notification.
    auto found = m_thumbnails.find(friendRecord.profileHashname());
    if (found != m_thumbnails.end()) {
        return found->second;
    }
    QPixmap picture = ZLStatusImages::rounded(
        ZLStatusImages::thumbnail(friendRecord.thumbnail(), kThumbnailSide * 2), kThumbnailSide * 2);
    m_thumbnails[friendRecord.profileHashname()] = picture;
    return picture;
}

QVariant ZLRosterModel::data(const QModelIndex& index, int role) const
{
    if (isGroup(index)) {
        const Group& group = *m_groups[index.row()];
        switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return qText(group.name);
        case IsGroupRole:
            return true;
        case MemberCountRole:
            return static_cast<int>(group.members.size());
        default:
            return {};
        }
    }
    auto record = friendAt(index);
    // Covers invalid and outdated indexes, which get an empty value for whatever role is asked.
    if (!record) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
        return qText(record->displayName());
    case Qt::ToolTipRole:
        return QStringLiteral("%1 \u2014 %2").arg(qText(record->displayName()), ZLFriendStatus::label(*record));
    case Qt::DecorationRole:
    case ThumbnailRole:
        return thumbnailOf(*record);
    case ProfileHashnameRole:
        return qText(record->profileHashname());
    case IsGroupRole:
        return false;
    case PresenceTextRole:
        return ZLFriendStatus::text(*record);
    case StatusLabelRole:
        return ZLFriendStatus::label(*record);
    case StatusImageRole:
        return ZLStatusImages::statusImage(ZLFriendStatus::imageName(*record), 24);
    case FriendStateRole:
        return record->stateValue();
    case PresenceRole:
        return static_cast<int>(record->status());
    default:
        return {};
    }
}

Qt::ItemFlags ZLRosterModel::flags(const QModelIndex& index) const
{
    if (isGroup(index)) {
        // Groups can be used but not selected, so a selection holds friends only.
        return Qt::ItemIsEnabled;
    }
    return friendAt(index) ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

bool ZLRosterModel::hideOffline() const
{
    ZLDatabaseController* db = m_controller.databaseController();
    // Without a database, or with the key unset, offline friends are hidden; only the exact value
    // "NO" shows them.
    return !db || db->getConfigValueForKey("hideOffline").value_or("YES") != "NO";
}

void ZLRosterModel::setHideOffline(bool hide)
{
    if (ZLDatabaseController* db = m_controller.databaseController()) {
        db->setConfigValue(hide ? "YES" : "NO", "hideOffline");
    }
    // Called directly instead of being queued, so the rows are updated by the time this returns.
    refresh();
}

bool ZLRosterModel::groupExpanded(const QString& name) const
{
    ZLDatabaseController* db = m_controller.databaseController();
    // Only "contracted" closes a group; a missing value or a missing database counts as open.
    return !db || db->getConfigValueForKey(groupStateKey(name)).value_or("") != "contracted";
}

void ZLRosterModel::setGroupExpanded(const QString& name, bool expanded)
{
    ZLDatabaseController* db = m_controller.databaseController();
    // An unchanged state is not written. Opening a group that has no entry therefore stores
    // nothing, since it already reads as open.
    if (!db || groupExpanded(name) == expanded) {
        return;
    }
    db->setConfigValue(expanded ? "expanded" : "contracted", groupStateKey(name));
}

QString ZLRosterModel::placeholderText() const
{
    if (!m_groups.empty()) {
        return {};
    }
    ZLFriendsController* friends = m_controller.friendsController();
    // Without a friends controller the list is empty, which leads to the text for having no
    // friends.
    const auto known = friends ? friends->friends() : std::vector<std::shared_ptr<ZLFriend>> {};
    const bool anyFriend = std::any_of(known.begin(), known.end(), [](const auto& f) {
        // A request the user sent counts as a friend here; records in other states do not, so
        // having only those still gives the "No friends yet" text.
        return f->state() == ZLFriend::State::Friends || f->state() == ZLFriend::State::Requested;
    });
    if (anyFriend) {
        return QStringLiteral("All your friends are offline.");
    }
    return QStringLiteral("No friends yet.\nAdd one with Friends \u2192 Add Friend\u2026 and give them your ID.");
}
