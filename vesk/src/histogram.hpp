// The metrics record: created once per process, at the first store start. Nothing records into
// it or prints it yet; instrumented operations only make sure it exists.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesk {

// Hands out memory that is already zero (calloc) and leaves a value-initialised element as it
// is: the 41 histograms take 21 MiB, which would otherwise be written once at every process's
// first store start, before anything records into them.
template <class T>
struct ZeroedAllocator {
  using value_type = T;
  ZeroedAllocator() = default;
  template <class U>
  ZeroedAllocator(const ZeroedAllocator<U>&) {}
  T* allocate(std::size_t n) {
    void* p = std::calloc(n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { std::free(p); }
  template <class U>
  void construct(U*) noexcept {
    static_assert(std::is_trivially_default_constructible_v<U>);
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
  friend bool operator==(const ZeroedAllocator&, const ZeroedAllocator&) { return true; }
};

struct Histogram {
  static constexpr std::size_t kBuckets = 1 << 16;
  std::vector<std::uint64_t, ZeroedAllocator<std::uint64_t>> buckets =
      std::vector<std::uint64_t, ZeroedAllocator<std::uint64_t>>(kBuckets);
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
