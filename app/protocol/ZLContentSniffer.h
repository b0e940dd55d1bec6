#pragma once

#include "runtime/THBytes.h"

#include <string>

// The content type of a body a peer sent, from its first bytes. Only the
// image formats a picture may come in are recognised; everything else is
// opaque bytes, so a peer can never make the chat view run HTML or SVG.
class ZLContentSniffer
{
public:
    static constexpr const char* kOctetStream = "application/octet-stream";

    static std::string contentType(THByteView body);
};
