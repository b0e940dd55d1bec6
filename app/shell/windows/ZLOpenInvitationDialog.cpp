/*
 * Reads a pasted invitation link, shows what it holds and sends a friend request once the user
 * confirms. The dialog is a small state machine: open() moves it to Refused or Preview,
 * sendRequest() to Sending, and the outcome to Sent or Failed, from which sending can be tried
 * again. setStep() sets the message and which widgets are shown or enabled for each step. The
 * parsed invitation is held between preview and sending, and is dropped when the link is edited or
 * opened again. Reading, previewing and confirming are left to ZLInvitationOpener.
 */
#include "ZLOpenInvitationDialog.h"

#include "events/ZLAppContext.h"
#include "friends/ZLFriend.h"
#include "friends/ZLFriendsController.h"
#include "shell/ZLController.h"
#include "shell/ZLInvitationOpener.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The object name lets a label be found from outside, and selectable text lets a fingerprint or
// seed be copied.
QLabel* valueLabel(QWidget* parent, const QString& name, bool fixedWidth)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (fixedWidth) {
        label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    }
    return label;
}

} // namespace

// The value labels are created as children of m_preview, so the class must declare m_preview
// before them: members are initialised in declaration order, not in the order written here.
ZLOpenInvitationDialog::ZLOpenInvitationDialog(ZLController& controller, QWidget* parent)
    : QDialog(parent)
    , m_controller(controller)
    , m_linkField(new QLineEdit(this))
    , m_openButton(new QPushButton(QStringLiteral("Open"), this))
    , m_message(new QLabel(this))
    , m_preview(new QWidget(this))
    , m_name(valueLabel(m_preview, QStringLiteral("name"), false))
    , m_fingerprint(valueLabel(m_preview, QStringLiteral("fingerprint"), true))
    , m_seeds(valueLabel(m_preview, QStringLiteral("seeds"), true))
    , m_group(valueLabel(m_preview, QStringLiteral("group"), false))
    , m_sendButton(new QPushButton(QStringLiteral("Send Friend Request"), this))
{
    // Without a friends controller there is no opener: setStep() then keeps the Open button
    // disabled and open() returns at once.
    if (ZLFriendsController* friends = controller.friendsController()) {
        // Links may point at loopback only for a device that runs there
        // itself; anywhere else they would aim it at its own host.
        const bool onLoopback = (controller.bindAddress() >> 24) == 127;
        m_opener = std::make_unique<ZLInvitationOpener>(friends->app(), controller, onLoopback);
    }
    setWindowTitle(QStringLiteral("Open Invitation"));
    auto* layout = new QVBoxLayout(this);

    auto* intro = new QLabel(QStringLiteral("Paste the invitation link your friend sent you (zolan:invite/\u2026)."));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* row = new QHBoxLayout;
    m_linkField->setObjectName(QStringLiteral("linkField"));
    m_linkField->setPlaceholderText(QStringLiteral("zolan:invite/\u2026"));
    m_linkField->setClearButtonEnabled(true);
    m_linkField->setMinimumWidth(m_linkField->fontMetrics().horizontalAdvance(QString(48, 'm')));
    row->addWidget(m_linkField, 1);
    m_openButton->setObjectName(QStringLiteral("openButton"));
    row->addWidget(m_openButton);
    layout->addLayout(row);

    m_message->setObjectName(QStringLiteral("message"));
    m_message->setWordWrap(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_message);

    auto* form = new QFormLayout(m_preview);
    form->setContentsMargins(0, 0, 0, 0);
    QFont bold = m_name->font();
    bold.setBold(true);
    m_name->setFont(bold);
    form->addRow(QStringLiteral("From:"), m_name);
    form->addRow(QStringLiteral("Fingerprint:"), m_fingerprint);
    form->addRow(QStringLiteral("Seeds:"), m_seeds);
    form->addRow(QStringLiteral("Kept in group:"), m_group);
    layout->addWidget(m_preview);

    auto* buttons = new QDialogButtonBox(this);
    m_sendButton->setObjectName(QStringLiteral("sendButton"));
    buttons->addButton(m_sendButton, QDialogButtonBox::ActionRole);
    buttons->addButton(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // textEdited fires for the user's typing but not for setText(), so openLink() can fill the
    // field without passing through edited().
    connect(m_linkField, &QLineEdit::textEdited, this, &ZLOpenInvitationDialog::edited);
    connect(m_linkField, &QLineEdit::returnPressed, this, &ZLOpenInvitationDialog::open);
    connect(m_openButton, &QPushButton::clicked, this, &ZLOpenInvitationDialog::open);
    connect(m_sendButton, &QPushButton::clicked, this, &ZLOpenInvitationDialog::sendRequest);
    // Comes last, as it sets the visibility and enabled state of widgets built above.
    setStep(Step::Editing, QString());
}

// Defined here, where the opener's full type is known, because unique_ptr needs it to delete the
// object.
ZLOpenInvitationDialog::~ZLOpenInvitationDialog() = default;

void ZLOpenInvitationDialog::setStep(Step step, const QString& message)
{
    m_step = step;
    m_message->setText(message);
    m_message->setVisible(!message.isEmpty());
    const bool previewing
        = step == Step::Preview || step == Step::Sending || step == Step::Sent || step == Step::Failed;
    // Editing and Refused hide the preview, so the values of an earlier link are not shown beside
    // a new or bad one.
    m_preview->setVisible(previewing);
    m_sendButton->setVisible(previewing);
    // Failed leaves the button enabled for another try with the same invitation; Sent does not, so
    // one request is not repeated.
    m_sendButton->setEnabled(step == Step::Preview || step == Step::Failed);
    m_sendButton->setText(
        step == Step::Sending ? QStringLiteral("Sending\u2026") : QStringLiteral("Send Friend Request"));
    // The link is locked while a request is under way, so the field keeps matching the invitation
    // being sent.
    m_linkField->setEnabled(step != Step::Sending);
    m_openButton->setEnabled(step != Step::Sending && m_opener);
    m_sendButton->setDefault(step == Step::Preview);
    m_openButton->setDefault(step != Step::Preview);
}

void ZLOpenInvitationDialog::edited()
{
    // A changed link is not the one shown below: nothing stale may be sent.
    if (m_step != Step::Sending) {
        m_invitation.reset();
        setStep(Step::Editing, QString());
    }
}

void ZLOpenInvitationDialog::openLink(const QString& link)
{
    // A link that arrives during sending is dropped, not queued.
    if (m_step == Step::Sending) {
        return;
    }
    m_linkField->setText(link.trimmed());
    open();
}

void ZLOpenInvitationDialog::open()
{
    if (!m_opener || m_step == Step::Sending) {
        return;
    }
    // Cleared before reading, so a refused or empty link leaves no earlier invitation that could
    // be sent.
    m_invitation.reset();
    m_found.reset();
    const QString text = m_linkField->text().trimmed();
    if (text.isEmpty()) {
        // An empty field counts as a fresh start, not as a refused link, and shows no message.
        setStep(Step::Editing, QString());
        return;
    }
    std::string reason;
    auto invitation = m_opener->read(text.toStdString(), reason);
    if (!invitation) {
        setStep(Step::Refused, QStringLiteral("This link cannot be opened: %1.").arg(QString::fromStdString(reason)));
        return;
    }
    // Must be set before showPreview(), which dereferences it.
    m_invitation = std::move(invitation);
    showPreview();
    setStep(Step::Preview,
        QStringLiteral("Check the fingerprint with your friend, then send the request. Nothing is kept before."));
}

void ZLOpenInvitationDialog::showPreview()
{
    const auto preview = m_opener->preview(*m_invitation);
    m_name->setText(preview.name.empty() ? QStringLiteral("(no name given)") : QString::fromStdString(preview.name));
    m_fingerprint->setText(QString::fromStdString(preview.fingerprint));
    QStringList seeds;
    for (const auto& seed : preview.seeds) {
        seeds.append(QString::fromStdString(seed));
    }
    // One seed to a line.
    m_seeds->setText(seeds.isEmpty() ? QStringLiteral("none") : seeds.join(QLatin1Char('\n')));
    m_group->setText(preview.group.empty()
            ? QStringLiteral("none (no seeds)")
            : QStringLiteral("%1, used beside your chosen group").arg(QString::fromStdString(preview.group)));
}

void ZLOpenInvitationDialog::sendRequest()
{
    // Checked here as well as by the button's state, since the slot can be reached without a
    // click. An invitation is needed because it is dereferenced below.
    if (!m_invitation || !(m_step == Step::Preview || m_step == Step::Failed)) {
        return;
    }
    // The callback may run after the dialog is gone; QPointer then reads as null and the result is
    // dropped, where a plain pointer would dangle.
    QPointer<ZLOpenInvitationDialog> self(this);
    std::string error;
    // The step changes before confirm() is called because requestFinished() ignores a result that
    // comes in any other step.
    setStep(Step::Sending, QStringLiteral("Reaching %1's device\u2026").arg(m_name->text()));
    const bool started = m_opener->confirm(
        *m_invitation,
        [self](const std::shared_ptr<ZLFriend>& found, const std::string& why) {
            if (self) {
                self->requestFinished(found, why);
            }
        },
        error);
    // A request that did not start gives its reason through error, while one that did reports
    // through the callback.
    if (!started) {
        setStep(Step::Failed, QStringLiteral("The request could not be sent: %1.").arg(QString::fromStdString(error)));
    }
}

void ZLOpenInvitationDialog::requestFinished(const std::shared_ptr<ZLFriend>& found, const std::string& error)
{
    // Acts on the first result for a request; a second one finds the step already changed and is
    // ignored.
    if (m_step != Step::Sending) {
        return;
    }
    // A null friend means failure. The invitation is kept, so pressing the button again sends the
    // same one.
    if (!found) {
        setStep(Step::Failed,
            QStringLiteral("The request could not be sent: %1. Make sure your friend's Zolan "
                           "Messenger is running, and try again.")
                .arg(QString::fromStdString(error)));
        return;
    }
    m_found = found;
    const QString name = QString::fromStdString(found->displayName());
    // An existing friend also ends in Sent, with other words, since there is nothing left to send.
    if (found->state() == ZLFriend::State::Friends) {
        setStep(Step::Sent, QStringLiteral("%1 is your friend already.").arg(name));
    } else {
        setStep(Step::Sent,
            QStringLiteral("Friend request sent. %1 appears in your roster and comes online once they accept.")
                .arg(name));
    }
    m_sendButton->setEnabled(false);
}
