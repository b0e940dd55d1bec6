#pragma once

#include <cstdint>

// How one direction of a simulated link treats datagrams. Every draw comes
// from the network's seeded stream, so a seed decides exactly which datagrams
// are lost, doubled or held back.
struct THSimLinkConditions
{
    // One-way delay every datagram gets.
    std::int64_t delayMillis = 10;
    // Extra delay drawn uniformly from [0, jitterMillis] per copy; with jitter
    // above the sending interval datagrams overtake one another naturally.
    std::int64_t jitterMillis = 0;
    // Probability that a datagram is lost.
    double loss = 0.0;
    // Probability that a datagram that was not lost arrives twice (the copy
    // draws its own jitter).
    double duplicate = 0.0;
    // Probability that a copy is held back by `reorderDelayMillis`, so that
    // datagrams sent after it arrive first.
    double reorder = 0.0;
    std::int64_t reorderDelayMillis = 50;
};
