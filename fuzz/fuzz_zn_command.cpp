// zolan-node's standard input: the bytes are cut into lines as the node's
// command reader cuts them, and each line runs against a node on a simulated
// network that has a reachable peer (fixture B on 10.0.0.2:42424), so the
// command parser, every field check and the switch calls they lead to are
// exercised without a real socket. Simulated time moves on 200 ms after each
// line. Every event the node writes must be one JSON object with an "event"
// text on a line of its own. ZOLAN_FUZZ_ECHO=1 prints the events.
#include "THNodeContext.h"
#include "ZNArguments.h"
#include "ZNEventWriter.h"
#include "ZNLineSplitter.h"
#include "ZNNodeRunner.h"
#include "cipher/THCipherSet2a.h"
#include "cipher/THCipherSet3a.h"
#include "telehash/THSwitchSimNode.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const std::uint32_t kAddressNode = thSimIPv4("10.0.0.1");
const std::uint32_t kAddressPeer = thSimIPv4("10.0.0.2");
// Lines one input may run; each moves simulated time on.
constexpr int kMaxLines = 256;

// The node's own keys: fixture A (2a) and C (3a), loaded once.
const ZNCipherSets& nodeKeys()
{
    static const ZNCipherSets keys = [] {
        ZNCipherSets sets;
        const auto& a = wireVectors()["cs2a"]["A"];
        const auto& c = wireVectors()["cs3a"]["C"];
        sets["2a"] = THCipherSet2a::initWithPublicKey({}, fixtureBase64(a["privateKeyPkcs8"]));
        sets["3a"] = THCipherSet3a::initWithPublicKey(fixtureBase64(c["keys"]["3a"]), fixtureBase64(c["secretKey"]));
        if (!sets["2a"] || !sets["3a"]) {
            std::abort(); // the fixture keys must load
        }
        return sets;
    }();
    return keys;
}

void checkEvents(const char* text, std::size_t size)
{
    std::size_t start = 0;
    while (start < size) {
        const char* end = static_cast<const char*>(std::memchr(text + start, '\n', size - start));
        if (!end) {
            __builtin_trap(); // an event without its line break
        }
        auto event = nlohmann::json::parse(text + start, end, nullptr, false);
        if (event.is_discarded() || !event.is_object() || !event.contains("event") || !event["event"].is_string()) {
            __builtin_trap();
        }
        start = static_cast<std::size_t>(end - text) + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    char* output = nullptr;
    std::size_t outputSize = 0;
    std::FILE* out = open_memstream(&output, &outputSize);
    if (!out) {
        return 0;
    }
    {
        THSimulator sim(1);
        THSwitchSimNode peer(sim, "B", "peer", kAddressPeer);
        ZNArguments arguments;
        arguments.command = ZNArguments::Command::Run;
        arguments.ip = "10.0.0.1";
        arguments.port = kSwitchSimPort;
        bool quit = false;
        auto writer = std::make_shared<ZNEventWriter>(out);
        ZNNodeRunner runner(arguments, writer, [&quit] { quit = true; });
        std::string error;
        if (!runner.startOn(sim.makeNode("node", kAddressNode), nodeKeys(), error)) {
            std::abort(); // the simulated node must always start
        }
        int lines = 0;
        ZNLineSplitter splitter(
            [&](const std::string& line) {
                if (quit || lines >= kMaxLines) {
                    return;
                }
                ++lines;
                runner.handleCommandLine(line);
                sim.runFor(200);
            },
            [&](const std::string& message) { writer->error(message); });
        splitter.feed(reinterpret_cast<const char*>(data), size);
        splitter.finish();
        sim.runFor(3000);
        runner.stop();
    }
    std::fclose(out);
    // ZOLAN_FUZZ_ECHO=1 shows the events, for checking what a corpus entry reaches.
    if (const char* echo = std::getenv("ZOLAN_FUZZ_ECHO"); echo && *echo == '1') {
        std::fwrite(output, 1, outputSize, stderr);
    }
    checkEvents(output, outputSize);
    std::free(output);
    return 0;
}
