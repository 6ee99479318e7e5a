// Reservations: how every change of a page reaches the log.
//
// A reserve call sizes the item, decides between inline and blob placement, claims the
// message's bytes in the current IO buffer without a lock, and writes the message header and
// payload there (a large item is first written to a blob file of its own; the message then
// carries only its blob pointer). The caller installs the change in memory and then completes
// the reservation (the message becomes valid) or aborts it (it stays in the log as Canceled).
// A reservation released without either is flushed as Canceled. While a reservation is open,
// its IO buffer cannot be written out.
//
// Thread safety: any number of threads reserve at once; each `Reservation` belongs to the
// thread that holds it. Callers hold an epoch pin for the whole reserve call.
//
// Lifetime: a reservation borrows the `Log` it was made on (it takes no reference of its own, so
// that concurrent writers do not all bump one count); that `Log` object must outlive it. The
// page cache owns its log for as long as any of its calls runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "meta.hpp"
#include "pagecache/log.hpp"
#include "serialization.hpp"

namespace vesk {

class Reservation {
 public:
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&&) = delete;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  // An open reservation is flushed as Canceled; a failure of that flush becomes the store's
  // global error.
  ~Reservation();

  const DiskPointer& pointer() const { return pointer_; }
  Lsn lsn() const { return lsn_; }
  // The bytes the message takes in the log, header included.
  std::uint64_t log_size() const { return buf_.size(); }
  bool flushed() const { return flushed_; }
  bool is_blob_rewrite() const { return is_blob_rewrite_; }
  // The claimed bytes (tests look at the header and payload written there).
  std::span<const std::uint8_t> bytes() const { return buf_; }

 private:
  friend class ReservationAccess;
  Reservation() = default;

  DiskPointer pointer_ = DiskPointer::inline_at(0);
  Lsn lsn_ = 0;
  std::span<std::uint8_t> buf_;
  std::shared_ptr<IoBuf> iobuf_;
  const Log* log_ = nullptr;  // borrowed; see Lifetime above
  std::uint64_t header_len_ = 0;
  bool flushed_ = true;
  bool is_blob_rewrite_ = false;
};

// How a reserve call sizes and writes one item. `write` must fill exactly `size` bytes.
struct LogItem {
  std::uint64_t size = 0;
  const void* item = nullptr;
  void (*write)(const void* item, Dest& out) = nullptr;
  std::string (*debug)(const void* item) = nullptr;
};

// The common routine of every reserve call; `blob_rewrite` re-logs an existing blob pointer
// (the item is then ignored and the payload is the pointer).
Result<Reservation> reserve_item(const Log& log, LogKind log_kind, PageId pid, const LogItem& item,
                                 std::optional<Lsn> blob_rewrite = std::nullopt);

Result<Reservation> reserve_free(const Log& log, LogKind log_kind, PageId pid,
                                 std::optional<Lsn> blob_rewrite = std::nullopt);
Result<Reservation> reserve_counter(const Log& log, LogKind log_kind, PageId pid,
                                    std::uint64_t counter,
                                    std::optional<Lsn> blob_rewrite = std::nullopt);
Result<Reservation> reserve_meta(const Log& log, LogKind log_kind, PageId pid, const Meta& meta,
                                 std::optional<Lsn> blob_rewrite = std::nullopt);
// A new message for an existing blob (BlobMeta for page 0, BlobNode otherwise); the blob file is
// not touched.
Result<Reservation> reserve_blob_rewrite(const Log& log, PageId pid, Lsn blob_pointer);

// Tree items: sized and written by the tree's codecs (`link_serialized_size` / `serialize_link`,
// `node_serialized_size` / `serialize_node`, found by argument-dependent lookup), so the log
// needs nothing else of them.
template <class Link>
Result<Reservation> reserve_link(const Log& log, LogKind log_kind, PageId pid, const Link& link,
                                 std::optional<Lsn> blob_rewrite = std::nullopt) {
  LogItem item{link_serialized_size(link), &link,
               [](const void* p, Dest& out) { serialize_link(*static_cast<const Link*>(p), out); },
               [](const void*) { return std::string("Link"); }};
  return reserve_item(log, log_kind, pid, item, blob_rewrite);
}
template <class Node>
Result<Reservation> reserve_node(const Log& log, LogKind log_kind, PageId pid, const Node& node,
                                 std::optional<Lsn> blob_rewrite = std::nullopt) {
  LogItem item{node_serialized_size(node), &node,
               [](const void* p, Dest& out) { serialize_node(*static_cast<const Node*>(p), out); },
               [](const void*) { return std::string("Node"); }};
  return reserve_item(log, log_kind, pid, item, blob_rewrite);
}

// Flushes the message as valid and leaves the buffer. Returns (lsn, pointer).
Result<std::pair<Lsn, DiskPointer>> reservation_complete(Reservation reservation);
// Removes the blob file this reservation wrote (not a re-logged one), then flushes the message
// as Canceled.
Result<std::pair<Lsn, DiskPointer>> reservation_abort(Reservation reservation);

}  // namespace vesk
