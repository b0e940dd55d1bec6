/*
 * Replaces a received packet's body with its decrypted inner bytes, using the cipher set's
 * in-place decryption.
 */
#include "THCipherSetLineInfo.h"

#include "THPacket.h"

#include <cstring>

void THCipherSetLineInfo::decryptLinePacket(THPacket& packet)
{
    THBytes& body = packet.body();
    THMutableByteView plaintext = decryptLinePacketInPlace(body);
    if (plaintext.empty()) {
        packet.setBody({});
        return;
    }
    // The plaintext lies inside this same buffer, so the ranges may overlap.
    std::memmove(body.data(), plaintext.data(), plaintext.size());
    body.resize(plaintext.size());
}
