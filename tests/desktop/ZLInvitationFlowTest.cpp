// First contact through the windows, two whole applications on the
// simulator: a shows its invitation (link and QR code), b pastes it, sees who
// it comes from, and only its "Send Friend Request" changes anything; hostile
// links are refused in the dialog. Links handed to the application open the
// same dialog, and the add-friend window lists devices heard on the network.

#include "ZLAddFriendDialog.h"
#include "ZLDesktopTestSupport.h"
#include "ZLInviteDialog.h"
#include "ZLOpenInvitationDialog.h"
#include "ZLPendingFriendsWindow.h"
#include "ZLQRCodeImage.h"
#include "ZLRosterWindow.h"
#include "shell/ZLInvitationMaker.h"
#include "shell/ZLInvitationOpener.h"
#include "shell/ZLLocalDiscovery.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

using namespace ZLFriendsTest;
using namespace ZLDesktopTest;
using State = ZLFriend::State;
using Step = ZLOpenInvitationDialog::Step;

namespace {

const std::uint32_t kAddressA = thSimIPv4("10.0.9.41");
const std::uint32_t kAddressB = thSimIPv4("10.0.9.42");
const std::uint32_t kAddressC = thSimIPv4("10.0.9.43");

class ZLInvitationFlowSim : public THSimSeedTest
{
protected:
    THSimulator sim { seed() };
    THSwitchSimNode seedNode { sim, "S", "seed", kSeedAddress };
};

std::size_t filesIn(const std::filesystem::path& folder)
{
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::end(it);
         it.increment(error)) {
        ++count;
    }
    return count;
}

// Reads a QR image back into its modules' colours on the module grid, to
// check the quiet zone and the finder pattern without a decoder.
bool darkModule(const QImage& image, int scale, int x, int y)
{
    return qGray(image.pixel(x * scale + scale / 2, y * scale + scale / 2)) < 128;
}

// The discovery socket of one device, fed by the test: what the test
// delivers arrives as if heard on the network.
struct InjectedLan
{
    class Socket : public ZLLocalDiscoverySocket
    {
    public:
        explicit Socket(InjectedLan& lan)
            : m_lan(lan)
        {
        }
        ~Socket() override { close(); }
        bool open(std::uint32_t, std::uint16_t, std::string&) override { return true; }
        void setReceiveHandler(ReceiveHandler handler) override { m_lan.handler = std::move(handler); }
        void setInterfaces(const std::vector<std::uint32_t>&) override { }
        bool sendToGroup(THByteView) override { return true; }
        void close() override { m_lan.handler = nullptr; }

    private:
        InjectedLan& m_lan;
    };

    ZLLocalDiscovery::SocketFactory factory()
    {
        return [this] { return std::make_unique<Socket>(*this); };
    }
    void deliver(const std::string& datagram, std::uint32_t from)
    {
        ASSERT_TRUE(handler) << "the device listens";
        handler(THBytes(datagram.begin(), datagram.end()), { from, ZLLocalDiscovery::kPort });
    }

    ZLLocalDiscoverySocket::ReceiveHandler handler;
};

} // namespace

