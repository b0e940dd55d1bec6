#pragma once

#include "protocol/ZLBodySource.h"

#include <cstdio>
#include <filesystem>
#include <memory>

// An attachment file served in pieces, so a large one is never whole in
// memory. The file is opened once; its size is taken then.
class ZLChatAttachmentSource : public ZLBodySource
{
public:
    // Nothing when the path is not a readable regular file.
    static std::shared_ptr<ZLChatAttachmentSource> open(const std::filesystem::path& path);
    ~ZLChatAttachmentSource() override;

    ZLChatAttachmentSource(const ZLChatAttachmentSource&) = delete;
    ZLChatAttachmentSource& operator=(const ZLChatAttachmentSource&) = delete;

    std::size_t size() const override { return m_size; }
    std::optional<THBytes> read(std::size_t offset, std::size_t maxBytes) override;

private:
    ZLChatAttachmentSource(std::FILE* file, std::size_t size);

    std::FILE* m_file;
    std::size_t m_size;
};
