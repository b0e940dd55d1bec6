#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Files that hold secrets (identity keys, exported profiles). They are
// written with mode 0600 through a temporary file in the same folder, so a
// crash never leaves half a file behind and no one else can ever read one.
class ZNPrivateFile
{
public:
    // Writes `text` to `path`. Without `force` an existing file is left
    // alone and the write fails; with it the file is replaced atomically.
    static bool write(const std::string& path, const std::string& text, bool force, std::string& error);

    // The content of a regular file of at most `maxBytes`. `warning` (when
    // given) is set when others may read the file.
    static std::optional<std::string> read(
        const std::string& path, std::size_t maxBytes, std::string& error, std::string* warning = nullptr);
};
