#include "pagecache/reservation.hpp"

#include <algorithm>
#include <memory>
#include <thread>

#include "pagecache/blob_io.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vesk {

namespace {

const std::shared_ptr<spdlog::logger>& logger_log() {
  // Never released: I/O threads may still log while the process exits.
  static const auto* log = new std::shared_ptr<spdlog::logger>(log_target("vesk::pagecache::logger"));
  return *log;
}
const std::shared_ptr<spdlog::logger>& reservation_log() {
  // Never released: I/O threads may still log while the process exits.
  static const auto* log = new std::shared_ptr<spdlog::logger>(log_target("vesk::pagecache::reservation"));
  return *log;
}
bool tracing() { return logger_log()->should_log(spdlog::level::trace); }

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Bounded back-off: busy waiting first, yielding the thread later.
struct Backoff {
  unsigned step = 0;
  void spin() {
    for (unsigned i = 0; i < (1u << std::min(step, 6u)); ++i) cpu_relax();
    if (step <= 6) ++step;
  }
  void snooze() {
    if (step <= 6) {
      for (unsigned i = 0; i < (1u << step); ++i) cpu_relax();
    } else {
      std::this_thread::yield();
    }
    if (step <= 10) ++step;
  }
};

void put_u64(std::uint64_t v, std::uint8_t* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

class ReservationAccess {
 public:
  static Reservation make(DiskPointer pointer, Lsn lsn, std::span<std::uint8_t> buf,
                          std::shared_ptr<IoBuf> iobuf, const Log& log, std::uint64_t header_len,
                          bool is_blob_rewrite) {
    Reservation r;
    r.pointer_ = pointer;
    r.lsn_ = lsn;
    r.buf_ = buf;
    r.iobuf_ = std::move(iobuf);
    r.log_ = &log;
    r.header_len_ = header_len;
    r.flushed_ = false;
    r.is_blob_rewrite_ = is_blob_rewrite;
    return r;
  }

  static const Inner& config(const Reservation& r) { return r.log_->config().inner.inner(); }

  static Result<std::pair<Lsn, DiskPointer>> flush(Reservation& r, bool valid) {
    if (r.flushed_) fatal("flushing already-flushed reservation!");
    r.flushed_ = true;
    if (!valid) r.buf_[4] = static_cast<std::uint8_t>(MessageKind::Canceled);
    std::uint32_t crc = message_crc32(r.buf_.first(r.header_len_), r.buf_.subspan(r.header_len_));
    for (int i = 0; i < 4; ++i) r.buf_[i] = static_cast<std::uint8_t>(crc >> (8 * i));
    auto exited = exit_reservation(r.log_->iobufs(), r.iobuf_);
    if (!exited) return std::move(exited).error();
    return std::pair{r.lsn_, r.pointer_};
  }
};

Reservation::Reservation(Reservation&& other) noexcept
    : pointer_(other.pointer_),
      lsn_(other.lsn_),
      buf_(other.buf_),
      iobuf_(std::move(other.iobuf_)),
      log_(other.log_),
      header_len_(other.header_len_),
      flushed_(std::exchange(other.flushed_, true)),
      is_blob_rewrite_(other.is_blob_rewrite_) {}

Reservation::~Reservation() {
  if (!flushed_) {
    if (auto r = ReservationAccess::flush(*this, false); !r) {
      set_global_error(log_->config().inner.inner(), std::move(r).error());
      log_->iobufs()->wake_waiters();
    }
  }
}

Result<std::pair<Lsn, DiskPointer>> reservation_complete(Reservation reservation) {
  return ReservationAccess::flush(reservation, true);
}

Result<std::pair<Lsn, DiskPointer>> reservation_abort(Reservation reservation) {
  if (reservation.pointer().is_blob() && !reservation.is_blob_rewrite()) {
    if (reservation_log()->should_log(spdlog::level::trace))
      reservation_log()->trace("removing blob for aborted reservation at lsn {}",
                               reservation.pointer().debug());
    (void)remove_blob_file(reservation.pointer().blob().second,
                           ReservationAccess::config(reservation));
  }
  return ReservationAccess::flush(reservation, false);
}

namespace {

// The claim loop and the message write shared by every reserve call. `item` is ignored for a
// blob rewrite, whose payload is the re-logged pointer.
Result<Reservation> reserve_inner(const Log& log, PageId pid, MessageKind kind, std::uint64_t n,
                                  bool over, std::optional<Lsn> blob_rewrite, const LogItem* item) {
  const std::shared_ptr<IoBufs>& iobufs = log.iobufs();
  const Inner& config = log.config().inner.inner();
  const std::uint64_t z = config.segment_size;
  Backoff backoff;
  bool said = false;
  // One pin for the whole claim loop: under it the current buffer's box stays alive, so each
  // attempt looks at the buffer through a borrowed reference, and only a successful claim takes
  // a reference of its own (all writers share that count, so every bump is contended).
  auto guard = pin();
  for (;;) {
    if (auto err = global_error_check(config); !err) {
      iobufs->wake_waiters();
      return std::move(err).error();
    }
    const std::shared_ptr<IoBuf>& iobuf = iobufs->current_pinned(guard);
    header::Header h = iobuf->header.load();
    const std::uint64_t write_offset = header::write_offset(h);
    const Lsn lsn = iobuf->lsn + static_cast<Lsn>(write_offset);
    if (header::is_sealed(h)) {
      if (!said && tracing()) logger_log()->trace("io buffer already sealed, spinning");
      said = true;
      backoff.snooze();
      continue;
    }
    MessageHeader mh;
    mh.crc32 = 0;
    mh.kind = kind;
    mh.segment_number = SegmentNumber{static_cast<std::uint64_t>(iobuf->lsn) / z};
    mh.pid = pid;
    mh.len = over ? 8 : n;
    const std::uint64_t header_len = message_header_len(mh);
    const std::uint64_t m = header_len + mh.len;
    if (tracing()) logger_log()->trace("reserving buf of len {}", m);
    // The claim word's offset field holds at most 2^24 - 1, which a 16 MiB segment's first
    // buffer filled to its last byte would exceed; such a buffer is sealed as full instead.
    if (write_offset + m > iobuf->capacity || iobuf->capacity - write_offset < MAX_MSG_HEADER_LEN ||
        write_offset + m > header::kMaxOffset) {
      if (!said && tracing()) logger_log()->trace("io buffer too full, spinning");
      said = true;
      if (auto r = maybe_seal(iobufs, iobuf, h, true); !r) return std::move(r).error();
      backoff.spin();
      continue;
    }
    if (m >= (std::uint64_t{1} << 24)) fatal("assertion failed: buf_len < (1 << 24)");
    header::Header bumped = header::advance_offset(h, m);
    if (header::writer_count(bumped) == header::kMaxWriters) {
      if (!said && tracing())
        logger_log()->trace("spinning because our buffer has {} writers already",
                            header::kMaxWriters);
      said = true;
      backoff.snooze();
      continue;
    }
    header::Header claimed = header::add_writer(bumped);
    header::Header expected = h;
    if (!iobuf->header.compare_exchange_strong(expected, claimed, std::memory_order_seq_cst)) {
      if (!said && tracing()) logger_log()->trace("CAS failed while claiming buffer slot, spinning");
      said = true;
      backoff.spin();
      continue;
    }
    if (header::writer_count(claimed) == 0) fatal("assertion failed: header::n_writers(claimed) != 0");
    if (header::is_sealed(claimed)) fatal("assertion failed: !header::is_sealed(claimed)");
    if (iobuf->lid == ~LogOffset{0})
      fatal("reservation for lsn " + std::to_string(lsn) + " claimed an uninitialized buffer in " +
            iobufs->debug());
    if (iobuf->base + write_offset + m > iobuf->block->len())
      fatal("assertion failed: (*buf_ptr).1 >= at + len");
    std::span<std::uint8_t> buf(iobuf->bytes() + write_offset, m);
    const LogOffset lid = iobuf->lid + write_offset;
    if (tracing()) logger_log()->trace("reserved {} bytes at lsn {} lid {}", m, lsn, lid);

    Lsn last = lsn + static_cast<Lsn>(m) - 1;
    Lsn seen = iobufs->highest_reserved_lsn.load();
    while (seen < last && !iobufs->highest_reserved_lsn.compare_exchange_weak(seen, last)) {
    }

    DiskPointer pointer = over          ? DiskPointer::blob_at(lid, lsn)
                          : blob_rewrite ? DiskPointer::blob_at(lid, *blob_rewrite)
                                         : DiskPointer::inline_at(lid);
    Reservation res = ReservationAccess::make(pointer, lsn, buf, iobuf, log, header_len,
                                              blob_rewrite.has_value());

    // The message: header with a zero checksum (stored at flush), then the payload.
    std::span<std::uint8_t> out = buf;
    encode_message_header(mh, out);
    if (over) {
      // Every byte is written by the serializer below; zeroing a buffer of a blob's size first
      // cost as much as a good part of its checksum.
      std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[n]);
      Dest d(bytes.get(), n);
      item->write(item->item, d);
      if (!d.empty())
        fatal("trying to serialize header " + mh.debug() + " and item " + item->debug(item->item) +
              " but there were buffer leftovers at the end");
      if (auto w = write_blob(config, kind, lsn, std::span<const std::uint8_t>(bytes.get(), n),
                                    iobufs->spare_blobs.get());
          !w) {
        // The claim must still be left exactly once: the slot becomes a Canceled message (the
        // reservation's release does that). A partial blob file is already gone, and a file that
        // was there before (an AlreadyExists refusal) is not ours to remove.
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        // A blob that cannot be written or synced is a failing device, as a failed log write is:
        // the store takes no more writes, and every caller and durability waiter hears of it.
        set_global_error(config, clone_error(w.error()));
        iobufs->wake_waiters();
        return std::move(w).error();
      }
      put_u64(static_cast<std::uint64_t>(lsn), out.data());
      out = out.subspan(8);
    } else if (blob_rewrite) {
      put_u64(static_cast<std::uint64_t>(*blob_rewrite), out.data());
      out = out.subspan(8);
    } else if (item != nullptr) {
      item->write(item->item, out);
    }
    if (!out.empty())
      fatal("trying to serialize header " + mh.debug() + " and item " +
            (item != nullptr ? item->debug(item->item) : std::string("()")) +
            " but there were buffer leftovers at the end");
    return res;
  }
}

}  // namespace

Result<Reservation> reserve_item(const Log& log, LogKind log_kind, PageId pid, const LogItem& item,
                                 std::optional<Lsn> blob_rewrite) {
  const std::uint64_t z = log.config()->segment_size;
  const bool over = over_blob_threshold(item.size, z);
  if (over && blob_rewrite) fatal("assertion failed: !(over_blob_threshold && blob_rewrite.is_some())");
  MessageKind kind = message_kind_for(pid, log_kind, over || blob_rewrite.has_value());
  return reserve_inner(log, pid, kind, item.size, over, blob_rewrite, &item);
}

Result<Reservation> reserve_free(const Log& log, LogKind log_kind, PageId pid,
                                 std::optional<Lsn> blob_rewrite) {
  LogItem item{0, nullptr, [](const void*, Dest&) {}, [](const void*) { return std::string("()"); }};
  return reserve_item(log, log_kind, pid, item, blob_rewrite);
}

Result<Reservation> reserve_counter(const Log& log, LogKind log_kind, PageId pid,
                                    std::uint64_t counter, std::optional<Lsn> blob_rewrite) {
  LogItem item{varint_serialized_size(counter), &counter,
               [](const void* p, Dest& out) { serialize_varint(*static_cast<const std::uint64_t*>(p), out); },
               [](const void* p) { return std::to_string(*static_cast<const std::uint64_t*>(p)); }};
  return reserve_item(log, log_kind, pid, item, blob_rewrite);
}

Result<Reservation> reserve_meta(const Log& log, LogKind log_kind, PageId pid, const Meta& meta,
                                 std::optional<Lsn> blob_rewrite) {
  LogItem item{meta_serialized_size(meta), &meta,
               [](const void* p, Dest& out) { serialize_meta(*static_cast<const Meta*>(p), out); },
               [](const void* p) { return static_cast<const Meta*>(p)->debug(); }};
  return reserve_item(log, log_kind, pid, item, blob_rewrite);
}

Result<Reservation> reserve_blob_rewrite(const Log& log, PageId pid, Lsn blob_pointer) {
  const std::uint64_t z = log.config()->segment_size;
  if (z / 4 - SEG_HEADER_LEN < MAX_MSG_HEADER_LEN + 8)
    fatal("assertion failed: !(over_blob_threshold && blob_rewrite.is_some())");
  MessageKind kind = pid == META_PID ? MessageKind::BlobMeta : MessageKind::BlobNode;
  return reserve_inner(log, pid, kind, 8, false, blob_pointer, nullptr);
}

}  // namespace vesk
