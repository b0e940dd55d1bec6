// "/profile" answers, pictures and public keys into a friend, as if from
// its device or from another. Whatever arrives, the friend keeps the
// device that answered, takes at most 16 listed devices (never ours, never
// malformed ones), keeps names short, holds a picture only as a 64x64 PNG
// it decoded itself, and never takes a public key that is not its profile's.
//
// Input: records of one op byte and its operands.
//   op % 4 == 0: a "/profile" answer: a JSON object (2-byte length, text)
//                whose "path" and "status" are set
//   op % 4 == 1: a picture answer: the body (2-byte length)
//   op % 4 == 2: a key answer: the body (2-byte length)
//   op % 4 == 3: any answer as it came: a JSON object and a body
// Bit 0x80 of the op sends it from a device that is not the friend's.

#include "FuzzFriendWorld.h"
#include "FuzzInputReader.h"
#include "protocol/ZLPacket.h"
#include "storage/ZLThumbnail.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInputReader input(data, size);
    FuzzFriendWorld world;
    auto& record = *world.friendRecord;
    record.setProfileHashname(FuzzFriendWorld::kProfile);
    for (int steps = 0; !input.done() && steps < 32; ++steps) {
        const std::uint8_t op = input.byte();
        const std::string from = (op & 0x80) ? std::string(64, '5') : std::string(FuzzFriendWorld::kPeer);
        ZLPacket answer;
        switch (op % 4) {
        case 0: {
            auto json = input.object().value_or(nlohmann::json());
            answer.json() = json.is_object() ? json : nlohmann::json::object();
            answer.json()["path"] = "/profile";
            answer.json()["status"] = 200;
            break;
        }
        case 1: {
            answer.json() = { { "path", "/profile/thumbnail.png" }, { "status", 200 } };
            auto body = input.chunk();
            answer.body() = body;
            break;
        }
        case 2: {
            answer.json() = { { "path", "/profile/public.der" }, { "status", 200 } };
            auto body = input.chunk();
            answer.body() = body;
            break;
        }
        default: {
            auto json = input.object().value_or(nlohmann::json());
            answer.json() = json.is_object() ? json : nlohmann::json::object();
            auto body = input.chunk();
            answer.body() = body;
            break;
        }
        }
        record.handleTHTPResponse(from, answer);
        if (!record.hasDeviceIdentity(FuzzFriendWorld::kPeer) || record.hasDeviceIdentity(FuzzFriendWorld::kMyDevice)
            || record.devices().size() > 1 + ZLFriend::kMaxListedDevices) {
            std::abort();
        }
        for (const char* key : { "firstname", "lastname", "nickname" }) {
            if (record.profileText(key).size() > 256) {
                std::abort();
            }
        }
        if (!record.profilePublicKey().empty()) {
            std::abort();
        }
        if (!record.thumbnail().empty() && ZLThumbnail::pngFromImageData(record.thumbnail()) != record.thumbnail()) {
            std::abort();
        }
    }
    return 0;
}
