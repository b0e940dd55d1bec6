#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

class ZLAppContext;
class ZLTHTPServer;

// What a session needs from the application: the registry provides it (the
// friends directory, the THTP server, the data folder, the own profile).
// Kept an interface so sessions run in tests without storage or friends.
class ZLChatSessionServices
{
public:
    virtual ~ZLChatSessionServices() = default;

    // Context, clock, randomness, scheduler, switch and events.
    virtual ZLAppContext& app() = 0;
    // Requests to other devices and the per-peer reassembly budget.
    virtual ZLTHTPServer& thtpServer() = 0;
    virtual const std::string& myDeviceHashname() = 0;
    // This device or one of the user's linked devices.
    virtual bool isMyDevice(const std::string& deviceHashname) = 0;
    // The person owning a device ("" unknown); may create a stranger.
    virtual std::string profileForDevice(const std::string& deviceHashname) = 0;
    // Ask the device's person to connect all its devices (a member found
    // through a roster or a join).
    virtual void connectDevice(const std::string& deviceHashname) = 0;
    // A device whose person the user declined: never admitted.
    virtual bool isBlockedDevice(const std::string& deviceHashname) = 0;
    // The local user's card for "/chat/C/id/J": "text" (display name) and,
    // when there is something to say, "refs" ("pic", "nick").
    virtual nlohmann::json myIdCard() = 0;
    // The folder for the chat's attachments (created); nothing when there
    // is no data folder.
    virtual std::optional<std::filesystem::path> attachmentFolder(const std::string& chatIdentifier) = 0;
    // The largest file sent or fetched as one attachment.
    static constexpr std::size_t kDefaultMaxAttachmentBytes = 100 * 1024 * 1024;
    virtual std::size_t maxAttachmentBytes() { return kDefaultMaxAttachmentBytes; }
};
