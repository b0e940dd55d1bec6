#pragma once

#include "runtime/THBytes.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

// Pictures of link previews, fetched from the web by this device and shown
// to the chat view as "thtp://<own device>/preview/<n>". The view never
// loads a previewed site itself (that would tell the site who reads the
// chat); only this device answers these URLs, from memory, and only for
// itself. The oldest pictures go when the store is full.
class ZLPreviewImageStore
{
public:
    static constexpr std::size_t kMaxImages = 64;
    static constexpr std::size_t kMaxTotalBytes = 16 * 1024 * 1024;
    static constexpr std::string_view kPathPrefix = "/preview/";

    // The number of the stored picture (never 0).
    std::uint64_t add(THBytes image);
    std::optional<THBytes> image(std::uint64_t number) const;

    // "thtp://<device>/preview/<n>".
    static std::string urlFor(std::string_view ownDevice, std::uint64_t number);
    // The picture number of a "/preview/<n>" path, or nothing.
    static std::optional<std::uint64_t> numberFromPath(std::string_view path);
    static bool isPreviewPath(std::string_view path) { return path.substr(0, kPathPrefix.size()) == kPathPrefix; }

    std::size_t size() const { return m_images.size(); }

private:
    struct Entry
    {
        std::uint64_t number;
        THBytes bytes;
    };

    std::deque<Entry> m_images;
    std::size_t m_totalBytes = 0;
    std::uint64_t m_lastNumber = 0;
};
