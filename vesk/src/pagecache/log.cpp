/*
 * Reads single messages from the log file and decides what each one is. log_read and
 * log_read_sized first make the log stable up to the position they need, then fetch either the
 * blob or the message at the pointer; read_message and read_message_sized go straight to a given
 * reader. All inline reads pass through read_message_impl, which decodes the header, obtains the
 * payload and leaves the decision to judge_message, the function the segment iterator also uses.
 * ReadBuffer lets repeated reads share one allocation, and read_segment_header decodes the header
 * at a segment's start.
 */
#include "pagecache/log.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "pagecache/blob_io.hpp"
#include "pagecache/io_seam.hpp"

namespace vesk {

namespace {

const std::shared_ptr<spdlog::logger>& logger_log() {
  // Never released: I/O threads may still log while the process exits.
  static const auto* log = new std::shared_ptr<spdlog::logger>(log_target("vesk::pagecache::logger"));
  return *log;
}
bool tracing() { return logger_log()->should_log(spdlog::level::trace); }

constexpr std::size_t kWindow = 128;

// Little-endian whatever the host's byte order: the bytes 2, 1 and six zeros give 258. The caller
// must have checked that eight bytes are there.
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

LogRead make(LogRead::Kind kind) {
  LogRead r;
  r.kind = kind;
  return r;
}

}  // namespace

std::string Log::debug() const {
  return "Log { iobufs: " + state_->iobufs->debug() + ", config: " + state_->config.debug() + " }";
}

// The buffers are started first because the config is moved into the shared state afterwards; if
// they fail to start, no Log is made.
Result<Log> log_start(RunningConfig config, const Snapshot& snapshot) {
  auto iobufs = iobufs_start(config, snapshot);
  if (!iobufs) return std::move(iobufs).error();
  return Log(std::make_shared<Log::State>(std::move(iobufs).value(), std::move(config)));
}

const char* LogRead::kind_name() const {
  switch (kind) {
    case Kind::Inline: return "Inline";
    case Kind::Blob: return "Blob";
    case Kind::Canceled: return "Canceled";
    case Kind::Cap: return "Cap";
    case Kind::Corrupted: return "Corrupted";
    case Kind::DanglingBlob: return "DanglingBlob";
    case Kind::BatchManifest: return "BatchManifest";
  }
  return "Corrupted";
}

// Prints for each kind the fields log_read_of fills in for it, with the bytes as a decimal list.
std::string LogRead::debug() const {
  auto bytes_debug = [&] {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) out += ", ";
      out += std::to_string(bytes[i]);
    }
    return out + "]";
  };
  switch (kind) {
    case Kind::Inline:
      return "Inline(" + header.debug() + ", " + bytes_debug() + ", " + std::to_string(size) + ")";
    case Kind::Blob:
      return "Blob(" + header.debug() + ", " + bytes_debug() + ", " + std::to_string(blob_pointer) +
             ", " + std::to_string(size) + ")";
    case Kind::Canceled: return "Canceled(" + std::to_string(size) + ")";
    case Kind::Cap: return "Cap(" + segment_number.debug() + ")";
    case Kind::Corrupted: return "Corrupted";
    case Kind::DanglingBlob:
      return "DanglingBlob(" + header.debug() + ", " + std::to_string(blob_pointer) + ", " +
             std::to_string(size) + ")";
    case Kind::BatchManifest:
      return "BatchManifest(" + std::to_string(manifest_lsn) + ", " + std::to_string(size) + ")";
  }
  return "Corrupted";
}

// Both functions hold the file by reference, so it must outlive the reader. The first may deliver
// fewer bytes than asked; the second fills the span or fails.
LogReader file_reader(const File& file) {
  return LogReader{
      [&file](std::span<std::uint8_t> buf, LogOffset at) { return io::pread_up_to(file, buf, at); },
      [&file](std::span<std::uint8_t> buf, LogOffset at) { return io::pread_exact(file, buf, at); }};
}

