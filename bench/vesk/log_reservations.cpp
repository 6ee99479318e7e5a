// The log layer on its own: how many reservations (claim, write the message, complete) the IO
// buffers take per second from a number of threads, with no page cache or tree above them.
#include "log_reservations.hpp"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "config.hpp"
#include "lib.hpp"
#include "pagecache/iobuf.hpp"
#include "pagecache/log.hpp"
#include "pagecache/reservation.hpp"
#include "stores.hpp"

namespace vbench {

double reservations_per_second(const std::string& dir, unsigned threads, std::uint64_t total,
                               std::size_t item_bytes) {
  vesk::Config c = vesk::config_new();
  c.set_path(dir);
  c.edit().flush_every_ms = std::nullopt;
  auto running = vesk::config_open_files(c);
  if (!running) die("vesk open files: " + running.error().to_string());
  auto log = vesk::log_start(*running, vesk::Snapshot{});
  if (!log) die("vesk log start: " + log.error().to_string());

  const std::vector<std::uint8_t> payload(item_bytes, 0x5a);
  vesk::LogItem item{payload.size(), &payload,
                     [](const void* p, vesk::Dest& out) {
                       const auto& b = *static_cast<const std::vector<std::uint8_t>*>(p);
                       std::memcpy(out.data(), b.data(), b.size());
                       out = out.subspan(b.size());
                     },
                     [](const void*) { return std::string("payload"); }};

  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  const std::uint64_t each = total / threads;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      // Page ids above the system pages; each thread logs under its own.
      const vesk::PageId pid = 2 + t;
      for (std::uint64_t i = 0; i < each; ++i) {
        auto guard = vesk::pin();
        auto r = vesk::reserve_item(*log, vesk::LogKind::Link, pid, item);
        if (!r) die("vesk reserve: " + r.error().to_string());
        auto done = vesk::reservation_complete(std::move(r).value());
        if (!done) die("vesk complete: " + done.error().to_string());
      }
    });
  }
  auto t0 = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& w : workers) w.join();
  auto flushed = vesk::iobufs_flush(log->iobufs());
  if (!flushed) die("vesk flush: " + flushed.error().to_string());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(each * threads) / secs;
}

}  // namespace vbench