TEST_P(ZLInvitationFlowSim, InviteOpenRefuseHostileLinksThenBecomeFriends)
{
    SimDevice a(sim, "a", kAddressA, "T", "A");
    SimDevice b(sim, "b", kAddressB, "E", "B");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(a.db().setMyProfile("Ada", "Lovelace", ""));
    ASSERT_TRUE(bothOnline(sim, a, b));

    ZLRosterWindow rosterA(*a.controller);
    ZLRosterWindow rosterB(*b.controller);

    // a: Friends > Invite a Friend shows the link and its code.
    rosterA.inviteAction()->trigger();
    ZLInviteDialog* invite = rosterA.inviteDialog();
    ASSERT_TRUE(invite->isVisible());
    const QString link = invite->link();
    ASSERT_TRUE(link.startsWith(QStringLiteral("zolan:invite/"))) << link.toStdString();
    EXPECT_EQ(invite->linkField()->toPlainText(), link);
    EXPECT_TRUE(invite->linkField()->isReadOnly());
    ASSERT_FALSE(invite->codeImage().isNull()) << invite->messageLabel()->text().toStdString();
    EXPECT_TRUE(invite->codeLabel()->isVisibleTo(invite));
    QApplication::clipboard()->clear();
    invite->copyButton()->click();
    EXPECT_EQ(QApplication::clipboard()->text(), link);
    screenshot(*invite, QStringLiteral("invitation.png"));

    std::string error;
    auto invitation = ZLInvitationMaker::make(*a.controller, error);
    ASSERT_TRUE(invitation) << error;
    ASSERT_FALSE(invitation->seeds.empty()) << "a's link carries the seed it uses";
    auto ownOfB = ZLInvitationMaker::make(*b.controller, error);
    ASSERT_TRUE(ownOfB) << error;

    // b: hostile links are refused in the dialog and change nothing.
    const auto variant = [&](const std::function<void(ZLInvitation&)>& change) {
        ZLInvitation copy = *invitation;
        change(copy);
        return QString::fromStdString(copy.link());
    };
    struct Hostile
    {
        const char* name;
        QString link;
    };
    const Hostile hostile[] = {
        { "truncated", link.left(link.size() - 7) },
        { "not base64url", QStringLiteral("zolan:invite/%%%%") },
        { "another kind of zolan: link", QStringLiteral("zolan:chat/abc") },
        { "nine seeds",
            variant([](ZLInvitation& i) { i.seeds.assign(ZLInvitation::kMaxSeeds + 1, i.seeds.front()); }) },
        { "loopback path", variant([](ZLInvitation& i) {
             i.device.paths = { { "127.0.0.1", 42424 } };
         }) },
        { "broadcast path", variant([](ZLInvitation& i) {
             i.device.paths = { { "255.255.255.255", 42424 } };
         }) },
        { "hashname of another device",
            variant([](ZLInvitation& i) { i.device.hashname = hashnameFor("someone else"); }) },
        { "control characters in the name", variant([](ZLInvitation& i) { i.name = "Ada\x1b[2J"; }) },
        { "b's own link", QString::fromStdString(ownOfB->link()) },
    };
    rosterB.openInvitationAction()->trigger();
    ZLOpenInvitationDialog* open = rosterB.openInvitationDialog();
    ASSERT_TRUE(open->isVisible());
    const auto seedsFolder = b.controller->ownSeedsFolder();
    const std::size_t seedFiles = filesIn(seedsFolder);
    const auto nothingChanged = [&] {
        EXPECT_FALSE(b.friendOf(a)) << "nobody was asked";
        EXPECT_TRUE(b.db().invitationGroups().empty());
        EXPECT_EQ(filesIn(seedsFolder), seedFiles) << "no seed group was written";
    };
    for (const auto& h : hostile) {
        SCOPED_TRACE(h.name);
        open->linkField()->setText(h.link);
        open->openButton()->click();
        EXPECT_EQ(open->step(), Step::Refused);
        EXPECT_TRUE(open->messageLabel()->text().startsWith(QStringLiteral("This link cannot be opened: ")))
            << open->messageLabel()->text().toStdString();
        EXPECT_FALSE(open->sendButton()->isVisibleTo(open));
        EXPECT_FALSE(open->previewPane()->isVisibleTo(open));
        runWithEvents(
            sim, [] { return false; }, 500);
        nothingChanged();
    }

    // The pasted link (with the blank a mail program may add) shows who it
    // comes from; still nothing is kept or sent.
    open->linkField()->setText(QStringLiteral("  ") + QApplication::clipboard()->text() + QStringLiteral("\n"));
    open->openButton()->click();
    ASSERT_EQ(open->step(), Step::Preview) << open->messageLabel()->text().toStdString();
    EXPECT_EQ(open->nameLabel()->text(), QStringLiteral("Ada Lovelace"));
    EXPECT_EQ(open->fingerprintLabel()->text().toStdString(), invitation->fingerprint());
    for (const auto& seed : invitation->seeds) {
        EXPECT_TRUE(open->seedsLabel()->text().contains(QString::fromStdString(seed.hashname)));
    }
    const std::string group = ZLInvitationOpener::groupNameFor(*invitation);
    EXPECT_TRUE(open->groupLabel()->text().startsWith(QString::fromStdString(group)))
        << open->groupLabel()->text().toStdString();
    EXPECT_TRUE(open->sendButton()->isVisibleTo(open));
    EXPECT_TRUE(open->sendButton()->isEnabled());
    runWithEvents(
        sim, [] { return false; }, 2'000);
    nothingChanged();

    open->sendButton()->click();
    EXPECT_FALSE(open->sendButton()->isEnabled()) << "one request per click";
    ASSERT_TRUE(runWithEvents(sim, [&] { return open->step() != Step::Sending; }));
    ASSERT_EQ(open->step(), Step::Sent) << open->messageLabel()->text().toStdString();
    ASSERT_TRUE(b.friendOf(a));
    EXPECT_EQ(b.friendOf(a)->state(), State::Requested);
    EXPECT_EQ(b.db().invitationGroups(), std::vector<std::string> { group });

    // a sees the request and accepts it; both are friends.
    ZLPendingFriendsWindow* pending = rosterA.pendingFriendsWindow();
    rosterA.showPendingFriendsWindow();
    ASSERT_TRUE(runWithEvents(sim, [&] { return pending->rowCount() == 1; }));
    EXPECT_EQ(pending->rowHashname(0).toStdString(), b.profileHashname);
    pending->acceptButton(0)->click();
    ASSERT_TRUE(runWithEvents(
        sim, [&] { return a.friendOf(b)->state() == State::Friends && b.friendOf(a)->state() == State::Friends; }));
}

// A zolan: URL handed to the application opens the dialog with the link read;
// other URLs do not, and once the roster is gone nothing answers them.
TEST_P(ZLInvitationFlowSim, HandedLinkOpensTheInvitationDialog)
{
    SimDevice a(sim, "a", kAddressA, "T", "A");
    SimDevice b(sim, "b", kAddressB, "E", "B");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(a.db().setMyProfile("Ada", "Lovelace", ""));
    ASSERT_TRUE(bothOnline(sim, a, b));
    std::string error;
    auto invitation = ZLInvitationMaker::make(*a.controller, error);
    ASSERT_TRUE(invitation) << error;
    const std::string link = invitation->link();

    {
        ZLRosterWindow rosterB(*b.controller);
        b.controller->handleURL("thchat:abc");
        EXPECT_FALSE(rosterB.findChild<ZLOpenInvitationDialog*>()) << "not an invitation";
        b.controller->handleURL(link);
        auto* open = rosterB.findChild<ZLOpenInvitationDialog*>();
        ASSERT_TRUE(open);
        EXPECT_TRUE(open->isVisible());
        EXPECT_EQ(open->linkField()->text().toStdString(), link);
        EXPECT_EQ(open->step(), Step::Preview) << open->messageLabel()->text().toStdString();
        EXPECT_EQ(open->nameLabel()->text(), QStringLiteral("Ada Lovelace"));
        // Editing the link afterwards takes the preview away: what is sent
        // is always what is shown.
        open->linkField()->setFocus();
        open->linkField()->end(false);
        open->linkField()->insert(QStringLiteral("x"));
        EXPECT_EQ(open->step(), Step::Editing);
        EXPECT_FALSE(open->sendButton()->isVisibleTo(open));
        open->sendButton()->click();
        sim.runFor(1'000);
        EXPECT_FALSE(b.friendOf(a));
    }
    b.controller->handleURL(link);
    sim.runFor(1'000);
    EXPECT_FALSE(b.friendOf(a));
}

// The add-friend window lists the devices heard on this network; choosing one
// fills in its ID. With discovery off the window says so.
TEST_P(ZLInvitationFlowSim, AddFriendListsDevicesOnThisNetwork)
{
    SimDevice a(sim, "a", kAddressA, "T", "A");
    SimDevice c(sim, "c", kAddressC, "F1", "F2");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(c.start());
    InjectedLan lan;
    a.controller->enableLocalDiscovery(lan.factory());
    ASSERT_TRUE(a.controller->localDiscovery());

    ZLRosterWindow roster(*a.controller);
    ZLAddFriendDialog* add = roster.addFriendDialog();
    roster.showAddFriendWindow();
    EXPECT_EQ(add->nearbyList()->count(), 0);
    EXPECT_TRUE(add->nearbyPlaceholder()->isVisibleTo(add));

    const auto announcement = ZLLocalAnnouncement::of(*c.controller->thSwitch()->identity(), kSwitchSimPort);
    lan.deliver(announcement.encode(), kAddressC);
    add->refreshNearby();
    ASSERT_EQ(add->nearbyList()->count(), 1);
    EXPECT_FALSE(add->nearbyPlaceholder()->isVisibleTo(add));
    QListWidgetItem* row = add->nearbyList()->item(0);
    EXPECT_EQ(row->data(ZLAddFriendDialog::HashnameRole).toString().toStdString(), c.deviceHashname);
    EXPECT_TRUE(row->text().contains(QStringLiteral("10.0.9.43")));

    // Heard again: the list is not rebuilt under the user's pointer.
    add->nearbyList()->setCurrentItem(row);
    sim.runFor(1'500);
    lan.deliver(announcement.encode(), kAddressC);
    add->refreshNearby();
    EXPECT_EQ(add->nearbyList()->item(0), row);

    emit add->nearbyList()->itemClicked(row);
    EXPECT_EQ(add->hashnameField()->text().toStdString(), c.deviceHashname);
    EXPECT_TRUE(add->actionButton()->isEnabled());
    sim.runFor(2'000);
    auto heard = a.node->identities().find(c.deviceHashname);
    EXPECT_TRUE(!heard || !heard->currentLine()) << "choosing contacts nobody";

    a.controller->setDiscoverLocalPeers(false);
    add->refreshNearby();
    EXPECT_EQ(add->nearbyList()->count(), 0);
    EXPECT_TRUE(add->nearbyPlaceholder()->text().contains(QStringLiteral("off")));
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZLInvitationFlowSim, ::testing::ValuesIn(simSeeds()), simSeedName);

// The code holds the text with the quiet zone scanners need around it;
// text no QR code can hold gives no image, so the dialog can say so.
TEST(ZLQRCodeImage, QuietZoneFinderPatternAndTooLongText)
{
    struct Case
    {
        const char* name;
        QByteArray text;
        bool fits;
    };
    const Case cases[] = {
        { "short link", QByteArrayLiteral("zolan:invite/eyJ2IjoxfQ"), true },
        { "link of a device and a seed", QByteArray("zolan:invite/") + QByteArray(2000, 'A'), true },
        { "beyond the largest code", QByteArray("zolan:invite/") + QByteArray(3000, 'a'), false },
        { "empty", QByteArray(), false },
    };
    constexpr int scale = 3;
    constexpr int quiet = ZLQRCodeImage::kQuietZoneModules;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage image = ZLQRCodeImage::encode(c.text, scale);
        ASSERT_EQ(!image.isNull(), c.fits);
        if (!c.fits) {
            continue;
        }
        ASSERT_EQ(image.width(), image.height());
        ASSERT_EQ(image.width() % scale, 0);
        const int modules = image.width() / scale;
        const int width = modules - 2 * quiet;
        // Versions are 21 modules wide plus four per step.
        EXPECT_EQ((width - 21) % 4, 0) << width;
        for (int i = 0; i < modules; ++i) {
            for (int edge : { 0, quiet - 1, modules - quiet, modules - 1 }) {
                EXPECT_FALSE(darkModule(image, scale, i, edge));
                EXPECT_FALSE(darkModule(image, scale, edge, i));
            }
        }
        // The top-left finder: a dark ring, a light ring, a dark 3x3 core.
        EXPECT_TRUE(darkModule(image, scale, quiet, quiet));
        EXPECT_TRUE(darkModule(image, scale, quiet + 6, quiet + 6));
        EXPECT_FALSE(darkModule(image, scale, quiet + 1, quiet + 1));
        EXPECT_TRUE(darkModule(image, scale, quiet + 3, quiet + 3));
        EXPECT_FALSE(darkModule(image, scale, quiet + 7, quiet + 7)) << "the separator";
    }
}
