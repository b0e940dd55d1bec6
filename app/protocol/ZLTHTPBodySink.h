#pragma once

#include "runtime/THBytes.h"

class ZLPacket;
class ZLTHTPRequest;

// Takes a THTP response's body piece by piece as its chunks arrive, so a
// large one (an attachment) is never whole in memory. The request still
// answers through its delegate once the last chunk is in, with the
// response's headers and JSON and an empty body.
class ZLTHTPBodySink
{
public:
    virtual ~ZLTHTPBodySink() = default;
    // The response's JSON ("status", "content-length", ...) is whole and
    // answers the requested path; false: its body is not wanted and is
    // skipped as it arrives.
    virtual bool responseStarted(ZLTHTPRequest& request, const ZLPacket& response) = 0;
    // The next bytes of an accepted body; false stops the transfer: the
    // channel is errored and the request answers nothing more for it.
    virtual bool responseBody(ZLTHTPRequest& request, THByteView bytes) = 0;
};