namespace {

Result<LogRead> read_message_impl(const LogReader& reader, LogOffset lid, SegmentNumber expected,
                                  const Inner& config, BlobReads blobs, std::uint64_t size_hint,
                                  ReadBuffer* buf);

Result<LogRead> log_read_impl(const Log& log, PageId pid, Lsn lsn, const DiskPointer& pointer,
                              std::uint64_t size_hint, ReadBuffer* buf) {
  if (tracing()) logger_log()->trace("reading log lsn {} ptr {}", lsn, pointer.debug());
  const Inner& config = log.config().inner.inner();
  // Derived from the lsn, not the file offset: lsn 131172 with segments of 65536 belongs to
  // segment number 2.
  SegmentNumber expected{static_cast<std::uint64_t>(lsn) / config.segment_size};
  if (pointer.is_blob()) {
    // The blob is fetched by its own lsn and the log message that refers to it is not read. The
    // header is therefore made up here: the kind comes from the blob file, the page id from the
    // caller, and the checksum, length and size are zero.
    Lsn blob = pointer.blob().second;
    if (auto r = make_stable(log.iobufs(), blob, true); !r) return std::move(r).error();
    auto read = read_blob(blob, config);
    if (!read) return std::move(read).error();
    LogRead out = make(LogRead::Kind::Blob);
    out.header.crc32 = 0;
    out.header.kind = read->first;
    out.header.segment_number = expected;
    out.header.pid = pid;
    out.header.len = 0;
    // Blob contents go into the result even when the caller passed a ReadBuffer, which this path
    // leaves untouched.
    out.bytes = std::move(read->second);
    out.blob_pointer = blob;
    out.size = 0;
    return out;
  }
  // The read below goes to the file, so the log has to be stable up to this message first; if that
  // fails, nothing is read.
  if (auto r = make_stable(log.iobufs(), lsn, true); !r) return std::move(r).error();
  return read_message_impl(file_reader(*log.config().file), pointer.lid(), expected, config,
                           BlobReads::Read, size_hint, buf);
}

// Without a buffer: a zeroed 128-byte window, then a second read for a payload that does not
// fit. With one: max(size_hint, 128) bytes at once into it, zero-padded to the window when the
// data ends sooner, so that the header and the checks see exactly the bytes the window would
// hold; only a payload that ends beyond what came in is read again.
Result<LogRead> read_message_impl(const LogReader& reader, LogOffset lid, SegmentNumber expected,
                                  const Inner& config, BlobReads blobs, std::uint64_t size_hint,
                                  ReadBuffer* buf) {
  const std::uint64_t z = config.segment_size;
  const LogOffset seg_start = lid - lid % z;
  if (tracing()) logger_log()->trace("reading message from segment: {} at lid: {}", seg_start, lid);
  // The positions are the caller's duty: one inside the segment header, or too close to the
  // segment's end to hold the largest header, is a programming error and not a damaged log.
  if (seg_start + SEG_HEADER_LEN > lid)
    fatal("assertion failed: seg_start + SEG_HEADER_LEN as LogOffset <= lid");
  const LogOffset ceiling = seg_start + z;
  if (ceiling - lid < MAX_MSG_HEADER_LEN) fatal("tried to read a message from the red zone");

  std::array<std::uint8_t, kWindow> own_window;
  std::span<std::uint8_t> window;
  std::size_t got = kWindow;
  // In the buffered case a hint of 5000 with 3000 bytes left in the segment reads 3000, and a hint
  // of 0 reads 128.
  if (buf == nullptr) {
    own_window.fill(0);
    window = own_window;
    if (auto r = reader.read_up_to(window, lid); !r) return std::move(r).error();
  } else {
    // No message reaches past its segment, whatever length the caller was told.
    window = buf->take(std::max<std::uint64_t>(std::min(size_hint, ceiling - lid), kWindow));
    auto r = reader.read_up_to(window, lid);
    if (!r) return std::move(r).error();
    // Zero padding counts as present, so a message that fits the window is judged by its checksum
    // instead of being read again. If 90 bytes arrive, bytes 90 to 127 are cleared and this is
    // 128; if 400 arrive, it is 400 and nothing is cleared.
    got = std::max(*r, kWindow);
    if (*r < kWindow) std::memset(window.data() + *r, 0, kWindow - *r);
  }
  std::span<const std::uint8_t> cursor(window.data(), kWindow);
  auto decoded = decode_message_header(cursor);
  if (!decoded) return std::move(decoded).error();
  const MessageHeader header = *decoded;
  if (tracing()) logger_log()->trace("read message header at lid {}: {}", lid, header.debug());
  // The decoder moves the cursor past what it consumed, which leaves the header's length as the
  // difference.
  const std::uint64_t message_offset = kWindow - cursor.size();
  if (lid + message_offset > ceiling)
    fatal("assertion failed: lid + message_offset as LogOffset <= ceiling");
  // Bounds the length before any memory is sized by it. The subtraction cannot wrap because of the
  // check above, and a length that exactly reaches the ceiling is allowed.
  if (header.len > ceiling - lid - message_offset) {
    if (tracing())
      logger_log()->trace("read a corrupted message with impossibly long length {}", header.debug());
    return make(LogRead::Kind::Corrupted);
  }
  if (header.kind == MessageKind::Corrupted) {
    if (tracing())
      logger_log()->trace("read a corrupted message with Corrupted MessageKind: {}", header.debug());
    return make(LogRead::Kind::Corrupted);
  }
  std::vector<std::uint8_t> owned;
  std::span<const std::uint8_t> payload;
  if (buf == nullptr) {
    owned.assign(header.len, 0);
    // The second read fetches the whole payload, including the part already in the window, and
    // fails if the file ends before it does.
    if (header.len > kWindow - message_offset) {
      if (auto r = reader.read_exact(owned, lid + message_offset); !r) return std::move(r).error();
    } else if (header.len > 0) {
      std::memcpy(owned.data(), window.data() + message_offset, header.len);
    }
    payload = owned;
  } else {
    // With a 20 byte header and a payload of 300 the message ends at 320: if 400 bytes came in no
    // second read is needed, if only 128 did the payload is read again.
    const std::uint64_t end = message_offset + header.len;
    if (end > got) {
      // Growing may move the storage, so the window is replaced and earlier views into it are
      // void. Only the header bytes are carried over, because the checksum still needs them and
      // the payload is read afresh.
      if (end > window.size()) window = buf->grow(end, message_offset);
      auto r = reader.read_exact(window.subspan(message_offset, header.len), lid + message_offset);
      if (!r) return std::move(r).error();
    }
    payload = std::span<const std::uint8_t>(window.data() + message_offset, header.len);
  }
  // The checksum covers the raw header bytes, so they are passed as read and not rebuilt from the
  // decoded header.
  auto verdict = judge_message(header, std::span<const std::uint8_t>(window.data(), message_offset),
                               payload, expected, config, blobs, true);
  if (!verdict) return std::move(verdict).error();
  LogRead out = log_read_of(std::move(*verdict), header);
  // An inline payload ends up in one of two places: in the result's bytes without a buffer, or in
  // the buffer with one. In the second case the result's bytes stay empty and the payload lasts
  // only until the buffer is used again.
  if (out.is_inline()) {
    if (buf == nullptr) {
      out.bytes = std::move(owned);
    } else {
      buf->set_payload(payload);
    }
  }
  return out;
}

}  // namespace

