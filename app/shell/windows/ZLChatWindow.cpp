/*
 * Runs a window in which several chats share one transcript pane, one tab bar and two widget
 * stacks. An index means the same tab in m_views and in the tab bar, and addTab(), detach() and
 * the tabMoved handler keep it so. A switch of tab ends in currentChanged(), which swaps header,
 * input and transcript and hands focus from one tab to the other. The window owns the views but
 * not the tabs: removing, closing and destruction go through detach(), which cuts the tab's links
 * to the window before its view is deleted.
 */
#include "ZLChatWindow.h"

#include "ZLChatTextEdit.h"
#include "ZLChatWindowTab.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

ZLChatWindow::ZLChatWindow(std::unique_ptr<ZLTranscriptPane> pane, ZLChatTabView::Hooks hooks, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_pane(std::move(pane))
    , m_hooks(std::move(hooks))
    , m_tabBar(new QTabBar(this))
    , m_headers(new QStackedWidget(this))
    , m_inputs(new QStackedWidget(this))
    , m_typing(new QLabel(this))
{
    resize(560, 620);
    m_tabBar->setTabsClosable(true);
    m_tabBar->setMovable(true);
    m_tabBar->setExpanding(false);
    m_tabBar->setDocumentMode(true);
    m_tabBar->setUsesScrollButtons(true);
    m_tabBar->installEventFilter(this);
    m_typing->setTextFormat(Qt::PlainText);
    m_typing->setContentsMargins(8, 0, 8, 0);
    // Maximum stops the stacks from growing past their size hint, so spare height goes to the
    // transcript.
    m_headers->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    m_inputs->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_tabBar);
    layout->addWidget(m_headers);
    layout->addWidget(m_pane->widget(), 1);
    layout->addWidget(m_typing);
    layout->addWidget(m_inputs);

    connect(m_tabBar, &QTabBar::currentChanged, this, &ZLChatWindow::currentChanged);
    connect(m_tabBar, &QTabBar::tabCloseRequested, this, [this](int index) {
        if (auto* tab = tabAt(index)) {
            closeTab(*tab);
        }
    });
    // The bar has already moved the tab, so m_views repeats the move. The target index is the
    // final position, hence erase before insert: moving 0 to 2 in A, B, C leaves B, C and then
    // gives B, C, A.
    connect(m_tabBar, &QTabBar::tabMoved, this, [this](int from, int to) {
        auto view = std::move(m_views[static_cast<std::size_t>(from)]);
        m_views.erase(m_views.begin() + from);
        m_views.insert(m_views.begin() + to, std::move(view));
    });
}

ZLChatWindow::~ZLChatWindow()
{
    // Tabs outlive their window (the registry keeps them).
    while (!m_views.empty()) {
        // Without this the tabs would keep pointing at this window and its transcripts. Going from
        // the back leaves the remaining indexes unchanged.
        detach(static_cast<int>(m_views.size()) - 1);
    }
}

