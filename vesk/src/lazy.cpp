#include "lazy.hpp"

namespace vesk {

Metrics metrics_init() {
  Metrics m;
  m.histograms.reserve(Metrics::kHistograms);
  for (std::size_t i = 0; i < Metrics::kHistograms; ++i) m.histograms.emplace_back();
  return m;
}

namespace {
// Constant-initialised, so no static-initialisation order can reach them half-built.
constinit Lazy<Metrics> metrics_global(&metrics_init);
}  // namespace

}  // namespace vesk

// GlobalAccessLock is neither copyable nor movable, so its lazy holds it through a pointer built
// in place.
namespace vesk {
namespace {
GlobalAccessLock* make_access_lock() { return new GlobalAccessLock; }
constinit Lazy<GlobalAccessLock*> access_lock_global(&make_access_lock);
}  // namespace

Metrics& global_metrics() { return metrics_global.force(); }
GlobalAccessLock& global_access_lock() { return *access_lock_global.force(); }
bool global_metrics_created() { return metrics_global.is_created(); }
bool global_access_lock_created() { return access_lock_global.is_created(); }

AccessReadGuard::AccessReadGuard(GlobalAccessLock& lock) : lock_(lock) {
  std::uint64_t previous = lock_.counter.fetch_add(1, std::memory_order_acquire);
  counted_ = previous < (std::uint64_t{1} << 31);
  if (!counted_) {
    lock_.counter.fetch_sub(1, std::memory_order_release);
    lock_.rw.lock_shared();
  }
}

AccessReadGuard::~AccessReadGuard() {
  if (counted_) {
    lock_.counter.fetch_sub(1, std::memory_order_release);
  } else {
    lock_.rw.unlock_shared();
  }
}

AccessReadGuard access_lock_read() { return AccessReadGuard(global_access_lock()); }

}  // namespace vesk