// Decides the kind of a message whose header and payload are in memory. The checksum comes first,
// then the segment number, and only then are the kind and payload interpreted. Damage is returned
// as a verdict whose kind was left unset, while an Error means that a blob could not be read or
// does not match its message.
Result<MessageVerdict> judge_message(const MessageHeader& header, std::span<const std::uint8_t> head,
                                     std::span<const std::uint8_t> payload,
                                     SegmentNumber expected, const Inner& config, BlobReads blobs,
                                     bool keep_blob) {
  MessageVerdict out;
  if (message_crc32(head, payload) != header.crc32) {
    if (tracing())
      logger_log()->trace("read a message with a bad checksum with header {}", header.debug());
    return out;
  }
  // Header and payload together, the distance to the next message: a 20 byte header with 45 bytes
  // of payload gives 65.
  out.size = static_cast<std::uint32_t>(head.size() + payload.size());
  // A matching checksum shows only that the message is intact, not that it belongs to this part of
  // the log.
  if (header.segment_number != expected) {
    logger_log()->debug("header {} does not contain expected segment_number {}", header.debug(),
                        expected.debug());
    return out;
  }
  switch (header.kind) {
    case MessageKind::Canceled:
      if (tracing()) logger_log()->trace("read failed of len {}", header.len);
      out.kind = LogRead::Kind::Canceled;
      return out;
    case MessageKind::Cap:
      if (tracing())
        logger_log()->trace("read pad in segment number {}", header.segment_number.debug());
      out.kind = LogRead::Kind::Cap;
      out.segment_number = header.segment_number;
      return out;
    case MessageKind::BatchManifest:
      // A checksummed message of an impossible length is damaged, like one whose checksum fails.
      if (payload.size() != 8) {
        logger_log()->debug("batch manifest of {} bytes instead of 8", payload.size());
        return out;
      }
      out.kind = LogRead::Kind::BatchManifest;
      // The payload is the lsn up to which the log must reach for the batch to be complete; the
      // iterator compares it with its own limit.
      out.manifest_lsn = static_cast<Lsn>(get_u64(payload.data()));
      return out;
    case MessageKind::BlobMeta:
    case MessageKind::BlobNode:
    case MessageKind::BlobLink: {
      if (payload.size() != 8) {
        logger_log()->debug("blob message of {} bytes instead of 8", payload.size());
        return out;
      }
      // The log message holds only the blob's lsn; the contents lie in a file of their own.
      const Lsn blob = static_cast<Lsn>(get_u64(payload.data()));
      out.blob_pointer = blob;
      // Returned before the blob file is touched, so neither a missing nor a damaged blob can show
      // up in this mode.
      if (blobs == BlobReads::Skip) {
        out.kind = LogRead::Kind::Blob;
        return out;
      }
      auto read = read_blob(blob, config);
      if (read) {
        // A blob whose own kind byte disagrees is a damaged blob, as one that fails its checksum.
        if (read->first != header.kind) {
          logger_log()->debug("blob {} holds a {} for a {} message", blob,
                              message_kind_name(read->first), message_kind_name(header.kind));
          // The offset is given as 0 because this function is not told where the message lies.
          return Error::corruption(DiskPointer::blob_at(0, blob));
        }
        if (tracing())
          logger_log()->trace("read a successful blob message for blob {} in segment number {}",
                              blob, header.segment_number.debug());
        out.kind = LogRead::Kind::Blob;
        // The blob is read and checked even if its bytes are not wanted; they are then dropped.
        if (keep_blob) out.blob_bytes = std::move(read->second);
        return out;
      }
      const Error& e = read.error();
      // A missing blob file is an ordinary outcome that lets the iterator step over the message.
      // Other failures are passed on as errors, since they do not show that the blob is gone.
      if (e.is<Error::Io>() && e.as<Error::Io>().error.kind() == IoErrorKind::NotFound) {
        logger_log()->debug("underlying blob file not found for blob {} in segment number {}", blob,
                            header.segment_number.debug());
        out.kind = LogRead::Kind::DanglingBlob;
        return out;
      }
      logger_log()->debug("failed to read blob: {}", e.to_string());
      return std::move(read).error();
    }
    case MessageKind::Free:
    case MessageKind::Counter:
    case MessageKind::InlineMeta:
    case MessageKind::InlineNode:
    case MessageKind::InlineLink:
      if (tracing()) logger_log()->trace("read a successful inline message");
      out.kind = LogRead::Kind::Inline;
      return out;
    // Callers must return before judging this kind, as read_message_impl and scan_message do.
    case MessageKind::Corrupted: break;
  }
  fatal("internal error: entered unreachable code: corrupted should have been handled before "
        "reading message length above");
}

