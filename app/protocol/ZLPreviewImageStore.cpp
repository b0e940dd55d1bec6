/*
 * Keeps pictures in a queue in ascending number order, adding at the back and evicting from the
 * front. Lookup scans for the number and returns a copy. The number goes out in a URL and is
 * parsed back from its path.
 */
#include "ZLPreviewImageStore.h"

#include <charconv>

std::uint64_t ZLPreviewImageStore::add(THBytes image)
{
    m_totalBytes += image.size();
    m_images.push_back(Entry { ++m_lastNumber, std::move(image) });
    // The picture just added stays even if it alone exceeds the byte cap.
    while (m_images.size() > 1 && (m_images.size() > kMaxImages || m_totalBytes > kMaxTotalBytes)) {
        m_totalBytes -= m_images.front().bytes.size();
        m_images.pop_front();
    }
    return m_lastNumber;
}

std::optional<THBytes> ZLPreviewImageStore::image(std::uint64_t number) const
{
    for (const auto& entry : m_images) {
        if (entry.number == number) {
            return entry.bytes;
        }
    }
    return std::nullopt;
}

std::string ZLPreviewImageStore::urlFor(std::string_view ownDevice, std::uint64_t number)
{
    return "thtp://" + std::string(ownDevice) + std::string(kPathPrefix) + std::to_string(number);
}

std::optional<std::uint64_t> ZLPreviewImageStore::numberFromPath(std::string_view path)
{
    if (!isPreviewPath(path)) {
        return std::nullopt;
    }
    auto digits = path.substr(kPathPrefix.size());
    // Nineteen digits always fit in 64 bits; refusing a leading 0 rules out 0 itself and second
    // spellings such as "07".
    if (digits.empty() || digits.size() > 19 || digits.front() == '0') {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // For "12x" parsing stops at the x without an error, so only the end check refuses it.
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return number;
}
