// An exported profile file, as a person might be handed one: whatever it
// holds is refused with a reason or imports to a sound profile, never
// crashes and never costs more than the ceiling allows. The ceiling here is
// libsodium's least work, so the fuzzer reaches the seal; the sealed
// contents' parser is also fed the input directly, since mutations almost
// never pass the seal's tag.
#include "storage/ZLProfileExport.h"
#include "telehash/CryptoTestRandom.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

constexpr std::string_view kPassphrase = "fuzz passphrase";

bool same(const ZLIdentityDocument& a, const ZLIdentityDocument& b)
{
    return a.publicKey == b.publicKey && a.privateKey == b.privateKey && a.devices == b.devices;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto ceiling = ZLProfileExport::minimumLimits();
    std::string error;
    auto profile = ZLProfileExport::importProfile(text, kPassphrase, &error, ceiling);
    if (!profile && error.empty()) {
        __builtin_trap(); // every refusal says why
    }
    if (profile) {
        // What was accepted exports and imports again unchanged, and never
        // brings a database passphrase along.
        CryptoTestRandom random(size);
        auto file = ZLProfileExport::exportProfile(*profile, kPassphrase, random, &error, ceiling);
        auto again = file ? ZLProfileExport::importProfile(*file, kPassphrase, &error, ceiling) : std::nullopt;
        if (!again || !same(*again, *profile) || !profile->databasePassphrase.empty()) {
            __builtin_trap();
        }
    }

    auto contents = ZLProfileExport::decodeContents(text, &error);
    if (contents) {
        auto again = ZLProfileExport::decodeContents(ZLProfileExport::encodeContents(*contents));
        if (!again || !same(*again, *contents)) {
            __builtin_trap();
        }
    }
    return 0;
}
