/*
 * Runs a small state machine around one text field. A text change returns it to Editing, the
 * action button moves it through LookingUp to Found, NotFound or Sent, and a second press in Found
 * sends the request. setStep draws what a step looks like, while m_step decides what the button
 * does and whether a lookup's answer is still wanted. Nearby devices take the same path: choosing
 * one just sets the field's text. Lookups answer through a callback that may outlive the dialog,
 * so it holds a guarded pointer and names the ID it was asked about.
 */
#include "ZLAddFriendDialog.h"

#include "THIdentityRegistry.h"
#include "THNodeContext.h"
#include "ZLCopyableID.h"
#include "ZLFriendStatus.h"
#include "ZLStatusImages.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriend.h"
#include "friends/ZLFriendsController.h"
#include "shell/ZLController.h"
#include "shell/ZLLocalDiscovery.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int kHashnameLength = 64;

} // namespace

ZLAddFriendDialog::ZLAddFriendDialog(ZLController& controller, QWidget* parent)
    : QDialog(parent)
    , m_controller(controller)
    , m_hashnameField(new QLineEdit(this))
    , m_message(new QLabel(this))
    , m_resultPicture(new QLabel(this))
    , m_resultName(new QLabel(this))
    , m_progress(new QProgressBar(this))
    , m_actionButton(new QPushButton(QStringLiteral("Look Up"), this))
    , m_nearby(new QListWidget(this))
    , m_nearbyPlaceholder(new QLabel(this))
    , m_nearbyTimer(new QTimer(this))
{
    setWindowTitle(QStringLiteral("Add Friend"));
    auto* layout = new QVBoxLayout(this);

    auto* intro = new QLabel(QStringLiteral("Paste the ID your friend gave you. It is 64 characters long (0-9, a-f)."));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    m_hashnameField->setObjectName(QStringLiteral("hashnameField"));
    m_hashnameField->setPlaceholderText(QStringLiteral("Your friend's ID"));
    m_hashnameField->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_hashnameField->setClearButtonEnabled(true);
    // Wide enough to show a whole ID without scrolling: 64 glyphs of the fixed-width font, plus 24
    // pixels for the frame and the clear button.
    m_hashnameField->setMinimumWidth(
        m_hashnameField->fontMetrics().horizontalAdvance(QString(kHashnameLength, 'f')) + 24);
    layout->addWidget(m_hashnameField);

    // A range of 0 to 0 makes the bar a busy indicator, as a lookup reports no progress that could
    // be measured.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setMaximumHeight(8);
    m_progress->hide();
    layout->addWidget(m_progress);

    auto* result = new QHBoxLayout;
    m_resultPicture->setFixedSize(48, 48);
    m_resultPicture->hide();
    result->addWidget(m_resultPicture);
    auto* texts = new QVBoxLayout;
    m_resultName->setObjectName(QStringLiteral("resultName"));
    QFont bold = m_resultName->font();
    bold.setBold(true);
    m_resultName->setFont(bold);
    m_resultName->hide();
    texts->addWidget(m_resultName);
    m_message->setObjectName(QStringLiteral("message"));
    m_message->setWordWrap(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(m_message);
    result->addLayout(texts, 1);
    layout->addLayout(result);

    auto* nearbyCaption = new QLabel(QStringLiteral("On this network:"), this);
    layout->addWidget(nearbyCaption);
    m_nearby->setObjectName(QStringLiteral("nearbyList"));
    m_nearby->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_nearby->setMaximumHeight(m_nearby->fontMetrics().lineSpacing() * 5 + 8);
    m_nearby->setToolTip(QStringLiteral("Devices heard on this network. Choose one to fill in its ID."));
    layout->addWidget(m_nearby);
    m_nearbyPlaceholder->setObjectName(QStringLiteral("nearbyPlaceholder"));
    m_nearbyPlaceholder->setWordWrap(true);
    layout->addWidget(m_nearbyPlaceholder);
    // A double click or Enter may raise both signals for one choice. That is harmless, since
    // setting the field to the text it already holds emits no textChanged.
    connect(m_nearby, &QListWidget::itemClicked, this, &ZLAddFriendDialog::nearbyChosen);
    connect(m_nearby, &QListWidget::itemActivated, this, &ZLAddFriendDialog::nearbyChosen);
    m_nearbyTimer->setInterval(kNearbyRefreshMillis);
    connect(m_nearbyTimer, &QTimer::timeout, this, &ZLAddFriendDialog::refreshNearby);

    ZLFriendsController* friends = controller.friendsController();
    auto* own = new ZLCopyableID(QStringLiteral("Your ID, for your friend:"),
        friends ? QString::fromStdString(friends->myDeviceHashname()) : QString(), this);
    layout->addWidget(own);

    auto* buttons = new QDialogButtonBox(this);
    m_actionButton->setObjectName(QStringLiteral("actionButton"));
    m_actionButton->setDefault(true);
    // ActionRole keeps the dialog open on a press, because the button box emits neither accepted
    // nor rejected for it. The same button has to serve for the lookup and then for the request.
    buttons->addButton(m_actionButton, QDialogButtonBox::ActionRole);
    buttons->addButton(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    connect(m_hashnameField, &QLineEdit::textChanged, this, &ZLAddFriendDialog::edited);
    connect(m_actionButton, &QPushButton::clicked, this, &ZLAddFriendDialog::act);
    // Comes after the connections and after all widgets exist: reset() goes through edited() and
    // setStep(), which touch the field, message, progress bar, result labels and button.
    reset();
    refreshNearby();
}

void ZLAddFriendDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Fills the list at once, since the timer's first tick comes only after a full interval of
    // 2000 ms.
    refreshNearby();
    m_nearbyTimer->start();
}

void ZLAddFriendDialog::hideEvent(QHideEvent* event)
{
    // Nobody looks at the list while the dialog is hidden.
    m_nearbyTimer->stop();
    QDialog::hideEvent(event);
}

// Brings the list in line with what discovery reports now. With discovery off there are no rows,
// so old entries are removed and the placeholder takes the list's place.
void ZLAddFriendDialog::refreshNearby()
{
    ZLLocalDiscovery* discovery = m_controller.localDiscovery();
    std::vector<std::pair<QString, QString>> rows;
    if (discovery) {
        for (const auto& entry : discovery->nearbyDevices()) {
            rows.emplace_back(QString::fromStdString(entry.announcement.hashname),
                QString::fromStdString(thIPv4String(entry.endpoint.address)));
        }
    }
    // Equal counts are checked first, which keeps rows[i] in range below. The comparison is by
    // position, so the same devices in another order, or one device at a new address, also cause a
    // rebuild.
    bool same = static_cast<int>(rows.size()) == m_nearby->count();
    for (int i = 0; same && i < m_nearby->count(); ++i) {
        same = m_nearby->item(i)->data(HashnameRole).toString() == rows[i].first
            && m_nearby->item(i)->data(Qt::ToolTipRole).toString() == rows[i].second;
    }
    if (!same) {
        // Rebuilt only when something changed, so a row the user is
        // pointing at stays put; the chosen device stays chosen.
        const QListWidgetItem* current = m_nearby->currentItem();
        // Copied out before clear(), which deletes the items and leaves `current` dangling.
        const QString chosen = current ? current->data(HashnameRole).toString() : QString();
        m_nearby->clear();
        for (const auto& [hashname, address] : rows) {
            auto* item = new QListWidgetItem(QStringLiteral("%1  %2").arg(hashname, address), m_nearby);
            item->setData(HashnameRole, hashname);
            item->setData(Qt::ToolTipRole, address);
            if (hashname == chosen) {
                m_nearby->setCurrentItem(item);
            }
        }
    }
    m_nearby->setVisible(!rows.empty());
    if (!discovery) {
        m_nearbyPlaceholder->setText(QStringLiteral("Finding devices on this network is off (see Preferences)."));
    } else if (rows.empty()) {
        m_nearbyPlaceholder->setText(QStringLiteral("No other devices heard on this network."));
    }
    m_nearbyPlaceholder->setVisible(rows.empty());
}

// Ignored during a lookup, when the field is disabled and must keep showing the ID being looked
// for. Otherwise the new text reaches edited() through textChanged, which drops an earlier result.
void ZLAddFriendDialog::nearbyChosen(QListWidgetItem* item)
{
    if (!item || m_step == Step::LookingUp) {
        return;
    }
    m_hashnameField->setText(item->data(HashnameRole).toString());
}

QString ZLAddFriendDialog::normalisedHashname(const QString& text)
{
    return text.trimmed().toLower();
}

// Expects text that went through normalisedHashname() first: capitals are refused here, so 64
// times "A" fails while its lower-cased form passes.
bool ZLAddFriendDialog::isDeviceHashname(const QString& text)
{
    if (text.size() != kHashnameLength) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

void ZLAddFriendDialog::reset()
{
    m_found.reset();
    m_lookingFor.clear();
    // A lookup still under way is forgotten: its answer is dropped.
    m_step = Step::Editing;
    // clear() emits textChanged only if there was text, so edited() is called directly below to
    // refresh the message and button for a field that was already empty. The step must be Editing
    // by now, or edited() would return early.
    m_hashnameField->clear();
    m_hashnameField->setEnabled(true);
    edited();
}

// Puts the widgets in the state that belongs to the step. For Editing and NotFound it leaves the
// button's enabled state alone, so callers that need a change must make it after this call.
void ZLAddFriendDialog::setStep(Step step, const QString& message)
{
    m_step = step;
    m_message->setText(message);
    m_progress->setVisible(step == Step::LookingUp);
    // m_found must be set before the step is changed, or the picture and name stay hidden.
    const bool showResult = (step == Step::Found || step == Step::Sent) && m_found;
    m_resultPicture->setVisible(showResult);
    m_resultName->setVisible(showResult);
    if (showResult) {
        m_resultPicture->setPixmap(ZLStatusImages::rounded(ZLStatusImages::thumbnail(m_found->thumbnail(), 96), 48));
        m_resultName->setText(QString::fromStdString(m_found->displayName()));
    }
    m_hashnameField->setEnabled(step != Step::LookingUp);
    switch (step) {
    case Step::Editing:
    case Step::NotFound:
        m_actionButton->setText(QStringLiteral("Look Up"));
        break;
    case Step::LookingUp:
        m_actionButton->setText(QStringLiteral("Looking Up\u2026"));
        m_actionButton->setEnabled(false);
        break;
    case Step::Found:
        m_actionButton->setText(QStringLiteral("Send Friend Request"));
        m_actionButton->setEnabled(true);
        break;
    case Step::Sent:
        m_actionButton->setText(QStringLiteral("Send Friend Request"));
        m_actionButton->setEnabled(false);
        break;
    }
}

// Runs on each change of the field's text. Outside a lookup it discards the person found, so a
// request can't go to someone whose ID is no longer in the field.
void ZLAddFriendDialog::edited()
{
    if (m_step == Step::LookingUp) {
        return;
    }
    m_found.reset();
    const QString hashname = normalisedHashname(m_hashnameField->text());
    ZLFriendsController* friends = m_controller.friendsController();
    const bool own = friends && hashname.toStdString() == friends->myDeviceHashname();
    const bool valid = isDeviceHashname(hashname) && !own;
    QString message;
    if (own) {
        message = QStringLiteral("That is this device's own ID. Give it to your friend and paste theirs here.");
    } else if (!hashname.isEmpty() && !valid) {
        // A count suits an ID still being typed, such as "12 of 64 characters". A wrong character
        // replaces it with the message below, since typing on would not help.
        message = QStringLiteral("%1 of 64 characters").arg(hashname.size());
        if (!std::all_of(
                hashname.begin(), hashname.end(), [](QChar c) { return c.isDigit() || (c >= 'a' && c <= 'f'); })) {
            message = QStringLiteral("An ID has only the digits 0-9 and the letters a-f.");
        }
    }
    setStep(Step::Editing, message);
    // Set after setStep(), which doesn't decide this for Editing. A well-formed ID isn't enough:
    // without a friends controller there is nothing to look it up with.
    m_actionButton->setEnabled(valid && friends);
}

// What a press means depends on the step: in Found it sends the request, otherwise it starts a
// lookup. The checks from edited() are repeated because lookUp() uses the friends controller
// without testing it.
void ZLAddFriendDialog::act()
{
    if (m_step == Step::Found) {
        sendRequest();
        return;
    }
    const QString hashname = normalisedHashname(m_hashnameField->text());
    ZLFriendsController* friends = m_controller.friendsController();
    if (!friends || !isDeviceHashname(hashname) || hashname.toStdString() == friends->myDeviceHashname()) {
        return;
    }
    lookUp(hashname);
}

void ZLAddFriendDialog::lookUp(const QString& hashname)
{
    ZLFriendsController* friends = m_controller.friendsController();
    auto identity = friends->app().node().identities().identityFromHashname(hashname.toStdString());
    if (!identity) {
        // The button was enabled when pressed and NotFound doesn't change that, so it needs no
        // enabling here.
        setStep(Step::NotFound, QStringLiteral("That ID cannot be used."));
        return;
    }
    // Both the ID and the step are in place before the lookup starts, so lookupFinished() would
    // accept even an answer delivered during the call.
    m_lookingFor = hashname;
    setStep(Step::LookingUp, QStringLiteral("Looking for the device\u2026"));
    // The dialog may be destroyed before the answer comes; the pointer then reads as null and the
    // answer is ignored.
    QPointer<ZLAddFriendDialog> self(this);
    friends->lookupDevice(identity, [self, hashname](const std::shared_ptr<ZLFriend>& found) {
        if (self) {
            self->lookupFinished(hashname, found);
        }
    });
}

void ZLAddFriendDialog::lookupFinished(const QString& hashname, const std::shared_ptr<ZLFriend>& found)
{
    // An answer for an earlier lookup the user has since moved on from.
    if (m_step != Step::LookingUp || hashname != m_lookingFor) {
        return;
    }
    if (!found) {
        setStep(Step::NotFound,
            QStringLiteral("No one answered at this ID within 5 seconds. Check the ID, make sure your friend's "
                           "Zolan Messenger is running, and try again."));
        // LookingUp disabled the button and NotFound doesn't restore it; without this the user
        // couldn't try the same ID again.
        m_actionButton->setEnabled(true);
        return;
    }
    m_found = found;
    // The friendship's state picks the step. Friends and Requested go straight to Sent, where the
    // button is off, as there is nothing left to ask; the others go to Found and wait for a press.
    switch (found->state()) {
    case ZLFriend::State::Friends:
        setStep(Step::Sent, QStringLiteral("Already your friend."));
        break;
    case ZLFriend::State::Requested:
        setStep(Step::Sent, QStringLiteral("You have asked already; waiting for an answer."));
        break;
    case ZLFriend::State::RequestedByFriend:
        setStep(Step::Found, QStringLiteral("Asked to be your friend. Sending a request accepts."));
        break;
    default:
        setStep(Step::Found, QStringLiteral("Fingerprint %1").arg(QString::fromStdString(found->fingerprint())));
        break;
    }
}

void ZLAddFriendDialog::sendRequest()
{
    if (!m_found) {
        return;
    }
    // The state is read again at the press, not remembered from the lookup, so a request that
    // arrived from them in the meantime is accepted instead of answered with a second one.
    if (m_found->state() == ZLFriend::State::RequestedByFriend) {
        m_found->acceptFriendshipRequest();
    } else {
        m_found->requestFriendship();
    }
    setStep(Step::Sent,
        QStringLiteral("Friend request sent. %1 appears in your roster and comes online once they accept.")
            .arg(QString::fromStdString(m_found->displayName())));
}
