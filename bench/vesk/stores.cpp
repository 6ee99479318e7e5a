/*
 * Adapts three embedded key-value engines to one Store interface so that a benchmark can drive
 * them identically. A caller picks a store by name, opens it on a directory, writes with put, and
 * reads through Reader objects that copy each value into a caller-owned string. The durable flag
 * given to open decides whether each put waits for storage or leaves that to a later sync. Readers
 * borrow state from their store, so open must come before reader, and readers must be finished
 * with before close. Engine errors end the process, while a missing key is an ordinary false
 * result.
 */
#include "stores.hpp"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <lmdb.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "vesk/db.hpp"

namespace vbench {

// Ends the process with status 2 and never returns, so callers can use a result right after
// checking it.
void die(const std::string& what) {
  std::fprintf(stderr, "bench_vesk: %s\n", what.c_str());
  // _Exit runs no destructors or atexit handlers and need not flush stdio, so the message is
  // pushed out first.
  std::fflush(stderr);
  std::_Exit(2);
}

namespace {

// Reinterprets the characters in place without copying; the span is valid only as long as the
// storage behind s.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- vesk -------------------------------------------------------------------------------------

class VeskStore final : public Store {
 public:
  void open(const std::string& dir, bool durable, std::uint64_t cache_bytes) override {
    durable_ = durable;
    vesk::Config c = vesk::config_new();
    c.edit().cache_capacity = cache_bytes;
    c.set_path(dir);
    auto db = vesk::config_open(c);
    if (!db) die("vesk open: " + db.error().to_string());
    db_.emplace(std::move(db).value());
  }
  void put(std::string_view key, std::string_view value) override {
    auto r = vesk::tree_insert_bytes(db_->default_tree(), bytes(key), bytes(value));
    if (!r) die("vesk insert: " + r.error().to_string());
    // Durability is per put here: a flush follows each insert, whereas with durable false nothing
    // is flushed until sync is called.
    if (durable_) sync();
  }
  std::unique_ptr<Reader> reader() override { return std::make_unique<VeskReader>(db_->default_tree()); }
  void sync() override {
    auto f = vesk::db_flush(*db_);
    if (!f) die("vesk flush: " + f.error().to_string());
  }
  void close() override { db_.reset(); }

 private:
  class VeskReader final : public Reader {
   public:
    explicit VeskReader(vesk::Tree tree) : tree_(std::move(tree)) {}
    bool get(std::string_view key, std::string& out) override {
      auto r = vesk::tree_get(tree_, bytes(key));
      if (!r) die("vesk get: " + r.error().to_string());
      // Two layers are tested: the outer result reports an engine error, the inner one whether the
      // key exists. A stored empty value therefore still returns true, with out empty.
      if (!*r) return false;
      auto b = (*r)->bytes();
      out.assign(reinterpret_cast<const char*>(b.data()), b.size());
      return true;
    }

   private:
    vesk::Tree tree_;
  };

  bool durable_ = false;
  std::optional<vesk::Db> db_;
};

// ---- LevelDB ----------------------------------------------------------------------------------

class LevelDbStore final : public Store {
 public:
  ~LevelDbStore() override { close(); }
  void open(const std::string& dir, bool durable, std::uint64_t cache_bytes) override {
    cache_.reset(leveldb::NewLRUCache(cache_bytes));
    leveldb::Options o;
    o.create_if_missing = true;
    o.block_cache = cache_.get();
    leveldb::DB* db = nullptr;
    leveldb::Status s = leveldb::DB::Open(o, dir, &db);
    if (!s.ok()) die("leveldb open: " + s.ToString());
    db_.reset(db);
    write_.sync = durable;
  }
  void put(std::string_view key, std::string_view value) override {
    leveldb::Status s = db_->Put(write_, leveldb::Slice(key.data(), key.size()),
                                 leveldb::Slice(value.data(), value.size()));
    if (!s.ok()) die("leveldb put: " + s.ToString());
  }
  std::unique_ptr<Reader> reader() override { return std::make_unique<LevelDbReader>(db_.get()); }
  // An empty batch changes no keys, but writing it with sync set forces the log to storage,
  // carrying along earlier puts that were written without sync.
  void sync() override {
    leveldb::WriteOptions w;
    w.sync = true;
    leveldb::WriteBatch empty;
    leveldb::Status s = db_->Write(w, &empty);
    if (!s.ok()) die("leveldb sync: " + s.ToString());
  }
  // The database uses the cache through a raw pointer, so it must be destroyed first. The member
  // order, cache_ before db_, gives the same sequence on implicit destruction.
  void close() override {
    db_.reset();
    cache_.reset();
  }

