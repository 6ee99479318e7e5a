/*
 * Runs queued jobs on a process-wide set of detached worker threads fed by one mutex-guarded
 * queue. The first use of that queue creates it and starts the permanent workers; a submission
 * pushes its job, wakes one waiter and then decides from the queue length and the counters whether
 * to start a temporary worker. Workers alternate between a timed wait and draining the queue. The
 * counters and flags are atomics read without the queue's lock, so a decision may rest on values
 * that have just changed.
 */
#include "threadpool.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "lazy.hpp"
#include "lib.hpp"

namespace vesk {

namespace {

struct JobQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
};

std::atomic<std::uint64_t> idle_balance{0};
std::atomic<std::uint64_t> total_threads{0};
std::atomic<std::uint64_t> spawn_counter{0};
std::atomic<bool> spawn_in_flight{false};
// Set when a worker ends abnormally and not cleared again: later starts are refused, while the
// surviving workers keep serving the queue.
std::atomic<bool> pool_broken{false};
std::atomic<bool> growth_failure_logged{false};
thread_local bool on_worker = false;

const std::shared_ptr<spdlog::logger>& pool_log() {
  // Never released: I/O threads may still log while the process exits.
  static const auto* log = new std::shared_ptr<spdlog::logger>(log_target("vesk::threadpool"));
  return *log;
}

JobQueue* threadpool_init();
constinit Lazy<JobQueue*> queue_global(&threadpool_init);
JobQueue& threadpool_queue() { return *queue_global.force(); }

std::size_t queue_push(Job job) {
  JobQueue& q = threadpool_queue();
  std::size_t len;
  {
    std::lock_guard lk(q.mu);
    q.jobs.push_back(std::move(job));
    len = q.jobs.size();
  }
  // One job needs one worker; waking them all for each of the open's header reads cost more than
  // the reads.
  q.cv.notify_one();
  return len;
}

std::optional<Job> queue_receive_timeout(JobQueue& q) {
  std::unique_lock lk(q.mu);
  // One deadline covers the whole call: a worker that wakes and finds the job already taken waits
  // only for the rest of the second.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (q.jobs.empty()) {
    idle_balance.fetch_add(1);
    auto status = q.cv.wait_until(lk, deadline);
    idle_balance.fetch_sub(1);
    if (status == std::cv_status::timeout) break;
  }
  // A push can coincide with the timeout, so the queue itself decides here, not the wait status.
  if (q.jobs.empty()) return std::nullopt;
  Job job = std::move(q.jobs.front());
  q.jobs.pop_front();
  return job;
}

std::optional<Job> queue_try_receive(JobQueue& q) {
  std::lock_guard lk(q.mu);
  if (q.jobs.empty()) return std::nullopt;
  Job job = std::move(q.jobs.front());
  q.jobs.pop_front();
  return job;
}

void run_job(Job job, std::uint32_t& performed) {
  idle_balance.fetch_sub(1);
  // A failing job is one caller's failure, not the pool's: the job (and with it an unfilled
  // result slot, which its waiter then sees as abandoned) goes, and the worker stays.
  try {
    // Owned inside the try block, so the job and whatever it captured are destroyed before a
    // handler logs the failure.
    Job owned = std::move(job);
    owned();
  } catch (const std::exception& e) {
    pool_log()->error("an I/O job failed: {}", e.what());
  } catch (...) {
    pool_log()->error("an I/O job failed with an unknown exception");
  }
  idle_balance.fetch_add(1);
  ++performed;
}

void io_worker_loop(JobQueue& q, bool permanent) {
  std::uint32_t performed = 0;
  std::uint32_t overshoots = 0;
  for (;;) {
    if (auto job = queue_receive_timeout(q)) run_job(std::move(*job), performed);
    while (auto job = queue_try_receive(q)) run_job(std::move(*job), performed);
    if (idle_balance.load() >= DESIRED_IDLE_THREADS + 1) {
      ++overshoots;
    } else {
      overshoots = 0;
    }
    // A temporary worker leaves only after at least five jobs and three overshooting passes in a
    // row; one pass below the threshold starts that count again.
    if (!permanent && performed >= 5 && overshoots >= 3) return;
  }
}

void io_thread_body(JobQueue& q, bool permanent) {
  // This thread is running now, so the next submitter may start another.
  spawn_in_flight.store(false);
  on_worker = true;
  std::string outcome;
  bool panicked = false;
  try {
    io_worker_loop(q, permanent);
    outcome = "Ok(())";
  } catch (const std::exception& e) {
    panicked = true;
    outcome = std::string("Err(") + debug_quote(e.what()) + ")";
  } catch (...) {
    panicked = true;
    outcome = "Err(Any { .. })";
  }
  total_threads.fetch_sub(1);
  // The loop has no normal exit for a permanent worker, and exceptions from jobs end in run_job,
  // so arriving here this way means the worker itself failed.
  if (panicked || permanent) {
    pool_log()->error(
        "IO thread unexpectedly terminated.\nplease report this error at the store's issue "
        "tracker: {}",
        outcome);
    pool_broken.store(true);
  }
}

// The queue is handed in: the permanent workers start while the queue's lazy global is still
// being created, and would otherwise spin on it until their creator is done.
Result<void> spawn_io_thread(JobQueue* q, bool permanent) {
  if (pool_broken.load())
    return Error::reportable_bug(
        "IO thread unexpectedly panicked. please report this bug at the store's issue tracker");
  // The number is taken before the thread exists, so names stay unique, though a failed start
  // leaves a gap.
  std::uint64_t n = spawn_counter.fetch_add(1);
  total_threads.fetch_add(1);
  try {
    std::thread t([q, permanent, n] {
      std::string name = "vesk-io-" + std::to_string(n);
      pthread_setname_np(pthread_self(), name.c_str());
      io_thread_body(*q, permanent);
    });
    t.detach();
  } catch (const std::system_error& e) {
    // No thread will come up to clear the flag, so it is cleared here.
    spawn_in_flight.store(false);
    if (!growth_failure_logged.exchange(true))
      pool_log()->warn("Failed to dynamically increase the threadpool size: {}.",
                       debug_quote(e.what()));
  }
  return {};
}

JobQueue* threadpool_init() {
  // Not deleted anywhere: the detached workers use it until the process ends.
  auto* q = new JobQueue;
  for (std::uint64_t i = 0; i < DESIRED_IDLE_THREADS; ++i) {
    if (auto r = spawn_io_thread(q, true); !r)
      pool_log()->error("failed to initialize threadpool: {}", r.error().debug());
  }
  return q;
}

}  // namespace

Result<void> threadpool_submit(Job job) {
  std::size_t len = queue_push(std::move(job));
  // With a limit of 7, a push that leaves 7 jobs queued starts nothing, while one that leaves 8
  // may.
  if (len > DESIRED_IDLE_THREADS && total_threads.load() < MAX_IO_THREADS &&
      idle_balance.load() < DESIRED_IDLE_THREADS) {
    bool expected = false;
    // Submitters that lose this exchange start nothing; their job simply waits in the queue.
    if (spawn_in_flight.compare_exchange_strong(expected, true)) {
      if (auto r = spawn_io_thread(&threadpool_queue(), false); !r) return r;
    }
  }
  return {};
}

bool threadpool_on_worker() { return on_worker; }

ThreadpoolStats threadpool_stats() {
  return ThreadpoolStats{total_threads.load(), spawn_counter.load(), idle_balance.load(),
                         pool_broken.load()};
}

}  // namespace vesk
