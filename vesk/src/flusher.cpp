#include "flusher.hpp"

#include <pthread.h>

#include <chrono>

#include "lazy.hpp"
#include "lib.hpp"

namespace vesk {

namespace {

const std::shared_ptr<spdlog::logger>& flusher_log() {
  // Never released: the flusher may still log while the process exits.
  static const auto* log = new std::shared_ptr<spdlog::logger>(log_target("vesk::flusher"));
  return *log;
}

using Clock = std::chrono::steady_clock;

}  // namespace

Flusher::Flusher(std::string name, std::shared_ptr<FlushTarget> target, std::uint64_t flush_every_ms)
    : shared_(std::make_shared<Shared>()), panicked_(std::make_shared<bool>(false)) {
  try {
    thread_.emplace(&Flusher::thread_main, std::move(name), shared_, std::move(target),
                    flush_every_ms, panicked_);
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn flusher thread: ") + e.what());
  }
}

std::unique_ptr<Flusher> flusher_start(std::string name, std::shared_ptr<FlushTarget> target,
                                       std::uint64_t flush_every_ms) {
  return std::make_unique<Flusher>(std::move(name), std::move(target), flush_every_ms);
}

FlusherState Flusher::state() const {
  std::lock_guard lk(shared_->mu);
  return shared_->state;
}

void Flusher::thread_main(std::string name, std::shared_ptr<Shared> shared,
                          std::shared_ptr<FlushTarget> target, std::uint64_t flush_every_ms,
                          std::shared_ptr<bool> panicked) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  try {
    flusher_loop(*shared, *target, flush_every_ms);
  } catch (...) {
    *panicked = true;
  }
  // The page cache reference goes before the thread reports its end.
  target.reset();
  {
    std::lock_guard lk(shared->mu);
    shared->thread_ended = true;
  }
  shared->wakeup.notify_all();
}

void Flusher::flusher_loop(Shared& shared, FlushTarget& target, std::uint64_t ms) {
  const std::chrono::nanoseconds interval =
      std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1000000);
  // Half the interval, exact to the nanosecond.
  const std::chrono::nanoseconds budget = interval / 2;
  std::unique_lock lk(shared.mu);
  bool wrote_data = false;
  auto stop = [&] {
    shared.state = FlusherState::Stopped;
    lk.unlock();
    shared.wakeup.notify_all();
  };
  while (wrote_data || shared.state == FlusherState::Running) {
    const auto before = Clock::now();
    std::uint64_t rolled = 0;
    {
      auto access = access_lock_read();
      auto r = target.roll_iobuf();
      if (!r) {
        // A log that cannot move on to its next buffer takes no more writes; every caller must
        // learn it, not only this thread's log.
        flusher_log()->error("failed to flush from periodic flush thread: {}",
                             r.error().to_string());
        target.park_error(std::move(r).error());
        stop();
        return;
      }
      rolled = *r;
    }
    wrote_data = rolled != 0;
    if (shared.state != FlusherState::Running) {
      if (rolled == 0) break;
      continue;
    }
    for (;;) {
      auto cleaned = target.clean_step();
      if (!cleaned) {
        // Cleaning only reclaims space; one failed step must not end the periodic writes. It is
        // tried again at the next tick.
        flusher_log()->error("failed to clean file from periodic flush thread: {}",
                             cleaned.error().to_string());
        break;
      }
      if (!*cleaned || shared.state != FlusherState::Running || Clock::now() - before >= budget)
        break;
    }
    if (auto s = target.sync_file(); !s) {
      std::string why = s.error().is<Error::Io>() ? s.error().as<Error::Io>().error.to_string()
                                                  : s.error().to_string();
      flusher_log()->error("failed to fsync from periodic flush thread: {}", why);
    }
    const auto elapsed = Clock::now() - before;
    const std::chrono::nanoseconds sleep =
        interval >= elapsed ? std::chrono::duration_cast<std::chrono::nanoseconds>(interval - elapsed)
                            : std::chrono::nanoseconds(std::chrono::milliseconds(1));
    if (shared.state == FlusherState::Running) {
      const auto now = Clock::now();
      if (sleep > Clock::time_point::max() - now) {
        shared.wakeup.wait(lk);
      } else {
        shared.wakeup.wait_until(lk, now + std::chrono::duration_cast<Clock::duration>(sleep));
      }
    }
  }
  stop();
}

Flusher::~Flusher() {
  std::unique_lock lk(shared_->mu);
  if (shared_->state == FlusherState::Running) {
    shared_->state = FlusherState::Stopping;
    shared_->wakeup.notify_all();
  }
  // A thread that ended by an exception never reports Stopped; its end is enough.
  while (shared_->state != FlusherState::Stopped && !shared_->thread_ended)
    shared_->wakeup.wait_for(lk, std::chrono::milliseconds(100));
  std::lock_guard tlk(thread_mu_);
  if (thread_) {
    // The thread takes the state mutex once more on its way out, so it is given up first.
    lk.unlock();
    thread_->join();
    thread_.reset();
    if (*panicked_) flusher_log()->error("error joining Periodic thread: Any {{ .. }}");
  }
}

}  // namespace vesk
