/*
 * Builds the header and input widgets of one chat tab and links them both ways to the
 * ZLChatWindowTab, which it holds by reference and which must outlive it. The tab's changed signal
 * leads to refreshHeader(); typing goes back through inputChanged(), and Return through
 * sendInput() to the tab's send(). Closing and switching tabs concern the window, so they pass on
 * as signals, and the transcript selection and online friends come from hooks. Header and input
 * panel start without a parent and are deleted here, so this object has to go before a widget that
 * has adopted them.
 */
#include "ZLChatTabView.h"

#include "ZLAddParticipantDialog.h"
#include "ZLChatTextEdit.h"
#include "ZLChatWindowTab.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

ZLChatTabView::ZLChatTabView(ZLChatWindowTab& tab, Hooks hooks, QObject* parent)
    : QObject(parent)
    , m_tab(tab)
    , m_hooks(std::move(hooks))
    , m_header(new QWidget)
    , m_picture(new QLabel(m_header))
    , m_name(new QLabel(m_header))
    , m_status(new QLabel(m_header))
    , m_participants(new QWidget(m_header))
    , m_addParticipants(new QPushButton(QStringLiteral("Add People"), m_header))
    , m_call(new QPushButton(QStringLiteral("Call"), m_header))
    , m_inputPanel(new QWidget)
    , m_input(new ZLChatTextEdit(m_inputPanel))
    , m_attachments(new QLabel(m_inputPanel))
{
    m_picture->setFixedSize(40, 40);
    m_picture->setScaledContents(true);
    QFont bold = m_name->font();
    bold.setBold(true);
    m_name->setFont(bold);
    // QLabel would otherwise guess the format, and a name that looks like HTML would be rendered
    // instead of shown as typed.
    m_name->setTextFormat(Qt::PlainText);
    m_status->setTextFormat(Qt::PlainText);
    // The layout installs itself on m_participants. refreshHeader() fetches it through layout()
    // and casts it back to QHBoxLayout, so its type must stay in step with that cast.
    new QHBoxLayout(m_participants);
    m_participants->layout()->setContentsMargins(0, 0, 0, 0);

    auto* names = new QVBoxLayout;
    names->addWidget(m_name);
    names->addWidget(m_status);
    names->addWidget(m_participants);
    auto* header = new QHBoxLayout(m_header);
    header->setContentsMargins(8, 4, 8, 4);
    header->addWidget(m_picture);
    header->addLayout(names, 1);
    header->addWidget(m_addParticipants);
    header->addWidget(m_call);

    m_input->setFixedHeight(64);
    m_attachments->setTextFormat(Qt::PlainText);
    m_attachments->hide();
    auto* input = new QVBoxLayout(m_inputPanel);
    input->setContentsMargins(0, 0, 0, 0);
    input->addWidget(m_attachments);
    input->addWidget(m_input);

    connect(m_addParticipants, &QPushButton::clicked, this, &ZLChatTabView::addParticipants);
    // Calls have no behaviour yet; the button is there.
    connect(m_input, &ZLChatTextEdit::sendRequested, this, &ZLChatTabView::sendInput);
    connect(m_input, &ZLChatTextEdit::copyRequested, this, &ZLChatTabView::copyText);
    connect(m_input, &ZLChatTextEdit::closeTabRequested, this, &ZLChatTabView::closeTabRequested);
    connect(m_input, &ZLChatTextEdit::nextTabRequested, this, &ZLChatTabView::nextTabRequested);
    connect(m_input, &ZLChatTextEdit::previousTabRequested, this, &ZLChatTabView::previousTabRequested);
    connect(m_input, &ZLChatTextEdit::attachmentsChanged, this, &ZLChatTabView::refreshAttachments);
    // toPlainText() keeps a placeholder character for an inline picture, so a picture on its own
    // counts as input here too.
    connect(m_input, &QTextEdit::textChanged, this, [this] { m_tab.inputChanged(!m_input->toPlainText().isEmpty()); });
    connect(&m_tab, &ZLChatWindowTab::changed, this, &ZLChatTabView::refreshHeader);
    connect(&m_tab, &ZLChatWindowTab::inputEnabledChanged, this, [this] {
        m_input->setReadOnly(!m_tab.inputEnabled());
        m_input->setEnabled(m_tab.inputEnabled());
    });
    m_input->setEnabled(m_tab.inputEnabled());
    refreshHeader();
}

ZLChatTabView::~ZLChatTabView()
{
    delete m_dialog;
    delete m_alert;
    // Out of the window's stacks with the tab.
    delete m_header;
    delete m_inputPanel;
}