// Copies only the fields that mean something for the kind. An inline message gets no bytes here,
// since the verdict does not hold them; the caller adds them. A cap gets no size.
LogRead log_read_of(MessageVerdict&& verdict, const MessageHeader& header) {
  LogRead out = make(verdict.kind);
  switch (verdict.kind) {
    case LogRead::Kind::Inline:
      out.header = header;
      out.size = verdict.size;
      break;
    case LogRead::Kind::Blob:
      out.header = header;
      out.bytes = std::move(verdict.blob_bytes);
      out.blob_pointer = verdict.blob_pointer;
      out.size = verdict.size;
      break;
    case LogRead::Kind::DanglingBlob:
      out.header = header;
      out.blob_pointer = verdict.blob_pointer;
      out.size = verdict.size;
      break;
    case LogRead::Kind::Canceled: out.size = verdict.size; break;
    case LogRead::Kind::Cap: out.segment_number = verdict.segment_number; break;
    case LogRead::Kind::BatchManifest:
      out.manifest_lsn = verdict.manifest_lsn;
      out.size = verdict.size;
      break;
    case LogRead::Kind::Corrupted: break;
  }
  return out;
}

Result<LogRead> log_read(const Log& log, PageId pid, Lsn lsn, const DiskPointer& pointer) {
  return log_read_impl(log, pid, lsn, pointer, 0, nullptr);
}

