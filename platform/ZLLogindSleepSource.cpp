/*
 * Turns logind's PrepareForSleep signal into two callbacks and holds a file descriptor that delays
 * sleep while the first one's work runs. setHandlers derives both the signal subscription and the
 * inhibitor from which handlers are set. After that prepareForSleep drives the state: true hands
 * out a completion callback that drops the descriptor, false takes a new one and then reports the
 * wake.
 */
#include "ZLLogindSleepSource.h"

#include <QDBusMessage>
#include <QPointer>
#include <QVariant>

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace

ZLLogindSleepSource::ZLLogindSleepSource(QDBusConnection bus, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus))
{
}

ZLLogindSleepSource::~ZLLogindSleepSource()
{
    if (m_subscribed) {
        m_bus.disconnect(
            kService, kPath, kInterface, QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    }
}

void ZLLogindSleepSource::setHandlers(SleepHandler aboutToSleep, WakeHandler woke)
{
    m_aboutToSleep = std::move(aboutToSleep);
    m_woke = std::move(woke);
    const bool wanted = m_aboutToSleep || m_woke;
    if (wanted && !m_subscribed) {
        // The result is kept, so a failed subscription is tried again by the next call that sets a
        // handler.
        m_subscribed = m_bus.connect(
            kService, kPath, kInterface, QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    } else if (!wanted && m_subscribed) {
        m_bus.disconnect(
            kService, kPath, kInterface, QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
        m_subscribed = false;
    }
    // With a wake handler alone the signal is heard but sleep is not delayed.
    if (m_aboutToSleep) {
        takeInhibitor();
    } else {
        releaseInhibitor();
    }
}

void ZLLogindSleepSource::takeInhibitor()
{
    // Still held when handlers are replaced, or when a wake comes before the last sleep's callback
    // ran.
    if (m_inhibitor.isValid()) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Zolan Messenger")
         << QStringLiteral("Telling friends you are offline") << QStringLiteral("delay");
    QDBusMessage reply = m_bus.call(call, QDBus::Block, kCallTimeoutMillis);
    // An error or timeout leaves m_inhibitor invalid; sleep is still reported, just not delayed.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        return;
    }
    m_inhibitor = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().front());
}

void ZLLogindSleepSource::releaseInhibitor()
{
    // The copy closes its descriptor when the last reference goes.
    m_inhibitor = QDBusUnixFileDescriptor();
}

void ZLLogindSleepSource::prepareForSleep(bool sleeping)
{
    if (sleeping) {
        const std::uint64_t number = ++m_sleepNumber;
        if (!m_aboutToSleep) {
            releaseInhibitor();
            return;
        }
        // The callback may outlive this object; the QPointer is null by then.
        QPointer<ZLLogindSleepSource> self(this);
        m_aboutToSleep([self, number] {
            if (self && self->m_sleepNumber == number) {
                self->releaseInhibitor();
            }
        });
        return;
    }
    // Sleep 1 hands out number 1 and its wake moves the counter to 2, so a late callback finds a
    // mismatch and does nothing.
    ++m_sleepNumber;
    if (m_aboutToSleep) {
        takeInhibitor();
    }
    if (m_woke) {
        m_woke();
    }
}
