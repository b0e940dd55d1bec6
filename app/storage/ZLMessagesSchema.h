#pragma once

#include <cstdint>

class ZLDatabase;

// messages.db grows in place, one step per version (PRAGMA user_version):
// the chat history it already holds is never touched, and a database left
// at any earlier version is carried forward on the next start. It is never
// reset: it holds the user's conversations.
class ZLMessagesSchema
{
public:
    static constexpr std::int64_t kVersion = 1;

    struct Result
    {
        bool ok = false;
        // The version found and the one the file is at now.
        std::int64_t from = 0;
        std::int64_t reached = 0;
    };

    // Each step in its own transaction: a failed step leaves the file at the
    // previous version.
    static Result migrate(ZLDatabase& db);
};