// The size is only a hint: too small costs a second read, too large is cut at the segment's end,
// and the result is the same either way.
Result<LogRead> log_read_sized(const Log& log, PageId pid, Lsn lsn, const DiskPointer& pointer,
                               std::uint64_t log_size, ReadBuffer& buf) {
  return log_read_impl(log, pid, lsn, pointer, log_size, &buf);
}

// Works on whatever the reader delivers and, unlike log_read, does not make the log stable first.
Result<LogRead> read_message(const LogReader& reader, LogOffset lid, SegmentNumber expected,
                             const Inner& config, BlobReads blobs) {
  return read_message_impl(reader, lid, expected, config, blobs, 0, nullptr);
}

Result<LogRead> read_message_sized(const LogReader& reader, LogOffset lid, SegmentNumber expected,
                                   const Inner& config, std::uint64_t size_hint, ReadBuffer& buf) {
  return read_message_impl(reader, lid, expected, config, BlobReads::Read, size_hint, &buf);
}

// Earlier bytes may still be in the returned span, so the caller must fill it before reading from
// it. The span is valid until the storage is replaced or released by a later take, grow or trim.
std::span<std::uint8_t> ReadBuffer::take(std::size_t n) {
  payload_ = {};
  if (n > cap_) {
    // Default-initialised: the bytes are the read's to fill.
    data_.reset(new std::uint8_t[n]);
    cap_ = n;
  }
  return {data_.get(), n};
}

// If the capacity suffices, the storage and its contents stay as they are. Otherwise only the
// first `keep` bytes move over: going from 128 to 320 with a keep of 20 leaves the other 300
// unset.
std::span<std::uint8_t> ReadBuffer::grow(std::size_t n, std::size_t keep) {
  payload_ = {};
  if (n > cap_) {
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[n]);
    if (keep > 0) std::memcpy(bigger.get(), data_.get(), std::min(keep, cap_));
    data_ = std::move(bigger);
    cap_ = n;
  }
  return {data_.get(), n};
}

// One buffer per thread, so no lock is needed, but a second read on the same thread overwrites the
// payload of the first.
ReadBuffer& thread_read_buffer() {
  thread_local ReadBuffer buf;
  return buf;
}

void ReadBuffer::trim() {
  constexpr std::size_t kKeep = 64 * 1024;
  // Gives back the memory of an unusually large read. A capacity of exactly 65536 is kept along
  // with its payload; above that both are gone, so the payload must no longer be in use.
  if (cap_ > kKeep) {
    data_.reset();
    cap_ = 0;
    payload_ = {};
  }
}

// A failed read is an Error, but a checksum mismatch is not: the header is still returned, with
// its ok field false and a debug record written.
Result<SegmentHeader> read_segment_header(const File& file, LogOffset lid) {
  if (tracing()) logger_log()->trace("reading segment header at {}", lid);
  std::array<std::uint8_t, SEG_HEADER_LEN> bytes{};
  if (auto r = io::pread_exact(file, bytes, lid); !r) return std::move(r).error();
  SegmentHeader h = decode_segment_header(bytes);
  if (!h.ok) {
    // The checksum is stored inverted and little-endian in the first four bytes: FE FF FF FF reads
    // as FFFFFFFE and inverts to 1. It is worked out again here only for the log record.
    std::uint32_t stored = ~(std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                             std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24);
    std::uint32_t computed = crc32(std::span<const std::uint8_t>(bytes.data() + 4, 16));
    logger_log()->debug("segment with lsn {} had computed crc {}, but stored crc {}", h.lsn,
                        computed, stored);
  }
  // Only logged; the header is returned all the same.
  if (h.lsn < static_cast<Lsn>(lid))
    logger_log()->debug("segment had lsn {} but we expected something greater, as the base lid is {}",
                        h.lsn, lid);
  return h;
}

}  // namespace vesk
