// The metrics record: created once per process, at the first store start. Nothing records into
// it or prints it yet; instrumented operations only make sure it exists.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace vesk {

struct Histogram {
  static constexpr std::size_t kBuckets = 1 << 16;
  std::vector<std::uint64_t> buckets = std::vector<std::uint64_t>(kBuckets, 0);
  std::uint64_t sum = 0;
  std::uint64_t count = 0;
};

// Each counter alone on its own cache line, so counters bumped by different threads never share
// one.
struct alignas(128) PaddedCounter {
  std::atomic<std::uint64_t> value{0};
};

struct alignas(128) Metrics {
  static constexpr std::size_t kCounters = 9;
  static constexpr std::size_t kHistograms = 41;

  std::array<PaddedCounter, kCounters> counters;
  std::vector<Histogram> histograms;

  Metrics() = default;
  Metrics(Metrics&& other) noexcept : histograms(std::move(other.histograms)) {
    for (std::size_t i = 0; i < kCounters; ++i) counters[i].value.store(other.counters[i].value.load());
  }
};

Metrics metrics_init();

}  // namespace vesk
