#pragma once

#include "runtime/THBytes.h"

#include <memory>

// SHA-256, one-shot or incremental.
class SHA256
{
public:
    static constexpr std::size_t digestLength = 32;

    static THBytes hash(THByteView data);
    // Hash of the concatenation a || b (|| c), without building it.
    static THBytes hash(THByteView a, THByteView b);
    static THBytes hash(THByteView a, THByteView b, THByteView c);

    SHA256();
    ~SHA256();
    void update(THByteView data);
    THBytes final();

private:
    struct State;
    std::unique_ptr<State> m_state;
};
