// The metrics record: created once per process, at the first store start. Nothing records into
// it or prints it yet; instrumented operations only make sure it exists.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace vesk {

// 2^16 zeroed 64-bit buckets. They come from calloc, which takes a block this large straight
// from fresh zero pages of the system: the forty-one histograms of the metrics record cost
// address space, not 21 MiB of resident memory, for as long as nothing records into them.
class Buckets {
 public:
  explicit Buckets(std::size_t n)
      : n_(n), data_(static_cast<std::uint64_t*>(std::calloc(n, sizeof(std::uint64_t)))) {
    if (data_ == nullptr) throw std::bad_alloc();
  }
  Buckets(Buckets&& other) noexcept : n_(std::exchange(other.n_, 0)), data_(std::exchange(other.data_, nullptr)) {}
  Buckets& operator=(Buckets&&) = delete;
  Buckets(const Buckets&) = delete;
  Buckets& operator=(const Buckets&) = delete;
  ~Buckets() { std::free(data_); }

  std::size_t size() const { return n_; }
  std::uint64_t& operator[](std::size_t i) { return data_[i]; }
  std::uint64_t operator[](std::size_t i) const { return data_[i]; }
  const std::uint64_t* begin() const { return data_; }
  const std::uint64_t* end() const { return data_ + n_; }

 private:
  std::size_t n_;
  std::uint64_t* data_;
};

struct Histogram {
  static constexpr std::size_t kBuckets = 1 << 16;
  Buckets buckets{kBuckets};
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
