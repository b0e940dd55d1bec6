#pragma once

// Whole desktop applications in one test process, on 127.0.0.1 with a seed
// of their own: real UDP, real crypto, each application with its own data
// folder and keychain, all on the one Qt loop the program uses.

#include "THNodeContext.h"
#include "THQtRuntime.h"
#include "ZLDesktopApplication.h"
#include "cipher/THCipherSet2a.h"
#include "friends/ZLFriendsSimSupport.h"
#include "runtime/THNetwork.h"
#include "protocol/ZLTHTPServer.h"
#include "shell/ZLBoundIPv4Transport.h"
#include "shell/ZLController.h"
#include "transport/THIPV4Path.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <memory>

namespace ZLDesktopTest {

using namespace ZLFriendsTest;

// Runs the Qt loop until `done` holds or `timeoutMillis` of real time pass.
inline bool runLoopUntil(const std::function<bool()>& done, int timeoutMillis = 30'000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMillis) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A seed on 127.0.0.1, a port of the system's choosing, with the fixture
// key "S".
class LoopbackSeed
{
public:
    LoopbackSeed()
        : m_context(std::make_unique<THNodeContext>(THQtRuntime::make("seed", false)))
    {
        m_key = THCipherSet2a::initWithPublicKey({}, fixturePrivateKey2a("S"));
        auto local = std::make_shared<THIdentity>(*m_context);
        local->addCipherSet(m_key);
        THSwitch& thSwitch = m_context->defaultSwitch();
        thSwitch.setIdentity(local);
        std::uint32_t loopback = 0;
        thParseIPv4("127.0.0.1", loopback);
        m_transport = std::make_shared<ZLBoundIPv4Transport>(*m_context, loopback, 0);
        thSwitch.addTransport(m_transport);
        thSwitch.start();
        local->addPath(THIPV4Path::make(m_transport.get(), "127.0.0.1", m_transport->port()));
    }

    bool isListening() const { return m_transport->isListening(); }

    // The seed group file an application reads: {hashname: description}.
    nlohmann::json group() const
    {
        THParts parts { { "2a", hexString(m_key->fingerprint()) } };
        nlohmann::json seeds;
        seeds[THIdentity::hashnameForParts(parts)]
            = { { "paths", { { { "type", "ipv4" }, { "ip", "127.0.0.1" }, { "port", m_transport->port() } } } },
                  { "parts", parts }, { "keys", { { "2a", base64Encode(m_key->publicKey()) } } } };
        return seeds;
    }

private:
    std::unique_ptr<THNodeContext> m_context;
    std::shared_ptr<THCipherSet2a> m_key;
    std::shared_ptr<ZLBoundIPv4Transport> m_transport;
};

// Answers the first-start question ("Open at login") with Cancel and
// dismisses any other dialog that comes up while it runs.
class FirstStartAnswerer : public QObject
{
public:
    FirstStartAnswerer()
    {
        connect(&m_timer, &QTimer::timeout, this, [] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                for (QAbstractButton* button : box->buttons()) {
                    if (button->text() == QStringLiteral("Cancel")) {
                        button->click();
                        return;
                    }
                }
                box->reject();
            } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
                dialog->reject();
            }
        });
        m_timer.start(10);
    }

private:
    QTimer m_timer;
};

// One desktop application: its profile and device keys are fixtures (so
// their hashnames are known before it starts), its keychain a memory store,
// its seed group the loopback seed.
struct LoopbackDesktop
{
    LoopbackDesktop(std::string name, const LoopbackSeed& seed, std::string profileFixture, std::string deviceFixture)
        : name(std::move(name))
        , deviceKey(deviceFixture)
    {
        auto pair = fixturePair(profileFixture);
        ZLIdentityDocument document;
        document.databasePassphrase = std::string(64, 'k');
        document.publicKey = pair.publicKeyDer;
        document.privateKey = pair.privateKeyDer;
        secrets.items[std::string(ZLKeychainController::keychainService) + "/"
            + std::string(ZLKeychainController::keychainAccount)]
            = document.encode();
        writeFile(temp.path() / "seeds" / "loopback.json", seed.group().dump());
        profileHashname = hashnameOfFixture(profileFixture);
        deviceHashname = hashnameOfFixture(deviceFixture);
    }

    bool start()
    {
        ZLDesktopApplication::Options options;
        options.dataBase = temp.path() / "data";
        options.seedsFolder = temp.path() / "seeds";
        options.secretStore = &secrets;
        options.keyGenerator = &deviceKey;
        options.bindAddress = "127.0.0.1";
        options.allowTestAddress = allowTestAddress;
        desktop = std::make_unique<ZLDesktopApplication>(options);
        FirstStartAnswerer answerer;
        std::string error;
        if (!desktop->start(error)) {
            ADD_FAILURE() << name << ": " << error;
            return false;
        }
        return true;
    }

    ZLController& controller() { return *desktop->controller(); }
    ZLFriendsController& friends() { return *controller().friendsController(); }
    std::shared_ptr<ZLFriend> friendOf(const LoopbackDesktop& other)
    {
        return friends().friendWithProfileHashname(other.profileHashname);
    }

    // Reaches `other` through the seed and asks for its friendship; `other`
    // accepts.
    bool befriend(LoopbackDesktop& other)
    {
        auto identity = controller().thtpServer()->app().node().identities().identityFromHashname(other.deviceHashname);
        std::optional<std::shared_ptr<ZLFriend>> found;
        friends().lookupDevice(identity, [&](const std::shared_ptr<ZLFriend>& record) { found = record; });
        if (!runLoopUntil([&] { return found.has_value(); }) || !*found) {
            return false;
        }
        (*found)->requestFriendship();
        if (!runLoopUntil([&] {
                auto asked = other.friendOf(*this);
                return asked && asked->state() == ZLFriend::State::RequestedByFriend;
            })) {
            return false;
        }
        other.friendOf(*this)->acceptFriendshipRequest();
        return runLoopUntil([&] {
            auto record = friendOf(other);
            return record && record->state() == ZLFriend::State::Friends && record->status() != ZLPresence::Offline;
        });
    }

    std::string name;
    // Link previews may fetch from 127.0.0.2.
    bool allowTestAddress = false;
    TempDir temp;
    MemorySecretStore secrets;
    DeviceKey deviceKey;
    std::string profileHashname;
    std::string deviceHashname;
    std::unique_ptr<ZLDesktopApplication> desktop;
};

} // namespace ZLDesktopTest
