/*
 * Shows logged messages for one selection in the friends list. A change of selection updates
 * m_selected and m_selectedDevices and then calls showMessages(), which queries the database,
 * filters by those devices and refills the transcript; a change in the search field goes to
 * showMessages() directly. Roster and status notifications schedule a queued reload of the list,
 * which ends in the same path. Everything is drawn on a transcript surface that the window either
 * owns or borrows.
 */
#include "ZLChatHistoryWindow.h"

#include "ZLQueuedRefresh.h"
#include "ZLTranscript.h"
#include "ZLTranscriptSurface.h"
#include "ZLTranscriptViewSurface.h"
#include "chat/ZLMessageHTMLSanitizer.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriend.h"
#include "friends/ZLFriendDevice.h"
#include "friends/ZLFriendsController.h"
#include "shell/ZLController.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QShortcut>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>
#include <sstream>

namespace {

constexpr int kProfileRole = Qt::UserRole + 1;
// Stored untranslated; tr() is applied where it is shown.
const char* const kEverybody = "Everybody";

// Splits on runs of white space, so "a  b" gives two words and an empty string gives none.
std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream stream(text);
    std::string word;
    while (stream >> word) {
        result.push_back(word);
    }
    return result;
}

} // namespace

ZLChatHistoryWindow::ZLChatHistoryWindow(ZLController& controller, ZLTranscriptProfile& profile, QWidget* parent)
    : ZLChatHistoryWindow(controller, std::make_unique<ZLTranscriptViewSurface>(profile, nullptr), nullptr, parent)
{
}

ZLChatHistoryWindow::ZLChatHistoryWindow(ZLController& controller, ZLTranscriptSurface& surface, QWidget* parent)
    : ZLChatHistoryWindow(controller, nullptr, &surface, parent)
{
}

