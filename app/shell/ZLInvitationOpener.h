#pragma once

#include "events/ZLEventSource.h"
#include "friends/ZLInvitation.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ZLAppContext;
class ZLController;
class ZLFriend;

// Opens invitation links in two steps, so a link changes nothing until the
// user has seen who it comes from: read() checks a link and gives what to
// show; confirm() then keeps the link's seeds in a group of their own (used
// beside the chosen group, never instead of it), makes the inviter's device
// known with its paths and keys, reaches it and asks for friendship.
class ZLInvitationOpener
{
public:
    // What the user is shown before confirming.
    struct Preview
    {
        std::string name;
        std::string profile;
        std::string fingerprint;
        std::string device;
        std::vector<std::string> seeds;
        // The seed group confirm() writes the seeds to; empty without seeds.
        std::string group;
    };

    // found: the inviter's record once reached and asked, or nothing with
    // `error` when the device did not answer.
    using Completion = std::function<void(const std::shared_ptr<ZLFriend>& found, const std::string& error)>;

    // `allowLoopback`: links may name 127.0.0.0/8 addresses; only for a
    // device that runs on loopback itself.
    ZLInvitationOpener(ZLAppContext& app, ZLController& controller, bool allowLoopback);

    // The link's invitation; nothing, with `reason`, for a link the reader
    // refuses or one of this device or profile.
    std::optional<ZLInvitation> read(std::string_view link, std::string& reason) const;
    Preview preview(const ZLInvitation& invitation) const;
    // The group an invitation's seeds go to: the inviter's name reduced to
    // [a-z0-9-], and the start of the profile hashname so two inviters of
    // one name never share a group.
    static std::string groupNameFor(const ZLInvitation& invitation);

    // False, with `error`, when the device is not running or the seeds
    // cannot be kept; `completion` runs later otherwise.
    bool confirm(const ZLInvitation& invitation, Completion completion, std::string& error);

private:
    bool keepSeeds(const ZLInvitation& invitation, std::string& error);

    ZLAppContext& m_app;
    ZLController& m_controller;
    bool m_allowLoopback;
    ZLEventSource m_events;
    // Lookups may answer after this object is gone.
    std::shared_ptr<bool> m_alive;
};
