#pragma once

// Cuts a fuzzer's input into the operations of a stateful harness: single
// bytes, length-prefixed chunks and JSON objects. Reading past the end yields
// zeros and empty chunks, so every input is a valid script.

#include "runtime/THBytes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

class FuzzInputReader
{
public:
    FuzzInputReader(const std::uint8_t* data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }

    bool done() const { return m_pos >= m_size; }
    std::uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }

    // A 2-byte big-endian length and that many bytes (fewer at the end).
    THBytes chunk()
    {
        // Two statements: the order of the reads must not be left to the
        // compiler, or corpora would replay differently under clang and GCC.
        std::size_t length = static_cast<std::size_t>(byte()) << 8;
        length |= byte();
        length = std::min(length, m_size - std::min(m_pos, m_size));
        THBytes out(m_data + m_pos, m_data + m_pos + length);
        m_pos += length;
        return out;
    }

    // A chunk of JSON text, when it holds an object.
    std::optional<nlohmann::json> object()
    {
        THBytes text = chunk();
        auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
        if (json.is_discarded() || !json.is_object()) {
            return std::nullopt;
        }
        return json;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};
