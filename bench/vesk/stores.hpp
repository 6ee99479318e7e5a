// The stores the side-by-side benchmark drives, behind one small interface: our own store and
// the two peers from Debian (LevelDB, LMDB), each opened in a fresh directory with the same
// cache budget. A failure of any call ends the measuring process with a message: a benchmark
// that carries on after a failed write measures nothing.
//
// Durable mode: a put returns only once the write is on disk (vesk: insert then flush; LevelDB:
// a synced write; LMDB: a commit without MDB_NOSYNC). Otherwise a put returns once the store
// has taken the write (vesk: in memory, written by its periodic flusher; LevelDB: written to its
// log file, not synced; LMDB: committed to the map, not synced).
//
// Thread safety: put and get may run on any number of threads at once. Each thread that reads
// takes its own `Reader` first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vbench {

[[noreturn]] void die(const std::string& what);

class Store {
 public:
  // A thread's read handle (LMDB keeps one read transaction per thread and renews it per get).
  class Reader {
   public:
    virtual ~Reader() = default;
    // False when the key is absent; the value is copied into `out`.
    virtual bool get(std::string_view key, std::string& out) = 0;
  };

  virtual ~Store() = default;
  virtual void open(const std::string& dir, bool durable, std::uint64_t cache_bytes) = 0;
  virtual void put(std::string_view key, std::string_view value) = 0;
  virtual std::unique_ptr<Reader> reader() = 0;
  // Makes every put so far durable.
  virtual void sync() = 0;
  // Releases the store (flushes and closes); a later `open` of the same directory reopens it.
  virtual void close() = 0;
};

// "vesk", "leveldb" or "lmdb"; null for another name.
std::unique_ptr<Store> make_store(std::string_view name);

}  // namespace vbench