void ZLChatTabView::refreshHeader()
{
    const bool group = m_tab.isMultiParty();
    m_name->setText(m_tab.displayName());
    m_status->setText(m_tab.statusText());
    m_status->setVisible(!group);
    const QByteArray picture = m_tab.pictureData();
    // Stays null when there is no picture data or it can't be decoded, and the label is then
    // hidden rather than left as an empty square.
    QPixmap pixmap;
    if (!picture.isEmpty() && pixmap.loadFromData(picture)) {
        m_picture->setPixmap(pixmap);
    } else {
        m_picture->clear();
    }
    m_picture->setVisible(!group && !pixmap.isNull());
    auto* layout = m_participants->layout();
    // takeAt() only unhooks an item, so the button and the item are deleted separately. The
    // closing stretch has no widget, and deleting its null pointer does nothing.
    while (auto* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (group) {
        for (const auto& person : m_tab.shownParticipants()) {
            layout->addWidget(participantButton(person.profileHashname, person.name));
        }
        static_cast<QHBoxLayout*>(layout)->addStretch(1);
    }
    m_participants->setVisible(group);
}

// The menu is a child of the button and goes with it when refreshHeader() clears the row. The
// actions hold copies of the profile, since the references end with the call.
QToolButton* ZLChatTabView::participantButton(const std::string& profile, const std::string& name)
{
    auto* button = new QToolButton(m_participants);
    button->setText(QString::fromStdString(name));
    button->setPopupMode(QToolButton::InstantPopup);
    button->setAutoRaise(true);
    auto* menu = new QMenu(button);
    const QString hashname = QString::fromStdString(profile);
    menu->addAction(QStringLiteral("Start Chat"), this, [this, hashname] { emit chatWithFriendRequested(hashname); });
    menu->addAction(QStringLiteral("Add Friend"), this, [this, profile] {
        if (!m_tab.requestFriendship(profile)) {
            showAlert(QStringLiteral("Unable to add friend"),
                QStringLiteral("This participant is not using Zolan Messenger."), QStringLiteral("BOO"));
        }
    });
    menu->addAction(QStringLiteral("View Friend"), this, [this, hashname] { emit viewFriendRequested(hashname); });
    // The caption serves as the key, so a change to "Add Friend" above must be repeated here. That
    // action stays enabled even for an empty profile.
    for (auto* action : menu->actions()) {
        // Start and view need a person we know.
        if (action->text() != QStringLiteral("Add Friend")) {
            action->setEnabled(!profile.empty());
        }
    }
    button->setMenu(menu);
    return button;
}

void ZLChatTabView::showAlert(const QString& message, const QString& informative, const QString& button)
{
    // One alert at a time: an earlier one still open is removed. open() returns at once, so
    // callers go on while the box is showing, and closing it turns m_alert null.
    delete m_alert;
    m_alert = new QMessageBox(QMessageBox::Warning, message, message, QMessageBox::NoButton, m_header->window());
    m_alert->setInformativeText(informative);
    m_alert->addButton(button, QMessageBox::AcceptRole);
    m_alert->setAttribute(Qt::WA_DeleteOnClose);
    m_alert->open();
}

void ZLChatTabView::addParticipants()
{
    if (!m_tab.isHost()) {
        showAlert(QStringLiteral("Unable to add participants"),
            QStringLiteral("Only the person that initiated the chat can add new participants."), QStringLiteral("OK"));
        return;
    }
    delete m_dialog;
    m_dialog = new ZLAddParticipantDialog(m_hooks.ownDeviceHashname, m_header->window());
    m_dialog->setAttribute(Qt::WA_DeleteOnClose);
    std::vector<ZLAddParticipantDialog::OnlineFriend> online;
    if (m_hooks.onlineFriends) {
        for (const auto& [profile, name] : m_hooks.onlineFriends()) {
            online.push_back({ profile, name });
        }
    }
    m_dialog->setOnlineFriends(online);
    connect(m_dialog, &ZLAddParticipantDialog::deviceChosen, this,
        [this](const QString& device) { m_tab.addDevice(device.toStdString()); });
    connect(m_dialog, &ZLAddParticipantDialog::friendChosen, this,
        [this](const QString& profile) { m_tab.addFriend(profile.toStdString()); });
    m_dialog->open();
}

void ZLChatTabView::sendInput()
{
    // Return arrives here even for an empty input. Content means text or an attachment, so a file
    // can go without words.
    if (!m_input->hasContent() || !m_tab.inputEnabled()) {
        return;
    }
    // Parallel lists: sizes[i] belongs to attachments[i], so both grow in the same pass.
    std::vector<ZLChatMessage::Attachment> attachments;
    std::vector<std::uint64_t> sizes;
    for (const auto& pending : m_input->attachments()) {
        attachments.push_back(pending.attachment);
        sizes.push_back(pending.size);
    }
    // The draft and its attachments are kept when send() returns false.
    if (m_tab.send(m_input->messageText(), attachments, sizes)) {
        m_input->reset();
    }
}

// The input's own selection wins, then the transcript's. That hook does its own copying, so after
// it returns true the clipboard is not touched again here.
void ZLChatTabView::copyText()
{
    QClipboard* clipboard = QApplication::clipboard();
    const QString selected = m_input->textCursor().selectedText();
    if (!selected.isEmpty()) {
        // The selection's paragraph marks are line breaks on the clipboard.
        clipboard->setText(QString(selected).replace(QChar(0x2029), QLatin1Char('\n')));
    } else if (!m_hooks.copyTranscriptSelection || !m_hooks.copyTranscriptSelection()) {
        clipboard->setText(QString());
    }
}

void ZLChatTabView::refreshAttachments()
{
    QStringList files;
    for (const auto& pending : m_input->attachments()) {
        // Inline pictures are already visible in the text. Both values go into one arg() call, so
        // a file name that itself contains %2 is not taken for a placeholder. A notes.txt of 1536
        // bytes reads "notes.txt (1.50 KiB)" in an English locale.
        if (!pending.inlineImage) {
            files << QStringLiteral("%1 (%2)").arg(QString::fromStdString(pending.attachment.name),
                QLocale().formattedDataSize(static_cast<qint64>(pending.size)));
        }
    }
    m_attachments->setText(files.join(QStringLiteral(", ")));
    m_attachments->setVisible(!files.isEmpty());
}
