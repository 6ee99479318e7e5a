// The store's I/O thread pool and the one-shot result slots through which its jobs (and other
// hand-offs between the store's threads) deliver their outcome.
//
// One pool serves every store of the process. It comes up at the first submission with seven
// permanent workers named "vesk-io-0" to "vesk-io-6", grows by temporary workers (up to 16
// threads in all) while the queue backs up, and is never torn down. Jobs run in the order they
// were queued; with several workers they may finish in any order.
//
// Thread safety: every function here may be called from any thread. A `PendingResult` and a
// `PendingResultFiller` each belong to one thread at a time; the pair they share is internally
// locked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <string>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "vesk/result.hpp"

namespace vesk {

template <class T>
struct PendingState {
  std::mutex mu;
  std::condition_variable cv;
  bool filled = false;
  std::optional<T> item;
};

template <class T>
class PendingResultFiller;

// The receiving half of a one-shot slot. Releasing it without waiting only gives up its share;
// a later fill still happens and its value is destroyed with the slot.
template <class T>
class PendingResult {
 public:
  PendingResult(PendingResult&&) noexcept = default;
  PendingResult& operator=(PendingResult&&) noexcept = default;
  PendingResult(const PendingResult&) = delete;
  PendingResult& operator=(const PendingResult&) = delete;

  // Blocks until the slot is complete; the value, or none when the filler was released unfilled.
  std::optional<T> wait() && {
    auto state = std::move(state_);
    std::unique_lock lk(state->mu);
    state->cv.wait(lk, [&] { return state->filled; });
    std::optional<T> out = std::move(state->item);
    state->item.reset();
    return out;
  }

  // Whether the slot is complete (for tests and polling callers).
  bool is_complete() const {
    std::lock_guard lk(state_->mu);
    return state_->filled;
  }

 private:
  template <class U>
  friend std::pair<PendingResultFiller<U>, PendingResult<U>> pending_result_pair();
  explicit PendingResult(std::shared_ptr<PendingState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<PendingState<T>> state_;
};

// The filling half. Releasing it unfilled (also while an exception unwinds through its holder)
// completes the slot without a value.
template <class T>
class PendingResultFiller {
 public:
  PendingResultFiller(PendingResultFiller&&) noexcept = default;
  PendingResultFiller& operator=(PendingResultFiller&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  PendingResultFiller(const PendingResultFiller&) = delete;
  PendingResultFiller& operator=(const PendingResultFiller&) = delete;
  ~PendingResultFiller() { abandon(); }

  void fill(T value) && {
    auto state = std::move(state_);
    {
      std::lock_guard lk(state->mu);
      state->filled = true;
      state->item.emplace(std::move(value));
    }
    state->cv.notify_all();
  }

 private:
  template <class U>
  friend std::pair<PendingResultFiller<U>, PendingResult<U>> pending_result_pair();
  explicit PendingResultFiller(std::shared_ptr<PendingState<T>> s) : state_(std::move(s)) {}

  void abandon() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    {
      std::lock_guard lk(state->mu);
      if (state->filled) return;
      state->filled = true;
    }
    state->cv.notify_all();
  }

  std::shared_ptr<PendingState<T>> state_;
};

template <class T>
std::pair<PendingResultFiller<T>, PendingResult<T>> pending_result_pair() {
  auto state = std::make_shared<PendingState<T>>();
  return {PendingResultFiller<T>(state), PendingResult<T>(state)};
}

template <class T>
void pending_result_fill(PendingResultFiller<T> filler, T value) {
  std::move(filler).fill(std::move(value));
}
template <class T>
std::optional<T> pending_result_wait(PendingResult<T> result) {
  return std::move(result).wait();
}

// The value of a job that only signals completion.
struct Unit {};

// A queued job: the caller's work bound together with the filler of its result. Move-only, so
// the work may own move-only state.
class Job {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
  Job(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) noexcept = default;
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : f(std::move(f)) {}
    explicit Impl(const F& f) : f(f) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Queues one job on the pool, starting a temporary worker first when the queue has backed up. A
// job that throws is logged and dropped (its result slot, if any, is completed without a value);
// its worker goes on with the next job.
// Returns `ReportableBug` when such a start is refused because a worker died abnormally; the job
// is queued all the same and still runs, but its result is then lost.
Result<void> threadpool_submit(Job job);

template <class T>
struct IsResult : std::false_type {};
template <class U>
struct IsResult<Result<U>> : std::true_type {};

// Queues `work` (a callable returning T) and returns the slot that will receive its value. When
// the work throws, a Result-valued slot receives a `ReportableBug` with the exception's text;
// any other slot is completed without a value. The worker lives on either way.
template <class F>
auto threadpool_spawn(F&& work) -> Result<PendingResult<std::invoke_result_t<F>>> {
  using T = std::invoke_result_t<F>;
  auto [filler, result] = pending_result_pair<T>();
  auto queued = threadpool_submit([w = std::forward<F>(work), f = std::move(filler)]() mutable {
    if constexpr (IsResult<T>::value) {
      std::optional<T> out;
      try {
        out.emplace(w());
      } catch (const std::exception& e) {
        out.emplace(Error::reportable_bug(std::string("an I/O job failed: ") + e.what()));
      } catch (...) {
        out.emplace(Error::reportable_bug("an I/O job failed"));
      }
      std::move(f).fill(std::move(*out));
    } else {
      std::move(f).fill(w());
    }
  });
  if (!queued) return std::move(queued).error();
  return std::move(result);
}

// Whether the calling thread is one of the pool's workers: code that would block until some
// job has ended must not do so there, since that job may be queued behind the caller.
bool threadpool_on_worker();

// Counters of the pool, for tests.
struct ThreadpoolStats {
  std::uint64_t total_threads = 0;
  std::uint64_t spawn_counter = 0;
  std::uint64_t idle_balance = 0;
  bool pool_broken = false;
};
ThreadpoolStats threadpool_stats();

inline constexpr std::uint64_t DESIRED_IDLE_THREADS = 7;
inline constexpr std::uint64_t MAX_IO_THREADS = 16;

}  // namespace vesk
