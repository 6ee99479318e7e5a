/*
 * Walks the log one segment at a time. LogIter::read_segment takes the lowest entry of the segment
 * map, checks its header and loads it whole into memory; LogIter::next then classifies message
 * after message in that copy through scan_message and yields the ones that carry items. The two
 * share cur_lsn, the log position of the next message, and segment_buffer, whose absence makes
 * next load another segment. read_segment_message runs the same scan for a single message but
 * hands back bytes of its own.
 */
#include "pagecache/iterator.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "pagecache/io_seam.hpp"

namespace vesk {

namespace {

const std::shared_ptr<spdlog::logger>& iter_log() {
  static const auto lg = log_target("vesk::pagecache::iterator");
  return lg;
}
bool tracing() { return iter_log()->should_log(spdlog::level::trace); }

Error iter_error(const char* text) { return Error::io(io_error_other(IoErrorKind::Other, text)); }
Error fill_error() {
  return Error::io(io_error_other(IoErrorKind::UnexpectedEof, "failed to fill buffer"));
}

// Singles out Io errors that carry a non-zero system code, so that next can tell a failed read
// from a log that simply ends.
bool is_os_failure(const Error& e) {
  return e.is<Error::Io>() && e.as<Error::Io>().error.os_code() != 0;
}

std::string optional_debug(const std::optional<Lsn>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace

namespace {

const std::shared_ptr<spdlog::logger>& message_log() {
  static const auto lg = log_target("vesk::pagecache::logger");
  return lg;
}
bool message_tracing() { return message_log()->should_log(spdlog::level::trace); }

// Equal to the constant of the same name in log.cpp, so a header near the end of the data is
// decoded from the same zero-padded bytes on both paths.
constexpr std::size_t kWindow = 128;

// One message classified in place: the header and payload are views into the segment buffer (or
// into `window` when the buffer ends within a header's reach), so the replay, which needs only
// where each message lies, copies and allocates nothing per message. Blob bytes are kept only
// when a caller asks for them.
struct ScannedMessage : MessageVerdict {
  MessageHeader header;
  std::span<const std::uint8_t> payload;
};

// The checks of reading one message from the file, in the same order, on bytes held in memory.
Result<void> scan_message(const SegmentBuffer& b, LogOffset lid, std::uint64_t expected_number,
                          const Inner& config, BlobReads blobs, bool keep_blob,
                          std::array<std::uint8_t, kWindow>& window, ScannedMessage& out) {
  const std::uint64_t z = config.segment_size;
  // With a segment size of 65536, lid 70000 gives a start of 65536 and a ceiling of 131072.
  const LogOffset seg_start = lid - lid % z;
  if (message_tracing())
    message_log()->trace("reading message from segment: {} at lid: {}", seg_start, lid);
  if (seg_start + SEG_HEADER_LEN > lid)
    fatal("assertion failed: seg_start + SEG_HEADER_LEN as LogOffset <= lid");
  const LogOffset ceiling = seg_start + z;
  if (ceiling - lid < MAX_MSG_HEADER_LEN) fatal("tried to read a message from the red zone");

  // The order matters: the first test keeps the unsigned subtraction in the second from wrapping.
  // A position exactly at the end of the read bytes passes and is decoded from the zero padding.
  if (lid < b.lid || lid - b.lid > b.len) return fill_error();
  const std::uint64_t off = lid - b.lid;
  // The header is decoded from the first 128 bytes at `lid`, zero beyond the buffer's end.
  std::span<const std::uint8_t> head;
  if (b.buf.size() - off >= kWindow) {
    head = std::span<const std::uint8_t>(b.buf.data() + off, kWindow);
  } else {
    window.fill(0);
    std::memcpy(window.data(), b.buf.data() + off, b.buf.size() - off);
    head = window;
  }
  std::span<const std::uint8_t> cursor = head;
  auto decoded = decode_message_header(cursor);
  if (!decoded) return std::move(decoded).error();
  // Stored in the result at once, because the verdict assigned at the end does not contain the
  // header.
  const MessageHeader& header = out.header = *decoded;
  if (message_tracing())
    message_log()->trace("read message header at lid {}: {}", lid, header.debug());
  // The decoder advances the cursor, so what it consumed is the header's length: 108 bytes left of
  // 128 means a header of 20.
  const std::uint64_t h = kWindow - cursor.size();
  if (lid + h > ceiling) fatal("assertion failed: lid + message_offset as LogOffset <= ceiling");
  // Compared with the room left rather than by adding up, so a huge length cannot overflow; the
  // check above keeps the subtraction from wrapping. With 500 bytes to the ceiling and a 20 byte
  // header, a length of 480 passes and 481 is corrupted.
  if (header.len > ceiling - lid - h) {
    if (message_tracing())
      message_log()->trace("read a corrupted message with impossibly long length {}",
                           header.debug());
    out.kind = LogRead::Kind::Corrupted;
    return {};
  }
  // Must be settled before judge_message, which is fatal for this kind once the checksum and
  // segment number match.
  if (header.kind == MessageKind::Corrupted) {
    if (message_tracing())
      message_log()->trace("read a corrupted message with Corrupted MessageKind: {}",
                           header.debug());
    out.kind = LogRead::Kind::Corrupted;
    return {};
  }
  const std::uint64_t n = header.len;
  // A payload inside the window may point into the caller's array, so the window has to outlive
  // the result. A longer one must lie wholly within the bytes read; the zero tail does not count
  // for it.
  if (n <= kWindow - h) {
    out.payload = head.subspan(h, n);
  } else {
    if (off + h > b.len || n > b.len - (off + h)) return fill_error();
    out.payload = std::span<const std::uint8_t>(b.buf.data() + off + h, n);
  }
  auto verdict = judge_message(header, head.first(h), out.payload, SegmentNumber{expected_number},
                               config, blobs, keep_blob);
  if (!verdict) return std::move(verdict).error();
  // Replaces only the base part; the header and payload set above stay.
  static_cast<MessageVerdict&>(out) = std::move(*verdict);
  return {};
}

}  // namespace

Result<LogRead> read_segment_message(const SegmentBuffer& b, LogOffset lid,
                                     std::uint64_t expected_segment_number,
                                     const RunningConfig& config, BlobReads blobs) {
  std::array<std::uint8_t, kWindow> window;
  ScannedMessage m;
  if (auto r = scan_message(b, lid, expected_segment_number, config.inner.inner(), blobs, true,
                            window, m);
      !r)
    return std::move(r).error();
  const std::span<const std::uint8_t> payload = m.payload;
  const MessageHeader header = m.header;
  LogRead out = log_read_of(std::move(m), header);
  // log_read_of leaves the bytes of an inline message empty, and the payload view may refer to the
  // local window, so the bytes are copied before returning.
  if (out.is_inline()) out.bytes.assign(payload.begin(), payload.end());
  return out;
}

Result<void> LogIter::read_segment() {
  const std::uint64_t s = config->segment_size;
  // The old buffer is set aside before any check can return, so its allocation survives every
  // outcome.
  if (segment_buffer) spare_ = std::move(segment_buffer->buf);
  segment_buffer.reset();
  if (segments.empty()) return iter_error("no segments remaining to iterate over");
  const auto [lsn, lid] = *segments.begin();
  if (max_lsn && lsn > *max_lsn) return iter_error("next segment is above our configured max_lsn");
  const Lsn c = cur_lsn.value_or(0);
  // Catches a segment that ends below the cursor. With a size of 65536 and a cursor at 200000, a
  // segment at 131072 ends at 196608 and is fatal, while one at 196608 is accepted.
  if (lsn + static_cast<Lsn>(s) < c)
    fatal("caller is responsible for providing segments that contain the initial cur_lsn value or "
          "higher");
  if (tracing())
    iter_log()->trace("LogIter::read_segment lsn: {} cur_lsn: {}", lsn, optional_debug(cur_lsn));

  auto header = read_segment_header(*config.file, lid);
  if (!header) return std::move(header).error();
  // next finds a message by adding its lsn modulo the segment size to the buffer's offset, which
  // works only if both the offset and the lsn are multiples of that size.
  if (lid % s != 0) {
    iter_log()->debug("segment offset not divisible by segment length");
    return Error::corruption();
  }
  const Lsn h = header->lsn;
  if (h % static_cast<Lsn>(s) != 0) {
    iter_log()->debug(
        "expected a segment header lsn that is divisible by the segment_size ({}) instead it was {}",
        s, h);
    return Error::corruption();
  }
  // The file holds another part of the log at this place than the segment map says, so the walk
  // must not go on into it.
  if (h != lsn) {
    iter_log()->debug("segment header lsn ({}) != expected lsn ({})", h, lsn);
    return iter_error("encountered torn segment");
  }
  if (tracing()) iter_log()->trace("read segment header {}", header->debug());

  // One buffer serves every segment of the walk: a fresh one per segment cost a large
  // allocation, its page faults and its zeroing each time. Only what the read left is zeroed.
  SegmentBuffer loaded;
  loaded.buf = std::move(spare_);
  loaded.buf.resize(s);
  auto n = io::pread_up_to(*config.file, loaded.buf, lid);
  if (!n) {
    spare_ = std::move(loaded.buf);
    return std::move(n).error();
  }
  if (tracing()) iter_log()->trace("setting stored segment buffer length to {} after read", *n);
  // A short read is no error here; scan_message reports it if a message needs the bytes that did
  // not come.
  loaded.len = std::min<std::uint64_t>(*n, s);
  std::fill(loaded.buf.begin() + static_cast<std::ptrdiff_t>(loaded.len), loaded.buf.end(), std::uint8_t{0});
  loaded.lid = lid;

  // The state moves on only after everything succeeded. The cursor is set to the first message
  // after the header, whatever position it held before.
  cur_lsn = h + static_cast<Lsn>(SEG_HEADER_LEN);
  segment_buffer = std::move(loaded);
  segments.erase(lsn);
  return {};
}

std::optional<LogIterItem> LogIter::next() {
  const std::uint64_t s = config->segment_size;
  const auto zs = static_cast<Lsn>(s);
  for (;;) {
    const Lsn c0 = cur_lsn.value_or(0);
    const auto in_seg = static_cast<std::uint64_t>(c0 % zs);
    // A new segment is due when none is loaded, when the cursor sits at a segment boundary because
    // the last message filled the segment exactly, or when the space left is too small for the
    // largest header. The last two also keep scan_message from its fatal checks.
    if (!segment_buffer || in_seg < SEG_HEADER_LEN || s - in_seg < MAX_MSG_HEADER_LEN) {
      if (auto loaded = read_segment(); !loaded) {
        iter_log()->debug("unable to load new segment: {}", loaded.error().debug());
        if (is_os_failure(loaded.error())) os_failure = std::move(loaded).error();
        return std::nullopt;
      }
    }
    if (max_lsn && *cur_lsn > *max_lsn) {
      iter_log()->debug("hit max_lsn {} in iterator, stopping", *max_lsn);
      return std::nullopt;
    }

    const Lsn c = *cur_lsn;
    // The file offset comes from the buffer, the expected segment number from the lsn. With a size
    // of 65536, a buffer at 327680 and an lsn of 131172, the message lies at 327780 and must carry
    // segment number 2.
    const LogOffset m = segment_buffer->lid + static_cast<std::uint64_t>(c % zs);
    std::array<std::uint8_t, kWindow> window;
    ScannedMessage r;
    auto read = scan_message(*segment_buffer, m, static_cast<std::uint64_t>(c / zs),
                             config.inner.inner(), blob_reads, false, window, r);
    if (!read) {
      iter_log()->debug("failed to read log message at lid {} with expected lsn {} during iteration: {}",
                        m, c, read.error().to_string());
      if (is_os_failure(read.error())) os_failure = std::move(read).error();
      return std::nullopt;
    }
    switch (r.kind) {
      case LogRead::Kind::Inline:
        if (tracing())
          iter_log()->trace("read inline flush with header {} in LogIter::next", r.header.debug());
        cur_lsn = c + r.size;
        return LogIterItem{log_kind_of(r.header.kind), r.header.pid, c, DiskPointer::inline_at(m),
                           r.size};
      case LogRead::Kind::Blob:
        if (tracing()) iter_log()->trace("read blob flush in LogIter::next");
        cur_lsn = c + r.size;
        return LogIterItem{log_kind_of(r.header.kind), r.header.pid, c,
                           DiskPointer::blob_at(m, r.blob_pointer), r.size};
      case LogRead::Kind::Canceled:
        if (tracing()) iter_log()->trace("read zeroed in LogIter::next");
        cur_lsn = c + r.size;
        continue;
      // The rest of the segment is filler. Dropping the buffer makes the next turn load the
      // following segment, while the cursor stays at the cap until then.
      case LogRead::Kind::Cap:
        if (tracing()) iter_log()->trace("read cap in LogIter::next");
        spare_ = std::move(segment_buffer->buf);
        segment_buffer.reset();
        continue;
      case LogRead::Kind::Corrupted:
        if (tracing())
          iter_log()->trace("read corrupted msg in LogIter::next as lid {} lsn {}", m, c);
        // Without a readable length there is no way to find the next message in this segment, so
        // the choice is to end the walk or go on with the next segment.
        if (!corrupt_ends_segment) return std::nullopt;
        spare_ = std::move(segment_buffer->buf);
        segment_buffer.reset();
        continue;
      case LogRead::Kind::DanglingBlob:
        iter_log()->debug("encountered dangling blob pointer at lsn {} ptr {}", c, r.blob_pointer);
        cur_lsn = c + r.size;
        continue;
      case LogRead::Kind::BatchManifest:
        // A batch counts only if the log reaches the lsn its manifest names. With max_lsn 5000, a
        // manifest naming 5200 ends the walk before any message of the batch is yielded; one
        // naming 5000 passes.
        if (max_lsn && r.manifest_lsn > *max_lsn) {
          iter_log()->debug(
              "cutting recovery short due to torn batch. required stable lsn: {} actual max "
              "possible lsn: {}",
              r.manifest_lsn, *max_lsn);
          return std::nullopt;
        }
        cur_lsn = c + r.size;
        continue;
    }
  }
}

}  // namespace vesk