 private:
  class LevelDbReader final : public Reader {
   public:
    explicit LevelDbReader(leveldb::DB* db) : db_(db) {}
    bool get(std::string_view key, std::string& out) override {
      leveldb::Status s = db_->Get(leveldb::ReadOptions(), leveldb::Slice(key.data(), key.size()), &out);
      if (s.IsNotFound()) return false;
      if (!s.ok()) die("leveldb get: " + s.ToString());
      return true;
    }

   private:
    // Borrowed from the store; it dangles once close has run.
    leveldb::DB* db_;
  };

  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<leveldb::DB> db_;
  leveldb::WriteOptions write_;
};

// ---- LMDB -------------------------------------------------------------------------------------

void check(int rc, const char* what) {
  if (rc != 0) die(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
}

class LmdbStore final : public Store {
 public:
  ~LmdbStore() override { close(); }
  void open(const std::string& dir, bool durable, std::uint64_t) override {
    // LMDB has no cache of its own: it reads through the kernel's page cache.
    check(mdb_env_create(&env_), "env_create");
    // The map size is the upper limit on the database, here 64 * 2^30 = 68,719,476,736 bytes. It
    // reserves address space rather than memory; a put that outgrows it fails with MDB_MAP_FULL
    // and ends the run.
    check(mdb_env_set_mapsize(env_, std::size_t{64} << 30), "set_mapsize");
    // A reset read transaction keeps its reader slot, so each live LmdbReader counts against these
    // 256.
    check(mdb_env_set_maxreaders(env_, 256), "set_maxreaders");
    // Read transactions belong to their Reader, not to the thread, so one thread may hold a
    // reset reader while it writes.
    unsigned flags = MDB_NOTLS | (durable ? 0u : unsigned{MDB_NOSYNC});
    check(mdb_env_open(env_, dir.c_str(), flags, 0644), "env_open");
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    // A null name selects the unnamed main database. The handle becomes usable by later
    // transactions once this one commits.
    check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "dbi_open");
    check(mdb_txn_commit(txn), "commit");
  }
  // Each put is its own write transaction, so without MDB_NOSYNC every call pays for a flush at
  // commit.
  void put(std::string_view key, std::string_view value) override {
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    // MDB_val has only a non-const pointer, hence the cast; mdb_put copies from these buffers and
    // does not modify them.
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    int rc = mdb_put(txn, dbi_, &k, &v, 0);
    if (rc != 0) {
      mdb_txn_abort(txn);
      check(rc, "put");
    }
    check(mdb_txn_commit(txn), "commit");
  }
  std::unique_ptr<Reader> reader() override { return std::make_unique<LmdbReader>(env_, dbi_); }
  // The argument 1 forces a synchronous flush even when the environment was opened with
  // MDB_NOSYNC.
  void sync() override { check(mdb_env_sync(env_, 1), "env_sync"); }
  void close() override {
    // Makes close repeatable, since the destructor calls it again after an explicit close.
    if (env_ == nullptr) return;
    mdb_env_close(env_);
    env_ = nullptr;
  }

 private:
  // Keeps one read transaction for its lifetime and renews it per lookup, avoiding a fresh
  // allocation each time. It must be destroyed before the environment closes, because its
  // destructor aborts that transaction.
  class LmdbReader final : public Reader {
   public:
    LmdbReader(MDB_env* env, MDB_dbi dbi) : dbi_(dbi) {
      check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn_), "txn_begin");
      // Parks the transaction so that an idle reader pins no old snapshot; get expects to find it
      // in this state.
      mdb_txn_reset(txn_);
    }
    ~LmdbReader() override { mdb_txn_abort(txn_); }
    bool get(std::string_view key, std::string& out) override {
      // Renewing takes a new snapshot, so a lookup sees every put committed before it.
      check(mdb_txn_renew(txn_), "txn_renew");
      MDB_val k{key.size(), const_cast<char*>(key.data())};
      MDB_val v;
      int rc = mdb_get(txn_, dbi_, &k, &v);
      // The value points into the memory map and is valid only while the transaction is active, so
      // it is copied before the reset.
      if (rc == 0) out.assign(static_cast<const char*>(v.mv_data), v.mv_size);
      // Reset comes before the result is examined, so the not-found path also leaves the
      // transaction ready for the next renew.
      mdb_txn_reset(txn_);
      if (rc == MDB_NOTFOUND) return false;
      check(rc, "get");
      return true;
    }

   private:
    MDB_txn* txn_ = nullptr;
    MDB_dbi dbi_;
  };

  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

}  // namespace

// Returns an unopened store, or null for an unknown name, which the caller must check. Matching is
// exact: "lmdb" works, "LMDB" gives null.
std::unique_ptr<Store> make_store(std::string_view name) {
  if (name == "vesk") return std::make_unique<VeskStore>();
  if (name == "leveldb") return std::make_unique<LevelDbStore>();
  if (name == "lmdb") return std::make_unique<LmdbStore>();
  return nullptr;
}

}  // namespace vbench