// The public constructors pass either `owned` or `surface`, never neither, as m_surface is bound
// to one of them. It may refer to *m_ownedSurface because that member is declared, and so
// initialised, before it.
ZLChatHistoryWindow::ZLChatHistoryWindow(
    ZLController& controller, std::unique_ptr<ZLTranscriptSurface> owned, ZLTranscriptSurface* surface, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_controller(controller)
    , m_ownedSurface(std::move(owned))
    , m_surface(surface ? *surface : *m_ownedSurface)
{
    setWindowTitle(tr("Chat History"));
    resize(820, 560);
    build();
    // Created before observe(), whose callbacks use m_refresh, and after build(), since reloading
    // needs the list and search field.
    m_refresh = std::make_unique<ZLQueuedRefresh>(this, [this] { reloadFriends(); });
    observe();
    reloadFriends();
}

ZLChatHistoryWindow::~ZLChatHistoryWindow()
{
    // The callbacks capture this window, so they must be unregistered before its members go.
    if (auto* friends = m_controller.friendsController()) {
        for (auto token : m_observers) {
            friends->app().notificationCenter().removeObserver(token);
        }
    }
    // The view belongs to this window's widget tree; it goes with it, after
    // the surface that refers to it.
}

void ZLChatHistoryWindow::build()
{
    m_list = new QListWidget;
    m_list->setObjectName("friendsList");
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setMinimumWidth(200);
    m_list->setIconSize(QSize(32, 32));

    m_header = new QLabel;
    m_header->setObjectName("header");
    QFont bold = m_header->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    m_header->setFont(bold);
    m_search = new QLineEdit;
    m_search->setObjectName("search");
    m_search->setPlaceholderText(tr("Search"));
    m_search->setClearButtonEnabled(true);

    auto* headerRow = new QHBoxLayout;
    headerRow->addWidget(m_header, 1);
    headerRow->addWidget(m_search);

    auto* right = new QWidget;
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->addLayout(headerRow);
    // Adding the surface's widget to the layout makes it a child of this window, whether the
    // surface is owned or borrowed.
    QWidget* transcript = m_surface.widget();
    transcript->setMinimumWidth(200);
    rightLayout->addWidget(transcript, 1);

    auto* splitter = new QSplitter;
    splitter->addWidget(m_list);
    splitter->addWidget(right);
    splitter->setChildrenCollapsible(false);
    splitter->setStretchFactor(1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(splitter);

    connect(m_list, &QListWidget::itemSelectionChanged, this, [this] { selectionChanged(); });
    connect(m_search, &QLineEdit::textChanged, this, [this] { showMessages(); });
    auto* close = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    connect(close, &QShortcut::activated, this, &QWidget::close);
}

void ZLChatHistoryWindow::observe()
{
    auto* friends = m_controller.friendsController();
    if (!friends) {
        return;
    }
    auto& center = friends->app().notificationCenter();
    for (auto name :
        { ZLFriendsController::kRosterUpdatedNotification, ZLFriendsController::kStatusChangedNotification }) {
        // Posted on the loop thread, sometimes half way through a change:
        // the list is rebuilt once, on a later turn of the loop.
        m_observers.push_back(
            center.addObserver(std::string(name), nullptr, [this](const ZLNotification&) { m_refresh->schedule(); }));
    }
}

// Gives a separate transcript to each selection: "history:everybody" for the first row, otherwise
// "history:" and the profile hashname. The search text is not part of it, so a search refills the
// same transcript.
std::string ZLChatHistoryWindow::transcriptKey() const
{
    return "history:" + (m_selected.empty() ? std::string("everybody") : m_selected);
}

void ZLChatHistoryWindow::reloadFriends()
{
    const std::string keep = m_selected;
    // Clearing the list changes the selection. Without the block, selectionChanged() would run in
    // mid-rebuild, overwrite m_selected and query the database for a passing state.
    QSignalBlocker blocker(m_list);
    m_list->clear();
    auto* everybody = new QListWidgetItem(tr(kEverybody), m_list);
    everybody->setData(kProfileRole, QString());
    everybody->setSizeHint(QSize(0, 36));
    // Falls back to "Everybody" when the friend selected before is no longer in the directory.
    int selectRow = 0;
    if (auto* friends = m_controller.friendsController()) {
        for (const auto& person : friends->allFriends()) {
            auto* item = new QListWidgetItem(QString::fromStdString(person->displayName()), m_list);
            item->setData(kProfileRole, QString::fromStdString(person->profileHashname()));
            item->setSizeHint(QSize(0, 36));
            if (person->profileHashname() == keep) {
                // The item has just been appended, so it is the last row: the first friend makes
                // the count 2 and gets row 1.
                selectRow = m_list->count() - 1;
            }
        }
    }
    m_list->setCurrentRow(selectRow);
    blocker.unblock();
    // Called by hand because the signal was blocked, and even if the same friend stays selected:
    // their devices or name may have changed, and the messages are drawn anew.
    selectionChanged();
}

// An empty hashname matches the "Everybody" row. An unknown one leaves the selection as it is.
void ZLChatHistoryWindow::selectFriend(const std::string& profileHashname)
{
    for (int row = 0; row < m_list->count(); ++row) {
        if (m_list->item(row)->data(kProfileRole).toString().toStdString() == profileHashname) {
            m_list->setCurrentRow(row);
            return;
        }
    }
}

void ZLChatHistoryWindow::selectionChanged()
{
    auto selected = m_list->selectedItems();
    std::string profile;
    QString name = tr(kEverybody);
    if (!selected.isEmpty()) {
        profile = selected.front()->data(kProfileRole).toString().toStdString();
        name = selected.front()->text();
    }
    // m_selected and the device list are updated before showMessages(), which reads them for the
    // transcript key and the filter. A friend who can't be found leaves the device list empty, so
    // no entry matches.
    m_selected = profile;
    m_selectedDevices.clear();
    if (auto* friends = m_controller.friendsController(); friends && !profile.empty()) {
        if (auto person = friends->friendWithProfileHashname(profile)) {
            for (const auto& device : person->devices()) {
                m_selectedDevices.push_back(device->hashname());
            }
        }
    }
    m_header->setText(name);
    showMessages();
}

bool ZLChatHistoryWindow::isOfSelection(const ZLDatabaseController::ChatHistoryEntry& entry) const
{
    if (m_selected.empty()) {
        return true;
    }
    // A chat with the friend: one of their devices sent it or took part.
    auto participants = words(entry.participants);
    // The sender is added in case the participants don't name it. With participants "d1 d2" and
    // sender "d3", a friend whose device is "d3" still matches.
    participants.push_back(entry.deviceHashname);
    return std::any_of(participants.begin(), participants.end(), [this](const std::string& device) {
        return std::find(m_selectedDevices.begin(), m_selectedDevices.end(), device) != m_selectedDevices.end();
    });
}

std::vector<ZLDatabaseController::ChatHistoryEntry> ZLChatHistoryWindow::entriesForSelection()
{
    auto* db = m_controller.databaseController();
    if (!db) {
        return {};
    }
    const std::string query = m_search->text().trimmed().toStdString();
    auto entries = query.empty() ? db->recentChatHistory(kMessageLimit) : db->searchChatHistory(query, kMessageLimit);
    // The filter runs on what the database returned, so kMessageLimit is an upper bound and one
    // friend's transcript may hold fewer.
    std::erase_if(entries, [this](const auto& entry) { return !isOfSelection(entry); });
    // Both come newest first; a transcript reads oldest first.
    std::reverse(entries.begin(), entries.end());
    return entries;
}

std::string ZLChatHistoryWindow::senderName(const std::string& deviceHashname) const
{
    auto* db = m_controller.databaseController();
    if (db && deviceHashname == db->deviceHashname()) {
        return tr("Me").toStdString();
    }
    if (auto* friends = m_controller.friendsController()) {
        for (const auto& person : friends->allFriends()) {
            if (person->hasDeviceIdentity(deviceHashname)) {
                return person->displayName();
            }
        }
    }
    // An unknown device is shown by the start of its hashname: "0123456789abcdef" becomes
    // "01234567". A shorter one is shown whole.
    return deviceHashname.substr(0, 8);
}

void ZLChatHistoryWindow::showMessages()
{
    const std::string key = transcriptKey();
    ZLTranscript& transcript = m_surface.transcript(key);
    // The transcript for a key can be filled many times, by searches and reloads, so old messages
    // are removed first or they would pile up.
    transcript.clear();
    m_surface.showTranscript(key);
    int index = 0;
    for (const auto& entry : entriesForSelection()) {
        ZLTranscriptMessage message;
        // Numbered by position in this filling: "history-0" is the oldest message shown, and the
        // same message may get another number after a search.
        message.identifier = "history-" + std::to_string(index++);
        message.senderHashname = entry.deviceHashname;
        message.senderName = senderName(entry.deviceHashname);
        message.timestamp
            = QDateTime::fromSecsSinceEpoch(entry.timestamp).toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString();
        // Built anew for each entry, as it is given that entry's chat and sending device.
        ZLMessageHTMLSanitizer sanitizer({ entry.chatIdentifier, entry.deviceHashname });
        message.html = sanitizer.sanitize(entry.messageHTML);
        message.text = entry.messageText;
        // The user's own messages go in this way too; the name "Me" tells them apart.
        transcript.incomingMessage(message);
    }
    transcript.scrollToBottom();
    // Comes after the messages are in place, with the same trimmed text that entriesForSelection()
    // searched for.
    m_surface.highlight(m_search->text().trimmed().toStdString());
}
