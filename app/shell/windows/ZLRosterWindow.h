#pragma once

#include <QMainWindow>
#include <QPointer>
#include <map>
#include <memory>

class QLabel;
class QStackedWidget;
class QToolButton;
class QTreeView;
class ZLAddFriendDialog;
class ZLController;
class ZLCopyableID;
class ZLFriend;
class ZLFriendDetailsWindow;
class ZLInviteDialog;
class ZLOpenInvitationDialog;
class ZLPendingFriendsWindow;
class ZLPresenceMenu;
class ZLRosterModel;

// The main window: the user's friends in their groups with their presence,
// the presence menu, the user's own ID to hand on, and the ways to add a
// friend, answer requests and look at a friend.
class ZLRosterWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit ZLRosterWindow(ZLController& controller, QWidget* parent = nullptr);
    ~ZLRosterWindow() override;

    ZLRosterModel* model() const { return m_model; }
    QTreeView* view() const { return m_view; }
    ZLPresenceMenu* presenceMenu() const { return m_presenceMenu; }
    ZLCopyableID* ownID() const { return m_ownID; }
    QLabel* placeholder() const { return m_placeholder; }
    QAction* addFriendAction() const { return m_addFriendAction; }
    QAction* pendingAction() const { return m_pendingAction; }
    QAction* showOfflineAction() const { return m_showOfflineAction; }
    QAction* copyIDAction() const { return m_copyIDAction; }
    QAction* inviteAction() const { return m_inviteAction; }
    QAction* openInvitationAction() const { return m_openInvitationAction; }

    // Made on first use and kept (their state stays between openings).
    ZLAddFriendDialog* addFriendDialog();
    ZLPendingFriendsWindow* pendingFriendsWindow();
    ZLInviteDialog* inviteDialog();
    ZLOpenInvitationDialog* openInvitationDialog();
    // One window per friend, reused; null for an unknown friend.
    ZLFriendDetailsWindow* friendDetailsWindow(const QString& profileHashname);

public slots:
    void showAddFriendWindow();
    void showPendingFriendsWindow();
    void showInviteWindow();
    // With a link (one handed to the application), the link is read at once.
    void showOpenInvitationWindow(const QString& link = QString());
    void showFriendDetails(const QString& profileHashname);
    // Shows the user's own name again (after the profile was edited).
    void updateOwnName();

signals:
    // The user wants to chat with the friend (double-click, or the menu).
    void chatRequested(const QString& profileHashname);
    void preferencesRequested();
    void quitRequested();
    void chatHistoryRequested();
    void debugWindowRequested();

private:
    void buildMenus();
    void buildCentre();
    void applyGroupStates();
    void updatePlaceholder();
    void updatePresenceButton();
    void updatePendingCount();
    void activated(const QModelIndex& index);
    void contextMenu(const QPoint& at);
    std::shared_ptr<ZLFriend> selectedFriend() const;

    ZLController& m_controller;
    ZLRosterModel* m_model;
    QTreeView* m_view;
    QStackedWidget* m_stack;
    QLabel* m_placeholder;
    QLabel* m_ownName;
    QToolButton* m_presenceButton;
    QToolButton* m_pendingButton;
    ZLPresenceMenu* m_presenceMenu;
    ZLCopyableID* m_ownID;
    QAction* m_addFriendAction = nullptr;
    QAction* m_pendingAction = nullptr;
    QAction* m_showOfflineAction = nullptr;
    QAction* m_copyIDAction = nullptr;
    QAction* m_detailsAction = nullptr;
    QAction* m_inviteAction = nullptr;
    QAction* m_openInvitationAction = nullptr;
    QPointer<ZLAddFriendDialog> m_addFriend;
    QPointer<ZLPendingFriendsWindow> m_pending;
    QPointer<ZLInviteDialog> m_invite;
    QPointer<ZLOpenInvitationDialog> m_openInvitation;
    std::map<QString, QPointer<ZLFriendDetailsWindow>> m_details;
    // "profileUpdated": the user's own name above the roster follows it.
    std::uint64_t m_profileObserver = 0;
};
