/*
 * Turns peers' reports of our IPv4 address into local paths of our identity and takes them off
 * again when they are no longer believed. report filters and records a sighting, refresh brings
 * the paths in line with the believed addresses, and armExpiry sets a timer that runs refresh
 * again. m_paths holds just the paths added here, so that refresh leaves the identity's other
 * paths in place.
 */
#include "THExternalPaths.h"

#include "THIdentity.h"
#include "THNodeContext.h"
#include "THSwitch.h"
#include "control/THPathHandler.h"
#include "transport/THPath.h"
#include "transport/THTransport.h"

#include <algorithm>

THExternalPaths::THExternalPaths(THSwitch& owner)
    : m_switch(owner)
{
}

bool THExternalPaths::owns(const THPath& path) const
{
    return std::any_of(
        m_paths.begin(), m_paths.end(), [&path](const std::shared_ptr<THPath>& own) { return own->isSamePath(path); });
}

void THExternalPaths::report(THIdentity& reporter, const nlohmann::json& seen)
{
    THNodeContext& context = m_switch.context();
    const auto& local = context.localIdentity();
    THTransport* ipv4 = m_switch.transport("ipv4");
    auto type = seen.is_object() ? seen.find("type") : seen.end();
    if (!local || !ipv4 || type == seen.end() || !type->is_string() || type->get_ref<const std::string&>() != "ipv4") {
        return;
    }
    auto path = ipv4->pathTo(seen);
    if (!path) {
        return;
    }
    // refresh compares believed addresses with path->information() for equality, so the address is
    // recorded in that form and not as the peer wrote it.
    nlohmann::json address = path->information();
    // A path added by refresh matches here too, but its reports must still be recorded, or it
    // would lapse while peers go on confirming it.
    if (auto known = local->pathMatching(address); known && !owns(*known)) {
        // One of our interfaces: nothing to learn.
        return;
    }
    CLCLog(context.defaultLogger(), CLCLevel::Debug, "{} sees us at {}", reporter.hashname(), address.dump());
    m_addresses.report(reporter.hashname(), reporter.isSeed(), address, context.clock().monotonicMillis());
    refresh();
}

void THExternalPaths::refresh()
{
    THNodeContext& context = m_switch.context();
    CLCLogger& logger = context.defaultLogger();
    std::int64_t now = context.clock().monotonicMillis();
    m_addresses.expire(now);
    auto believed = m_addresses.believed(now);
    const auto& local = context.localIdentity();
    if (local) {
        auto isBelieved = [&believed](const std::shared_ptr<THPath>& path) {
            return std::find(believed.begin(), believed.end(), path->information()) != believed.end();
        };
        // The identity lets go of the paths before m_paths is trimmed, since m_paths is the record
        // of which ones to remove.
        for (const auto& path : m_paths) {
            if (!isBelieved(path)) {
                CLCLog(
                    logger, CLCLevel::Info, "Dropping a local path no longer reported: {}", path->information().dump());
                local->removePath(*path);
            }
        }
        std::erase_if(m_paths, [&isBelieved](const std::shared_ptr<THPath>& path) { return !isBelieved(path); });
        THTransport* ipv4 = m_switch.transport("ipv4");
        for (const auto& address : believed) {
            // This covers an address kept from an earlier refresh as well as one the identity has
            // from elsewhere.
            if (!ipv4 || local->pathMatching(address)) {
                continue;
            }
            // The believed addresses come strongest first, so stopping here leaves out the
            // weakest; a later refresh tries them again.
            if (local->availablePaths().size() >= THPathHandler::kMaxLocalPaths) {
                CLCLog(logger, CLCLevel::Info, "Already {} local paths; not adding another",
                    THPathHandler::kMaxLocalPaths);
                break;
            }
            if (auto path = ipv4->pathTo(address)) {
                path->setAvailable(true);
                CLCLog(logger, CLCLevel::Info, "Adding a local path: {}", path->information().dump());
                local->addPath(path);
                m_paths.push_back(std::move(path));
            }
        }
    }
    armExpiry();
}

void THExternalPaths::armExpiry()
{
    // Only a believed address needs taking off on time; reports that back
    // nothing lapse at the next report or refresh, and an idle node keeps
    // no timer for them.
    auto next = m_addresses.nextExpiry();
    // One timer at a time. Renewed reports do not move it: it may fire early, in which case
    // refresh finds the addresses still believed and arms the next one.
    if (!next || m_paths.empty() || m_expiryTimer != THNoTimer) {
        return;
    }
    // The clock is read again after refresh took its time, so the report may be due by now; the
    // delay stays at least 1 ms.
    std::int64_t delay = std::max<std::int64_t>(*next - m_switch.context().clock().monotonicMillis(), 1);
    // The switch cancels its timers when it goes, and this goes with it.
    m_expiryTimer = m_switch.armTimer(delay, [this] {
        // Cleared before refresh, because armExpiry does nothing while a timer is recorded and no
        // further expiry would be armed.
        m_expiryTimer = THNoTimer;
        refresh();
    });
}
