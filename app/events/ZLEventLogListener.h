#pragma once

#include <string>

// Receives every event the logger lets through (the debug window keeps them
// as log entries). Called on the posting thread: an implementation that
// touches a window moves the entry to the main thread itself.
class ZLEventLogListener
{
public:
    virtual ~ZLEventLogListener() = default;
    // `type` is the short type text ("Error", "MethodCall"), `message` the
    // printed text after the " - " separator.
    virtual void applicationEvent(const std::string& message, const std::string& type) = 0;
};
