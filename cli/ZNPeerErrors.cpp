/*
 * Subscribes to error events on the notification center for as long as the object lives, and
 * passes those raised by protocol classes to the event writer. Errors from other classes are
 * dropped.
 */
#include "ZNPeerErrors.h"

#include "ZNEventWriter.h"
#include "events/ZLEventNames.h"
#include "events/ZLNotificationCenter.h"

namespace {

// The classes that handle what peers send us.
bool isProtocolClass(const std::string& className)
{
    // rfind with position 0 matches only at the start, so this is a prefix test.
    return className.rfind("ZLTHTP", 0) == 0 || className.rfind("ZLPacket", 0) == 0;
}

} // namespace

ZNPeerErrors::ZNPeerErrors(ZLNotificationCenter& center, std::shared_ptr<ZNEventWriter> writer)
    : m_center(center)
{
    // The callback holds the writer itself, not this object. A missing message or source becomes
    // an empty string.
    m_token = center.addObserver(std::string(ZLErrorEvent), nullptr, [writer](const ZLNotification& notification) {
        if (!isProtocolClass(notification.objectClassName)) {
            return;
        }
        const auto* message = notification.value<std::string>(ZLEventLoggerMessage);
        const auto* source = notification.value<std::string>(ZLEventLoggerSource);
        writer->peerError(
            ZNEventWriter::peerText(message ? *message : std::string()), source ? *source : std::string());
    });
}

ZNPeerErrors::~ZNPeerErrors()
{
    m_center.removeObserver(m_token);
}
