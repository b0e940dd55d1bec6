/*
 * Serves a regular file in pieces from one open handle, which the object owns and closes, within
 * the size taken at opening.
 */
#include "ZLChatAttachmentSource.h"

#include <algorithm>

std::shared_ptr<ZLChatAttachmentSource> ZLChatAttachmentSource::open(const std::filesystem::path& path)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return nullptr;
    }
    auto size = std::filesystem::file_size(path, error);
    if (error) {
        return nullptr;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        return nullptr;
    }
    return std::shared_ptr<ZLChatAttachmentSource>(new ZLChatAttachmentSource(file, static_cast<std::size_t>(size)));
}

ZLChatAttachmentSource::ZLChatAttachmentSource(std::FILE* file, std::size_t size)
    : m_file(file)
    , m_size(size)
{
}

ZLChatAttachmentSource::~ZLChatAttachmentSource()
{
    std::fclose(m_file);
}

std::optional<THBytes> ZLChatAttachmentSource::read(std::size_t offset, std::size_t maxBytes)
{
    // An offset equal to the size is valid and gives empty bytes; past it there is nothing. The
    // check also keeps the subtraction below from wrapping: with size 1000 and offset 900, a
    // request for 256 bytes gets 100.
    if (offset > m_size) {
        return std::nullopt;
    }
    std::size_t length = std::min(maxBytes, m_size - offset);
    THBytes bytes(length);
    if (length == 0) {
        return bytes;
    }
    // Each read seeks first, so pieces may be asked for in any order. A file that has shrunk since
    // opening fails here instead of giving a short piece.
    if (std::fseek(m_file, static_cast<long>(offset), SEEK_SET) != 0
        || std::fread(bytes.data(), 1, length, m_file) != length) {
        return std::nullopt;
    }
    return bytes;
}
