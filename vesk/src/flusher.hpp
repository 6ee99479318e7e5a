// The periodic flusher: a background thread that, every `flush_every_ms`, seals the log's
// current IO buffer so its contents get written, spends at most half the interval relocating
// pages out of segments marked for cleaning, and flushes "db" to the device. In this system it
// is what writes inserted data out during normal running.
//
// A failed roll is logged, handed to the target as the store's background error (`park_error`)
// and ends the thread. A failed cleaning step or device flush is logged and the loop goes on at
// the next tick.
//
// Thread safety: the `Flusher` handle belongs to its owner; releasing it (from any thread but
// the flusher's own) stops and joins the thread. The target's calls run on the flusher thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vesk/result.hpp"

namespace vesk {

// What the flusher drives: the page cache of one open store. The flusher keeps its reference
// until its thread ends, so the store stays alive at least that long.
class FlushTarget {
 public:
  virtual ~FlushTarget() = default;
  // Seals the log's current IO buffer; the bytes it held (0 when it was empty or sealed).
  virtual Result<std::uint64_t> roll_iobuf() = 0;
  // Relocates one page out of a segment marked for cleaning; false when none is left.
  virtual Result<bool> clean_step() = 0;
  // Flushes "db" to the device.
  virtual Result<void> sync_file() = 0;
  // Makes a failed roll the store's background error and wakes whoever waits for durability.
  virtual void park_error(Error error) = 0;
};

enum class FlusherState : std::uint8_t { Running = 0, Stopping = 1, Stopped = 2 };

class Flusher {
 public:
  // Starts the thread `name`; a failure to start it stops the process.
  Flusher(std::string name, std::shared_ptr<FlushTarget> target, std::uint64_t flush_every_ms);
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  // Asks the thread to stop (it first rolls until a roll finds nothing), waits until it has
  // stopped and joins it.
  ~Flusher();

  FlusherState state() const;

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable wakeup;
    FlusherState state = FlusherState::Running;  // guarded by mu
    bool thread_ended = false;                    // guarded by mu
  };
  static void thread_main(std::string name, std::shared_ptr<Shared> shared,
                          std::shared_ptr<FlushTarget> target, std::uint64_t flush_every_ms,
                          std::shared_ptr<bool> panicked);
  static void flusher_loop(Shared& shared, FlushTarget& target, std::uint64_t flush_every_ms);

  std::shared_ptr<Shared> shared_;
  std::mutex thread_mu_;
  std::optional<std::thread> thread_;
  std::shared_ptr<bool> panicked_;
};

// Starts a flusher; `db_start` calls it with "log flusher" when `flush_every_ms` is set.
std::unique_ptr<Flusher> flusher_start(std::string name, std::shared_ptr<FlushTarget> target,
                                       std::uint64_t flush_every_ms);

}  // namespace vesk
