// Roster documents and id answers as a chat's host serves them, into the
// member that asked: the parsers behind "/chat/<C>/roster" and
// "/chat/<C>/id/<join>". Whatever the host answers, the member never lists
// itself, keeps only well-formed roster entries, never verifies a blocked
// device, and fetches the roster at most once per join; a document the
// roster parser takes digests the same every time.
//
// Input: one mode byte (bit 0: the roster is not found; bit 1: the id is
// not found; bit 2: a second join with a stale digest asks again), then
// JSON chunks (2-byte length, text): the roster, the id answer, the roster
// served the second time.

#include "FuzzChatWorld.h"
#include "FuzzInputReader.h"
#include "chat/ZLChatRoster.h"
#include "protocol/ZLPacket.h"

#include <cstdlib>

namespace {

std::optional<nlohmann::json> document(FuzzInputReader& input)
{
    THBytes text = input.chunk();
    auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded()) {
        return std::nullopt;
    }
    // The roster parser meets whatever JSON a peer sends.
    std::string reason;
    auto entries = ZLChatRoster::parse(json, &reason);
    if (entries) {
        if (!entries->count("*") || ZLChatRoster::digest(*entries) != ZLChatRoster::digest(*entries)) {
            std::abort();
        }
        for (const auto& [key, value] : *entries) {
            if (!ZLChatIdentifiers::isRosterKey(key) || !ZLChatIdentifiers::isRosterValue(value)) {
                std::abort();
            }
        }
    } else if (reason.empty()) {
        std::abort();
    }
    if (!json.is_object()) {
        return std::nullopt;
    }
    return json;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInputReader input(data, size);
    const std::uint8_t mode = input.byte();
    auto roster = document(input);
    auto id = document(input);
    auto second = document(input);

    FuzzChatWorld world;
    world.answers.rosterAnswer = (mode & 1) ? std::nullopt : roster;
    world.answers.idAnswer = (mode & 2) ? std::nullopt : id;
    world.openChannel();
    world.sim.runFor(3000);
    world.check();
    int joins = 1;
    if (world.answers.rosterRequests > joins || world.answers.idRequests > joins) {
        std::abort();
    }

    if (mode & 4) {
        world.answers.rosterAnswer = second;
        ZLPacket join;
        join.setType(ZLChatSession::kChannelType);
        join.headers()["to"] = world.full;
        join.headers()["from"] = FuzzChatWorld::kHostJoin;
        join.headers()["roster"] = "00000000";
        join.json() = nlohmann::json::object();
        join.sendOnReliableChannel(*world.channel);
        ++joins;
        world.sim.runFor(3000);
        world.check();
        if (world.answers.rosterRequests > joins || world.answers.idRequests > joins) {
            std::abort();
        }
    }
    // Whatever the roster said, the chat with the host goes on.
    if (!world.session->locked()) {
        world.session->sendMessage("still here");
        world.sim.runFor(1000);
        world.check();
    }
    return 0;
}
