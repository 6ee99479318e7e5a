// Task runtime over standalone Asio: a multi-thread executor, detached spawn, block_on, one-shot
// sleeps and an async mutex with one permit that hands itself on in FIFO order.
//
// Tasks are C++20 coroutines (`Task<T>` = asio::awaitable<T>). A task must not let an exception
// escape: errors are values. An exception that escapes a detached task is a bug and stops the
// process with a message on standard error; one that escapes a task given to `block_on` is
// rethrown to the blocked caller.
//
// Beware coroutine lambdas: `rt.spawn([&x]() -> Task<void> {...}())` keeps a pointer to the
// lambda object, which dies at the end of the statement. Pass what the task needs as
// parameters of the coroutine (they are copied into its frame), or keep the lambda alive.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace brantover::async {

template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

namespace detail {
// Completion of a detached task: an escaped exception is a programming error.
void on_detached_done(std::exception_ptr error) noexcept;

// Runs `task` and hands its outcome to `promise` (which the blocked caller owns and outlives
// this: nothing touches it after the outcome is set).
template <class T>
Task<void> run_into(Task<T> task, std::promise<T>* promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(task));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}
}  // namespace detail

// A pool of worker threads running one event loop. Several runtimes may live in one process
// (the application's and the window shell's); tasks of one may await objects of the other
// (a Mutex, a timer they made themselves).
//
// Thread safety: every member is safe to call from any thread, including the runtime's own
// workers, except `block_on` (see there) and the destructor.
class Runtime {
 public:
  // Starts `threads` workers; 0 means one per hardware thread (at least 2).
  explicit Runtime(unsigned threads = 0);
  // Stops the event loop and joins the workers. Tasks still suspended are destroyed without
  // being resumed. Must not run on one of this runtime's own workers.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() noexcept { return context_.get_executor(); }
  unsigned threads() const noexcept { return static_cast<unsigned>(workers_.size()); }

  // Starts `task` on this runtime and returns at once; nobody waits for it.
  void spawn(Task<void> task) { asio::co_spawn(executor(), std::move(task), detail::on_detached_done); }

  // Runs `task` on this runtime and blocks the calling thread until it has finished; returns its
  // value. REQUIRES: the caller is not one of this runtime's workers (it would hold up a worker
  // the task may need; with one worker it would never finish).
  template <class T>
  T block_on(Task<T> task) {
    std::promise<T> promise;
    auto outcome = promise.get_future();
    asio::co_spawn(executor(), detail::run_into(std::move(task), &promise), detail::on_detached_done);
    return outcome.get();
  }

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

// Starts `task` on `executor` without waiting for it (the runtime of the calling task is
// `co_await asio::this_coro::executor`).
inline void spawn(const Executor& executor, Task<void> task) {
  asio::co_spawn(executor, std::move(task), detail::on_detached_done);
}

// Suspends the calling task for `duration` (a fresh one-shot timer on the task's own executor).
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

class Mutex;

// Holds the one permit of a Mutex until destroyed (or `unlock`ed). Movable, not copyable.
class [[nodiscard]] MutexGuard {
 public:
  MutexGuard() noexcept = default;
  MutexGuard(MutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }

  // Gives the permit back early; a no-op when it holds none.
  void unlock() noexcept;
  bool owns_lock() const noexcept { return mutex_ != nullptr; }

 private:
  friend class Mutex;
  explicit MutexGuard(Mutex* mutex) noexcept : mutex_(mutex) {}
  Mutex* mutex_ = nullptr;
};

// An async mutex with one permit. `lock` suspends the calling task (never its worker thread)
// until the permit is free; waiters get the permit strictly in the order in which they asked
// for it, whichever runtime they run on: on unlock the permit passes straight to the first
// waiter, which is then resumed on its own executor.
//
// Thread safety: safe for concurrent use by tasks on any runtimes and by plain threads.
// REQUIRES: no guard outlives its Mutex; a Mutex is not destroyed while tasks wait on it.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex();

  // Awaits the permit. Resumes on the calling task's executor.
  Task<MutexGuard> lock();
  // Takes the permit when it is free and nobody waits; never suspends.
  std::optional<MutexGuard> try_lock();
  // How many tasks are queued for the permit (for tests and diagnostics; stale at once).
  std::size_t waiting() const;

 private:
  friend class MutexGuard;

  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;  // posts the waiting task's continuation to its executor
  };
  template <class Handler>
  struct HandlerWaiter final : Waiter {
    explicit HandlerWaiter(Handler&& h) : handler(std::move(h)) {}
    void resume() override { asio::post(std::move(handler)); }
    Handler handler;
  };

  void enqueue(std::unique_ptr<Waiter> waiter);
  void release() noexcept;

  mutable std::mutex state_mutex_;
  bool locked_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

inline Task<MutexGuard> Mutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        enqueue(std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler)));
      },
      asio::use_awaitable);
  // The permit was handed to us by the releasing holder.
  co_return MutexGuard(this);
}

// An auto-reset wake-up signal between any thread and one waiting task: `notify` (from any
// thread, also from a callback of another library's thread) wakes the task suspended in `wait`,
// or, when none waits, lets the next `wait` return at once. Several notifies before a wait count
// as one. Meant for awaiting queues that offer a "something arrived" callback: wait, then drain
// the queue without waiting, and wait again.
//
// Thread safety: `notify` is safe from any thread; at most one task waits at a time.
// REQUIRES: the Signal outlives the waiting task and every notifier (hold it by shared_ptr when
// a callback may run late).
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void notify();
  // Resumes on the calling task's executor.
  Task<void> wait();

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct HandlerWaiter final : Waiter {
    explicit HandlerWaiter(Handler&& h) : handler(std::move(h)) {}
    void resume() override { asio::post(std::move(handler)); }
    Handler handler;
  };
  void arm(std::unique_ptr<Waiter> waiter);

  std::mutex state_mutex_;
  bool pending_ = false;
  std::unique_ptr<Waiter> waiter_;
};

inline Task<void> Signal::wait() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) { arm(std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler))); },
      asio::use_awaitable);
}

}  // namespace brantover::async
