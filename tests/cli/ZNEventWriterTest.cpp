#include "ZNEventWriter.h"

#include <gtest/gtest.h>

// A peer's text is cut, never in the middle of a UTF-8 sequence.
TEST(ZNEventWriter, PeerTextIsCutShort)
{
    const std::size_t max = ZNEventWriter::kMaxPeerText;
    const std::string fits(max, 'a');
    EXPECT_EQ(ZNEventWriter::peerText(fits), fits);
    EXPECT_EQ(ZNEventWriter::peerText(fits + "b"), fits + "...");
    // A two-byte letter straddling the limit goes whole.
    std::string straddling = std::string(max - 1, 'a') + "\xc3\xa9" + "tail";
    EXPECT_EQ(ZNEventWriter::peerText(straddling), std::string(max - 1, 'a') + "...");
    EXPECT_EQ(ZNEventWriter::peerText(std::string(10 * max, 'x')).size(), max + 3);
}
