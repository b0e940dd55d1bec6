// A 10 MiB attachment streams from a body source as the channel drains: the
// sender's buffer stays near the channel's high mark and the source is read
// a chunk at a time, never whole.

#include "ZLTHTPSimDevice.h"

#include <gtest/gtest.h>

namespace {

class ZLTHTPBulkSim : public THSimSeedTest
{
};

TEST_P(ZLTHTPBulkSim, TenMebibyteBodyStreamsWithBoundedBuffer)
{
    constexpr std::size_t kBodyBytes = 10 * 1024 * 1024;
    THSimulator sim(seed());
    ZLTHTPSimDevice a(sim, "A", "a", kTHTPAddressA);
    ZLTHTPSimDevice b(sim, "B", "b", kTHTPAddressB);
    const std::string chat = "00000001@" + std::string(64, 'c');
    b.chats.knownChat = chat;
    auto source = std::make_shared<ZLTHTPCountingSource>(kBodyBytes, 7);
    b.chats.bodySource = source;
    auto bAtA = connect(sim, a, b);

    auto delegate = std::make_shared<ZLTHTPRecordingDelegate>();
    auto request = ZLTHTPRequest::requestWithPathToIdentity("/chat/" + chat + "/attachments/big.bin", *a.server, bAtA);
    request->setDelegate(delegate);

    std::size_t highestBuffered = 0;
    auto aAtB = b.node.peer(a.node);
    ASSERT_TRUE(sim.runUntil(
        [&] {
            for (const auto& [id, channel] : aAtB->channels()) {
                if (auto reliable = std::dynamic_pointer_cast<THReliableChannel>(channel)) {
                    highestBuffered = std::max(highestBuffered, reliable->bufferedBytes());
                }
            }
            return !delegate->packets.empty();
        },
        ZLTHTPRequest::kTimeoutMillis));

    ASSERT_EQ(delegate->packets.size(), 1u);
    const auto& answer = delegate->packets[0];
    EXPECT_FALSE(answer.timedOut());
    EXPECT_EQ(answer.json()["status"], 200);
    ASSERT_EQ(answer.body().size(), kBodyBytes);
    for (std::size_t i = 0; i < kBodyBytes; i += 4099) {
        ASSERT_EQ(answer.body()[i], source->byteAt(i)) << "at " << i;
    }
    // One chunk past the high mark at most: the writer stops once it is reached.
    EXPECT_GT(highestBuffered, 0u);
    EXPECT_LE(highestBuffered,
        THReliableChannel::kSendBufferHighMark + ZLPacket::kChunkSize + THReliableChannel::kPacketOverheadBytes);
    EXPECT_LE(source->largestRead, ZLPacket::kChunkSize);
    EXPECT_GE(source->reads, kBodyBytes / ZLPacket::kChunkSize);
    EXPECT_EQ(a.events.errors(), 0u) << a.events.errorTexts();
    EXPECT_EQ(b.events.errors(), 0u) << b.events.errorTexts();
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZLTHTPBulkSim, ::testing::ValuesIn(simSeeds()), simSeedName);

} // namespace
