// Shared byte blocks: one allocation holding a 64-bit atomic reference count and then the bytes.
// The block does not store its length; every handle carries it. There is no weak count.
#pragma once

#include <cstdint>
#include <span>

namespace vesk {

inline constexpr std::uint64_t kArcHeader = 8;

// A new block with count 1 holding a copy of the bytes; the allocation is 8 + length rounded up
// to a multiple of 8.
std::uint8_t* arc_from_slice(std::span<const std::uint8_t> bytes);
void arc_retain(std::uint8_t* block) noexcept;
// The release that takes the count from 1 to 0 frees the block.
void arc_release(std::uint8_t* block) noexcept;
// The current count (for tests).
std::uint64_t arc_count(const std::uint8_t* block);

}  // namespace vesk
