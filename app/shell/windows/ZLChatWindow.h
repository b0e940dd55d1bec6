#pragma once

#include "ZLChatTabView.h"
#include "ZLTranscriptPane.h"

#include <QWidget>
#include <memory>
#include <vector>

class QLabel;
class QStackedWidget;
class QTabBar;
class ZLChatWindowTab;

// A window of chat tabs: the tab bar, the selected tab's header and input,
// the typing line, and one transcript view for all its tabs (each tab's
// conversation is a transcript of it, shown when the tab is selected).
// Tabs are added, moved and closed by the window registry.
class ZLChatWindow : public QWidget
{
    Q_OBJECT

public:
    ZLChatWindow(std::unique_ptr<ZLTranscriptPane> pane, ZLChatTabView::Hooks hooks, QWidget* parent = nullptr);
    ~ZLChatWindow() override;

    // Adds the tab (its conversation drawn again here); selects it when
    // asked, else it waits in the background.
    void addTab(ZLChatWindowTab& tab, bool select);
    // Takes the tab out without closing it (moving it elsewhere).
    void removeTab(ZLChatWindowTab& tab);
    // The user closed it: out, and tabClosed.
    void closeTab(ZLChatWindowTab& tab);
    void closeCurrentTab();
    void selectTab(ZLChatWindowTab& tab);
    void selectNextTab();
    void selectPreviousTab();

    int tabCount() const;
    ZLChatWindowTab* tabAt(int index) const;
    ZLChatWindowTab* currentTab() const;
    bool contains(const ZLChatWindowTab& tab) const;
    ZLChatTabView* viewOf(const ZLChatWindowTab& tab) const;
    QTabBar* tabBar() const { return m_tabBar; }
    QLabel* typingLabel() const { return m_typing; }
    ZLTranscriptPane& pane() const { return *m_pane; }

signals:
    void tabClosed(ZLChatWindowTab* tab);
    // A tab was dragged out of the bar: to `target` (another window's bar)
    // or, when null, to a new window at `globalPosition`.
    void tabDraggedOut(ZLChatWindowTab* tab, ZLChatWindow* target, QPoint globalPosition);
    void chatWithFriendRequested(const QString& profileHashname);
    void viewFriendRequested(const QString& profileHashname);
    void titleChanged();

protected:
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int indexOf(const ZLChatWindowTab& tab) const;
    void currentChanged(int index);
    void refreshTab(ZLChatWindowTab& tab);
    void refreshTyping();
    void refreshTitle();
    void detach(int index);

    std::unique_ptr<ZLTranscriptPane> m_pane;
    ZLChatTabView::Hooks m_hooks;
    QTabBar* m_tabBar;
    QStackedWidget* m_headers;
    QStackedWidget* m_inputs;
    QLabel* m_typing;
    // In tab bar order.
    std::vector<std::unique_ptr<ZLChatTabView>> m_views;
    bool m_dragging = false;
};
