#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

// Writes a file whole or not at all: the text goes to a temporary file in
// the same folder, is flushed to disk and renamed over the target, so a
// reader (the session's autostart scan, a second device importing a
// profile) never sees half a file, and a crash leaves the old one.
class ZLAtomicFile
{
public:
    enum class Existing
    {
        // An existing file is replaced in one step.
        Replace,
        // An existing file is left alone and nothing is written.
        Keep,
    };
    enum class Outcome
    {
        Written,
        // Only with Existing::Keep.
        AlreadyExists,
        Failed,
    };

    // `mode` is applied to the temporary file before anything is written,
    // so a private file is never readable by others, whatever the umask.
    // `error` says why when the outcome is not Written.
    static Outcome write(
        const std::filesystem::path& path, const std::string& text, mode_t mode, Existing existing, std::string& error);
    // Replaces any existing file.
    static bool write(const std::filesystem::path& path, const std::string& text, mode_t mode, std::string& error)
    {
        return write(path, text, mode, Existing::Replace, error) == Outcome::Written;
    }
};
