#pragma once

#include "events/ZLNotificationCenter.h"
#include "storage/ZLDatabaseController.h"

#include <QWidget>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QListWidget;
class ZLController;
class ZLFriend;
class ZLQueuedRefresh;
class ZLTranscriptProfile;
class ZLTranscriptSurface;

// Browses the logged chats: "Everybody" and then every friend in a list,
// the logged messages of the selection (oldest first) in a transcript, and a
// search field on the full-text index whose matches are marked.
//
// Logged message HTML came from peers: it reaches the transcript only as the
// sanitised tree, never as markup.
class ZLChatHistoryWindow : public QWidget
{
    Q_OBJECT

public:
    // The most messages shown for one selection or search.
    static constexpr int kMessageLimit = 500;

    ZLChatHistoryWindow(ZLController& controller, ZLTranscriptProfile& profile, QWidget* parent = nullptr);
    // Tests: draws on `surface` (not owned; must outlive the window).
    ZLChatHistoryWindow(ZLController& controller, ZLTranscriptSurface& surface, QWidget* parent = nullptr);
    ~ZLChatHistoryWindow() override;

    // Row 0 is "Everybody"; row i is the friend i - 1 of the directory.
    QListWidget* friendsList() const { return m_list; }
    QLineEdit* searchField() const { return m_search; }
    QLabel* header() const { return m_header; }
    // The profile hashname of the selected friend, "" for everybody.
    std::string selectedFriend() const { return m_selected; }
    // The transcript key of the current selection.
    std::string transcriptKey() const;

    // Reloads the list (keeping the selection while its friend is there).
    void reloadFriends();
    void selectFriend(const std::string& profileHashname);

private:
    ZLChatHistoryWindow(ZLController& controller, std::unique_ptr<ZLTranscriptSurface> owned,
        ZLTranscriptSurface* surface, QWidget* parent);
    void build();
    void observe();
    void selectionChanged();
    void showMessages();
    std::vector<ZLDatabaseController::ChatHistoryEntry> entriesForSelection();
    bool isOfSelection(const ZLDatabaseController::ChatHistoryEntry& entry) const;
    std::string senderName(const std::string& deviceHashname) const;

    ZLController& m_controller;
    std::unique_ptr<ZLTranscriptSurface> m_ownedSurface;
    ZLTranscriptSurface& m_surface;
    QListWidget* m_list = nullptr;
    QLineEdit* m_search = nullptr;
    QLabel* m_header = nullptr;
    std::string m_selected;
    // The selected friend's devices.
    std::vector<std::string> m_selectedDevices;
    std::unique_ptr<ZLQueuedRefresh> m_refresh;
    std::vector<ZLNotificationCenter::Token> m_observers;
};
