/*
 * Takes a decrypted open from its raw inner packet to a line. thReadInnerOpen checks the fields,
 * thSenderKeyMatches ties the carried key to the claimed identity, and thOpenIsCurrent turns away
 * stale or repeated opens. thAcceptOpen then changes the identity and its line; it repeats neither
 * the key check nor the age check, so both have to pass before it is called. thLineKeys needs both
 * line ids to be set on the line already.
 */
#include "THOpenAcceptance.h"

#include "THCipherSet.h"
#include "THCipherSetLineInfo.h"
#include "THHex.h"
#include "THIdentityParts.h"
#include "THIdentityRegistry.h"
#include "THLine.h"
#include "THNodeContext.h"
#include "crypto/SHA256.h"

namespace {

constexpr std::size_t lineIdHexLength = 32;

} // namespace

std::optional<THInnerOpen> thReadInnerOpen(
    THNodeContext& context, THByteView plaintext, const std::shared_ptr<THPath>& returnPath)
{
    CLCLogger& logger = context.defaultLogger();
    auto packet = THPacket::packetData(logger, plaintext);
    if (!packet || !packet->hasJson()) {
        CLCLog(logger, CLCLevel::Info, "Invalid inner packet");
        return std::nullopt;
    }
    packet->setReturnPath(returnPath);
    const nlohmann::json& header = packet->json();
    auto line = header.find("line");
    // The order of the tests matters: get_ref throws on a value that is not a string.
    if (line == header.end() || !line->is_string()
        || !isHexString(line->get_ref<const std::string&>(), lineIdHexLength)) {
        CLCLog(logger, CLCLevel::Info, "Invalid line id in open");
        return std::nullopt;
    }
    auto at = header.find("at");
    auto from = header.find("from");
    // A negative or fractional "at" fails the unsigned test, so the later conversion to 64 bits
    // cannot change its value. "from" is only checked for presence here; its content is judged by
    // fromJson.
    if (at == header.end() || !at->is_number_unsigned() || from == header.end()) {
        CLCLog(logger, CLCLevel::Info, "Invalid inner packet");
        return std::nullopt;
    }
    std::string why;
    auto parts = THIdentityParts::fromJson(*from, &why);
    if (!parts) {
        CLCLog(logger, CLCLevel::Info, "Unable to validate and verify identity: {}", why);
        return std::nullopt;
    }
    // Checked before any key work: an open naming our own hashname comes
    // from a copy of our key or is a reflection, never from a peer.
    const auto& local = context.localIdentity();
    if (local && THIdentity::hashnameForParts(*parts) == local->hashname()) {
        CLCLog(logger, CLCLevel::Warning, "Refusing an open that names our own hashname");
        return std::nullopt;
    }
    THInnerOpen open;
    // "line" and "at" are iterators into the packet's JSON, so their values are copied out before
    // the packet is moved.
    open.lineId = line->get<std::string>();
    open.at = at->get<std::uint64_t>();
    open.from = std::move(*parts);
    open.packet = std::move(*packet);
    return open;
}

bool thSenderKeyMatches(THNodeContext& context, const THInnerOpen& open, const THCipherSet& senderSet)
{
    CLCLogger& logger = context.defaultLogger();
    std::string fingerprint = hexString(senderSet.fingerprint());
    if (hexString(SHA256::hash(open.packet.body())) != fingerprint) {
        CLCLog(logger, CLCLevel::Info, "Unable to verify the incoming key fingerprint");
        return false;
    }
    // The hash above only shows that the body is senderSet's key. This ties that key to the
    // identity, whose hashname is computed from the same parts.
    auto named = open.from.find(senderSet.identifier());
    if (named == open.from.end() || named->second != fingerprint) {
        CLCLog(logger, CLCLevel::Info, "Unable to validate and verify identity");
        return false;
    }
    return true;
}

THLineKeys thLineKeys(THByteView sharedSecret, const THLine& line)
{
    // The ids are hashed as the bytes decoded from their hex digits, not as text; a peer hashing
    // the text would arrive at other keys.
    THBytes inId = dataFromHexString(line.inLineId());
    THBytes outId = dataFromHexString(line.outLineId());
    return { SHA256::hash(sharedSecret, inId, outId), SHA256::hash(sharedSecret, outId, inId) };
}

bool thOpenIsCurrent(THNodeContext& context, const THInnerOpen& open, int reopenLevel)
{
    CLCLogger& logger = context.defaultLogger();
    auto identity = context.identities().find(THIdentity::hashnameForParts(open.from));
    // With no known identity or no current line there is nothing to compare with, so the open
    // counts as current.
    if (!identity || !identity->currentLine()) {
        return true;
    }
    const auto& current = identity->currentLine();
    if (open.at < current->createdAt()) {
        CLCLog(logger, CLCLevel::Info, "Dumped a line that is older than current");
        return false;
    }
    // Take a current line with time 5000 and id X. An open at 4000 was refused above, and 5000
    // with X is refused here as a repeat; 5000 with Y passes as a restart, and 6000 passes with
    // either id.
    if (current->outLineId() == open.lineId && open.at == current->createdAt()) {
        CLCLog(
            logger, reopenLevel, "Attempted to reopen the line for {} line id: {}", identity->hashname(), open.lineId);
        return false;
    }
    return true;
}

std::shared_ptr<THLine> thAcceptOpen(THNodeContext& context, THInnerOpen& open,
    const std::shared_ptr<THCipherSet>& senderSet, const std::function<bool(THCipherSetLineInfo&)>& rekey,
    const std::function<std::shared_ptr<THCipherSetLineInfo>()>& makeInfo)
{
    auto identity = context.identities().identityFromParts(open.from, senderSet);
    if (!identity) {
        CLCLog(context.defaultLogger(), CLCLevel::Info, "Unable to validate and verify identity");
        return nullptr;
    }
    if (!identity->cipherPart(senderSet->identifier())) {
        identity->addCipherSet(senderSet);
    }

    std::shared_ptr<THLine> line = identity->currentLine();
    // The peer has restarted the line, so its channels are gone on its side.
    // A new line id says so even within the same second, which the
    // whole-second "at" cannot tell apart.
    if (line && line->createdAt() != 0
        && (line->createdAt() < open.at || (!line->outLineId().empty() && line->outLineId() != open.lineId))) {
        identity->closeChannels();
    }
    // A line keyed by another cipher set is replaced, never handed this
    // set's keys.
    if (!(line && line->cipherSetInfo() && rekey(*line->cipherSetInfo()))) {
        if (line) {
            line->close();
        }
        line = std::make_shared<THLine>(context);
        line->setToIdentity(identity);
        identity->setCurrentLine(line);
        line->setCipherSetInfo(makeInfo());
    }
    // Both branches end here, so the open is handled only after the line has its cipher state.
    line->handleOpen(open.packet);
    return line;
}
