// The host's traffic on a chat channel into a member's session: joins,
// rosters, messages (whole, chunked or cut anywhere), receipts and typing,
// mixed with the member's own actions and time passing. Whatever arrives,
// the member never lists itself, holds only well-formed ids and texts
// within the limit, and lets everything go when it leaves.
//
// Input: one mode byte (bit 0: the first join's headers come from the
// input), then records of one op byte and its operands.
//   op % 5 == 0: a raw chunk: a JSON header (2-byte length, text; anything
//                that is not an object is sent as {}) and a body
//   op % 5 == 1: a chat application packet: a JSON object and a body
//                (HTML), cut into chunks
//   op % 5 == 2: a chat packet made from the next bytes: a message with a
//                chained id and a text, a receipt for one of the member's
//                messages, "composing", "paused", a join, or a roster
//   op % 5 == 3: a member action: send, focus, typing, resume, leave
//   op % 5 == 4: time passes (next byte * 200 ms)

#include "FuzzChatWorld.h"
#include "FuzzInputReader.h"
#include "chat/ZLChatIdChain.h"
#include "protocol/ZLPacket.h"

#include <cstdlib>

namespace {

std::string text(const THBytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

ZLPacket chatPacket(const nlohmann::json& json, const std::string& body = {})
{
    ZLPacket packet;
    packet.setType(ZLChatSession::kChannelType);
    packet.json() = json;
    packet.body() = THBytes(body.begin(), body.end());
    return packet;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInputReader input(data, size);
    const std::uint8_t mode = input.byte();
    FuzzChatWorld world;
    if (mode & 1) {
        world.openChannel(input.object().value_or(nlohmann::json::object()));
    } else {
        world.openChannel();
    }
    world.sim.runFor(500);

    // The host's own chain, so that messages link like a real sender's.
    ZLChatIdChain chain([] { return std::string("00112233445566778899aabbccddeeff"); });
    std::vector<std::string> ownIDs;
    for (int steps = 0; !input.done() && steps < 48; ++steps) {
        const std::uint8_t op = input.byte();
        switch (op % 5) {
        case 0: {
            auto header = input.object().value_or(nlohmann::json::object());
            THPacket chunk(header);
            chunk.setBody(input.chunk());
            world.channel->sendPacket(chunk);
            break;
        }
        case 1: {
            auto json = input.object();
            auto body = input.chunk();
            if (json) {
                chatPacket(*json, text(body)).sendOnReliableChannel(*world.channel);
            }
            break;
        }
        case 2: {
            const std::uint8_t kind = input.byte();
            switch (kind % 6) {
            case 0: {
                auto id = chain.nextMessageID();
                nlohmann::json message { { "type", "chat" }, { "id", id }, { "at", input.byte() },
                    { "text", text(input.chunk()) } };
                if (!chain.lastMessageID().empty()) {
                    message["after"] = chain.lastMessageID();
                }
                chatPacket(message, text(input.chunk())).sendOnReliableChannel(*world.channel);
                break;
            }
            case 1: {
                const std::string id
                    = ownIDs.empty() ? std::string("01234567,5") : ownIDs[input.byte() % ownIDs.size()];
                chatPacket({ { "type", "state" }, { "id", id }, { "text", (kind & 0x10) ? "read" : "received" } })
                    .sendOnReliableChannel(*world.channel);
                break;
            }
            case 2:
                chatPacket({ { "type", "state" }, { "text", "composing" } }).sendOnReliableChannel(*world.channel);
                break;
            case 3:
                chatPacket({ { "type", "state" }, { "text", "paused" } }).sendOnReliableChannel(*world.channel);
                break;
            case 4: {
                // A join on the open channel: its fields are the packet's
                // headers, its inner packet "{}".
                ZLPacket join = chatPacket(nlohmann::json::object());
                join.headers()["to"] = world.full;
                join.headers()["from"] = (kind & 0x10) ? text(input.chunk()) : std::string(FuzzChatWorld::kHostJoin);
                if (kind & 0x20) {
                    join.headers()["roster"] = text(input.chunk());
                }
                join.sendOnReliableChannel(*world.channel);
                break;
            }
            default: {
                auto roster = input.object().value_or(nlohmann::json::object());
                roster["type"] = "chat";
                chatPacket(roster).sendOnReliableChannel(*world.channel);
                break;
            }
            }
            break;
        }
        case 3:
            switch (input.byte() % 6) {
            case 0:
                if (auto id = world.session->sendMessage(text(input.chunk()))) {
                    ownIDs.push_back(*id);
                }
                break;
            case 1:
                world.session->gotFocus();
                break;
            case 2:
                world.session->startedTyping();
                break;
            case 3:
                world.session->stoppedTyping();
                break;
            case 4:
                world.session->resume();
                break;
            default:
                world.session->lostFocus();
                break;
            }
            break;
        default:
            world.sim.runFor(static_cast<std::int64_t>(input.byte()) * 200);
            break;
        }
        world.sim.runFor(50);
        world.check();
    }
    world.sim.runFor(3000);
    world.check();

    // Leaving lets go of every channel.
    world.session->leave();
    world.sim.runFor(5000);
    for (const auto& participant : world.session->participants()) {
        if (participant->hasOpenChannel()) {
            std::abort();
        }
    }
    return 0;
}
