// A peer device's "zolan" traffic and the user's friendship actions, in any
// order, into a device and the friend that owns it. Whatever arrives, the
// friend's state stays one of 0-7, its presence one of 0-4, the device
// stays the friend's (or the directory's, when a claim moved it), and a
// claim nobody proved never gives the friend a profile hashname of ours.
//
// Input: records of one op byte and its operands.
//   op % 4 == 0: a chunk: a JSON header (2-byte length, text; anything that
//                is not an object is sent as {"type": "zolan"}) and a body
//   op % 4 == 1: a device packet: a JSON object (2-byte length, text) sent
//                as a whole "zolan" application packet, maybe chunked
//   op % 4 == 2: a user action by the next byte: request, accept, decline,
//                remove, alias, our presence changes, the device is set
//                offline, the channel ends
//   op % 4 == 3: time passes (next byte seconds)

#include "FuzzFriendWorld.h"
#include "FuzzInputReader.h"
#include "protocol/ZLPacket.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInputReader input(data, size);
    FuzzFriendWorld world;
    auto& device = *world.device;
    for (int steps = 0; !input.done() && steps < 64; ++steps) {
        const std::uint8_t op = input.byte();
        switch (op % 4) {
        case 0: {
            auto header = input.object().value_or(nlohmann::json());
            if (!header.is_object()) {
                header = { { "type", "zolan" } };
            }
            THPacket packet(header);
            auto body = input.chunk();
            packet.setBody(body);
            device.channelHandlePacket(*world.channel, packet);
            break;
        }
        case 1: {
            auto json = input.object().value_or(nlohmann::json());
            if (!json.is_object()) {
                break;
            }
            ZLPacket packet;
            packet.json() = json;
            auto body = input.chunk();
            packet.body() = body;
            for (const auto& chunk : packet.thPacketize()) {
                device.channelHandlePacket(*world.channel, chunk);
            }
            break;
        }
        case 2: {
            auto owner = world.directory->friendWithDeviceIdentity(world.peer);
            if (!owner) {
                break;
            }
            switch (input.byte() % 9) {
            case 0:
                owner->requestFriendship();
                break;
            case 1:
                owner->acceptFriendshipRequest();
                break;
            case 2:
                owner->declineFriendshipRequest();
                break;
            case 3:
                owner->remove();
                break;
            case 4: {
                auto alias = input.chunk();
                owner->setAlias(std::string(alias.begin(), alias.end()));
            } break;
            case 5:
                world.directory->myStatusChanged(static_cast<ZLPresence>(input.byte() % 5));
                break;
            case 6:
                device.setOffline();
                break;
            case 7:
                device.channelDidChangeStateTo(*world.channel, THChannelState::Ended);
                break;
            default:
                device.connect();
                break;
            }
            break;
        }
        default:
            world.sim.runFor(input.byte() * 1000);
            break;
        }
        for (const auto& record : world.directory->friends()) {
            const int state = record->stateValue();
            if (state < 0 || state > 7 || static_cast<int>(record->status()) < 0
                || static_cast<int>(record->status()) > 4) {
                std::abort();
            }
            if (record->profileHashname() == FuzzFriendWorld::kMyProfile) {
                std::abort();
            }
        }
        if (!world.directory->friendWithDeviceIdentity(world.peer)) {
            std::abort();
        }
    }
    return 0;
}
