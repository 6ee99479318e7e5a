// Reservation throughput of the store's log layer alone (no page cache, no tree).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vbench {

// Opens a fresh log in `dir`, runs `total` reservations of `item_bytes` each, spread over
// `threads` threads (each reserves, writes its payload and completes), flushes what is left,
// and returns reservations per second over the whole run, the final flush included.
double reservations_per_second(const std::string& dir, unsigned threads, std::uint64_t total,
                               std::size_t item_bytes);

}  // namespace vbench