int ZLChatWindow::indexOf(const ZLChatWindowTab& tab) const
{
    for (std::size_t i = 0; i < m_views.size(); ++i) {
        if (&m_views[i]->tab() == &tab) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int ZLChatWindow::tabCount() const
{
    return static_cast<int>(m_views.size());
}

ZLChatWindowTab* ZLChatWindow::tabAt(int index) const
{
    // The bar's current index is -1 when it has no tabs, which makes currentTab() null;
    // closeEvent() ends its loop on that.
    return index >= 0 && index < tabCount() ? &m_views[static_cast<std::size_t>(index)]->tab() : nullptr;
}

ZLChatWindowTab* ZLChatWindow::currentTab() const
{
    return tabAt(m_tabBar->currentIndex());
}

bool ZLChatWindow::contains(const ZLChatWindowTab& tab) const
{
    return indexOf(tab) >= 0;
}

ZLChatTabView* ZLChatWindow::viewOf(const ZLChatWindowTab& tab) const
{
    int index = indexOf(tab);
    return index >= 0 ? m_views[static_cast<std::size_t>(index)].get() : nullptr;
}

void ZLChatWindow::addTab(ZLChatWindowTab& tab, bool select)
{
    if (contains(tab)) {
        if (select) {
            selectTab(tab);
        }
        return;
    }
    // Each view gets its own copy of the hooks, with the copying one bound to this window's pane.
    ZLChatTabView::Hooks hooks = m_hooks;
    hooks.copyTranscriptSelection = [this] { return m_pane->copySelection(); };
    auto view = std::make_unique<ZLChatTabView>(tab, std::move(hooks));
    m_headers->addWidget(view->header());
    m_inputs->addWidget(view->inputPanel());
    connect(view.get(), &ZLChatTabView::closeTabRequested, this, &ZLChatWindow::closeCurrentTab);
    connect(view.get(), &ZLChatTabView::nextTabRequested, this, &ZLChatWindow::selectNextTab);
    connect(view.get(), &ZLChatTabView::previousTabRequested, this, &ZLChatWindow::selectPreviousTab);
    connect(view.get(), &ZLChatTabView::chatWithFriendRequested, this, &ZLChatWindow::chatWithFriendRequested);
    connect(view.get(), &ZLChatTabView::viewFriendRequested, this, &ZLChatWindow::viewFriendRequested);
    connect(&tab, &ZLChatWindowTab::changed, this, [this, &tab] { refreshTab(tab); });
    connect(&tab, &ZLChatWindowTab::typingChanged, this, [this, &tab] {
        if (currentTab() == &tab) {
            refreshTyping();
        }
    });
    // A fresh transcript of this view: the tab draws its conversation again.
    tab.transcript().setTarget(&m_pane->transcript(tab.key(), &tab), true);
    tab.setWindow(this);
    m_views.push_back(std::move(view));
    // The bar selects its first tab by itself and would call currentChanged() while the tab is
    // still being set up. Signals stay blocked to the end of the method, so the switch is made
    // once, by hand below. A first tab is selected even when select is false.
    const QSignalBlocker blocker(m_tabBar);
    const bool first = m_tabBar->count() == 0;
    m_tabBar->addTab(tab.label());
    refreshTab(tab);
    if (first || select) {
        m_tabBar->setCurrentIndex(indexOf(tab));
        currentChanged(m_tabBar->currentIndex());
    }
}

void ZLChatWindow::detach(int index)
{
    // Out of m_views first, so that nothing set off by the steps below finds the tab here.
    auto view = std::move(m_views[static_cast<std::size_t>(index)]);
    m_views.erase(m_views.begin() + index);
    ZLChatWindowTab& tab = view->tab();
    disconnect(&tab, nullptr, this, nullptr);
    // The target goes before the transcript it points at. When a tab moves, the new window's
    // addTab() must come after this, or the target it set would be cleared here.
    tab.transcript().setTarget(nullptr, false);
    m_pane->removeTranscript(tab.key());
    if (tab.window() == this) {
        tab.setWindow(nullptr);
    }
    if (tab.hasFocus()) {
        tab.lostFocus();
    }
    {
        // The bar would report its new current tab while the old view's widgets still exist, so it
        // is silenced and the switch is made below, once they are gone.
        const QSignalBlocker blocker(m_tabBar);
        m_tabBar->removeTab(index);
    }
    view.reset();
    if (!m_views.empty()) {
        currentChanged(m_tabBar->currentIndex());
    }
}

void ZLChatWindow::removeTab(ZLChatWindowTab& tab)
{
    int index = indexOf(tab);
    if (index >= 0) {
        detach(index);
    }
}

void ZLChatWindow::closeTab(ZLChatWindowTab& tab)
{
    int index = indexOf(tab);
    if (index < 0) {
        return;
    }
    // The tab is out before the signal, so a listener sees the new count: closing the last tab
    // leaves tabCount() at 0.
    detach(index);
    emit tabClosed(&tab);
}

void ZLChatWindow::closeCurrentTab()
{
    if (auto* tab = currentTab()) {
        closeTab(*tab);
    }
}

void ZLChatWindow::selectTab(ZLChatWindowTab& tab)
{
    int index = indexOf(tab);
    if (index < 0) {
        return;
    }
    // Reaches currentChanged() through the bar's signal, and only if the index differs; the input
    // gets the keyboard focus either way.
    m_tabBar->setCurrentIndex(index);
    if (auto* view = viewOf(tab)) {
        view->input()->setFocus();
    }
}

void ZLChatWindow::selectNextTab()
{
    if (tabCount() > 1) {
        // Wraps round: with three tabs, index 2 goes to (2 + 1) % 3 = 0.
        m_tabBar->setCurrentIndex((m_tabBar->currentIndex() + 1) % tabCount());
    }
}

void ZLChatWindow::selectPreviousTab()
{
    if (tabCount() > 1) {
        // tabCount() is added because -1 % 3 is -1 in C++; from index 0 of three tabs this gives
        // (0 + 3 - 1) % 3 = 2.
        m_tabBar->setCurrentIndex((m_tabBar->currentIndex() + tabCount() - 1) % tabCount());
    }
}

void ZLChatWindow::currentChanged(int index)
{
    ZLChatWindowTab* selected = tabAt(index);
    // The old tab loses focus before the new one gains it. An index of -1 selects nothing, so a
    // tab that has focus loses it then as well.
    for (const auto& view : m_views) {
        if (&view->tab() != selected && view->tab().hasFocus()) {
            view->tab().lostFocus();
        }
    }
    if (!selected) {
        return;
    }
    ZLChatTabView* view = viewOf(*selected);
    m_headers->setCurrentWidget(view->header());
    m_inputs->setCurrentWidget(view->inputPanel());
    m_pane->showTranscript(selected->key());
    refreshTyping();
    refreshTitle();
    // A tab selected in an inactive window waits: changeEvent() gives it focus when the window is
    // activated.
    if (isVisible() && isActiveWindow() && !m_dragging) {
        selected->gotFocus();
    }
}

void ZLChatWindow::refreshTab(ZLChatWindowTab& tab)
{
    int index = indexOf(tab);
    if (index < 0) {
        return;
    }
    m_tabBar->setTabText(index, tab.label());
    m_tabBar->setTabToolTip(index, tab.windowTitle());
    // A background tab updates its label and tooltip alone; the window title follows the current
    // one.
    if (currentTab() == &tab) {
        refreshTitle();
    }
}

void ZLChatWindow::refreshTyping()
{
    auto* tab = currentTab();
    m_typing->setText(tab ? tab->typingText() : QString());
}

void ZLChatWindow::refreshTitle()
{
    auto* tab = currentTab();
    const QString title = tab ? tab->windowTitle() : QStringLiteral("Chat");
    // Comparing first means titleChanged() goes out only for a real difference, however often the
    // tab reports a change.
    if (title != windowTitle()) {
        setWindowTitle(title);
        emit titleChanged();
    }
}

void ZLChatWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::ActivationChange) {
        return;
    }
    // The same event reports gaining and losing activation, and isActiveWindow() tells which.
    if (isActiveWindow()) {
        if (auto* tab = currentTab()) {
            tab->gotFocus();
        }
    } else {
        for (const auto& view : m_views) {
            if (view->tab().hasFocus()) {
                view->tab().lostFocus();
            }
        }
    }
}

void ZLChatWindow::keyPressEvent(QKeyEvent* event)
{
    // These keys arrive when the focus is outside the input, such as on a header button. The input
    // consumes its own window keys, so one press does not switch twice.
    const bool control = event->modifiers() & Qt::ControlModifier;
    if (control) {
        switch (event->key()) {
        case Qt::Key_W:
            closeCurrentTab();
            return;
        case Qt::Key_Tab:
        case Qt::Key_PageDown:
            if (event->modifiers() & Qt::ShiftModifier) {
                selectPreviousTab();
            } else {
                selectNextTab();
            }
            return;
        case Qt::Key_Backtab:
        case Qt::Key_PageUp:
            selectPreviousTab();
            return;
        default:
            break;
        }
    }
    QWidget::keyPressEvent(event);
}

void ZLChatWindow::closeEvent(QCloseEvent* event)
{
    // Closing the window closes its tabs; the registry then closes it.
    while (auto* tab = currentTab()) {
        // closeTab() takes out the current tab and detach() shows another, so the loop ends when
        // the bar is empty.
        closeTab(*tab);
    }
    event->accept();
}

bool ZLChatWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_tabBar) {
        return QWidget::eventFilter(watched, event);
    }
    if (event->type() == QEvent::MouseButtonPress) {
        m_dragging = true;
    } else if (event->type() == QEvent::MouseButtonRelease) {
        m_dragging = false;
        auto* mouse = static_cast<QMouseEvent*>(event);
        // A release up to 20 pixels outside still counts as on the bar. For a bar of 560 by 30
        // that is -20 to 579 across and -20 to 49 down.
        const QRect kept = m_tabBar->rect().adjusted(-20, -20, 20, 20);
        ZLChatWindowTab* tab = currentTab();
        if (tab && !kept.contains(mouse->position().toPoint())) {
            const QPoint global = mouse->globalPosition().toPoint();
            ZLChatWindow* target = nullptr;
            // Climbs from the topmost widget under the cursor to its chat window. Over the desktop
            // or another program widgetAt() gives null, so the target stays null, which asks for a
            // new window.
            for (QWidget* under = QApplication::widgetAt(global); under; under = under->parentWidget()) {
                if (auto* window = qobject_cast<ZLChatWindow*>(under)) {
                    target = window;
                    break;
                }
            }
            // Dropped on its own window: it stays.
            if (target != this) {
                // The tab is still in this window at this point; taking it out is left to the
                // signal's receiver.
                emit tabDraggedOut(tab, target, global);
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}
