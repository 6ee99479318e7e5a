// The log handle and the read side of the log: reading one logged item back by its disk
// pointer, classifying what lies at an offset, and reading a segment header.
//
// Thread safety: a `Log` is a shared handle; copies may be used from any thread at once. Reads
// are positional and take no lock; `log_read` may block until the item is durable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "config.hpp"
#include "pagecache/iobuf.hpp"
#include "pagecache/logger.hpp"
#include "pagecache/page_state.hpp"

namespace vesk {

// The log of one open store: its IO buffers and its configuration. Releasing the last handle
// flushes the log and syncs "db" (unless a background failure was parked).
class Log {
 public:
  const std::shared_ptr<IoBufs>& iobufs() const { return state_->iobufs; }
  const RunningConfig& config() const { return state_->config; }
  long use_count() const { return state_.use_count(); }

  // "Log { iobufs: IoBufs { buf: 0x... }, config: ... }"
  std::string debug() const;

 private:
  struct State {
    std::shared_ptr<IoBufs> iobufs;
    RunningConfig config;
    State(std::shared_ptr<IoBufs> b, RunningConfig c) : iobufs(std::move(b)), config(std::move(c)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { iobufs_drop(iobufs); }
  };
  friend Result<Log> log_start(RunningConfig config, const Snapshot& snapshot);
  explicit Log(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Starts the log where the recovered snapshot says it continues.
Result<Log> log_start(RunningConfig config, const Snapshot& snapshot);

// What a read found at a position.
struct LogRead {
  enum class Kind : std::uint8_t { Inline, Blob, Canceled, Cap, Corrupted, DanglingBlob, BatchManifest };
  Kind kind = Kind::Corrupted;
  MessageHeader header;             // Inline, Blob, DanglingBlob
  std::vector<std::uint8_t> bytes;  // Inline: the payload; Blob: the blob's bytes
  Lsn blob_pointer = 0;             // Blob, DanglingBlob
  Lsn manifest_lsn = 0;             // BatchManifest
  SegmentNumber segment_number;     // Cap
  std::uint32_t size = 0;           // the message's whole length in the log (0 for a Blob read
                                    // straight from its file)

  bool is_inline() const { return kind == Kind::Inline; }
  bool is_blob() const { return kind == Kind::Blob; }
  const char* kind_name() const;
  // e.g. "Canceled(40)", "Cap(SegmentNumber(3))", "Corrupted"
  std::string debug() const;
};

// Reads `len` bytes at a log offset; the end of the data leaves the rest of the buffer alone
// (returns the count read).
struct LogReader {
  std::function<Result<std::size_t>(std::span<std::uint8_t>, LogOffset)> read_up_to;
  std::function<Result<void>(std::span<std::uint8_t>, LogOffset)> read_exact;
};
// The reader over the "db" file.
LogReader file_reader(const File& file);

// The item logged for `pid` at (lsn, pointer), once the log is durable up to it.
Result<LogRead> log_read(const Log& log, PageId pid, Lsn lsn, const DiskPointer& pointer);

// A reusable buffer for reads of whole messages. Its bytes are never zero-filled: a read fills
// what it uses. Not shared between threads.
class ReadBuffer {
 public:
  // `n` writable bytes; earlier contents are not kept.
  std::span<std::uint8_t> take(std::size_t n);
  // Room for `n` bytes keeping the first `keep` of the current ones.
  std::span<std::uint8_t> grow(std::size_t n, std::size_t keep);
  // The payload of the last Inline read made through this buffer.
  std::span<const std::uint8_t> payload() const { return payload_; }
  void set_payload(std::span<const std::uint8_t> p) { payload_ = p; }
  // Lets go of a large buffer so that one big message does not stay allocated per thread.
  void trim();

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t cap_ = 0;
  std::span<const std::uint8_t> payload_;
};

// This thread's buffer for the page cache's reads of page fragments.
ReadBuffer& thread_read_buffer();

// `log_read` for a caller that knows the message's whole length in the log (header included,
// 0 when unknown), as the page cache does from when it logged it: the message comes in with one
// positional read into `buf` where `log_read` needs a window read and a second one for a longer
// payload. Every check and every result are `log_read`'s; a length that proves too short only
// costs the second read. An Inline read's payload stays in `buf.payload()` (its `bytes` are left
// empty) until the next read through `buf`; a Blob read carries its bytes as usual.
Result<LogRead> log_read_sized(const Log& log, PageId pid, Lsn lsn, const DiskPointer& pointer,
                               std::uint64_t log_size, ReadBuffer& buf);
// `read_message` reading `size_hint` bytes (at least the 128-byte window) at once into `buf`;
// an Inline read's payload is left in `buf.payload()` as above.
Result<LogRead> read_message_sized(const LogReader& reader, LogOffset lid,
                                   SegmentNumber expected_segment_number, const Inner& config,
                                   std::uint64_t size_hint, ReadBuffer& buf);

// Whether reading a blob message also reads its blob file. Recovery leaves the files alone while
// it walks the log: most blobs it meets are replaced later in the log and never needed, and a
// damaged blob must not be taken for a tear of the log.
enum class BlobReads : bool { Read, Skip };

// What a message turns out to be once its header bytes (`head`) and payload are in memory and
// the checks that need no payload (length within the segment, not the Corrupted kind) have
// passed: its checksum, its segment number against `expected`, its kind, and for a blob message
// its file (read unless `blobs` is Skip; its bytes kept only when `keep_blob`). Both the reads
// from the file and the walk over a segment held in memory end here, so they judge alike.
struct MessageVerdict {
  LogRead::Kind kind = LogRead::Kind::Corrupted;
  std::uint32_t size = 0;  // the message's whole length in the log
  Lsn blob_pointer = 0;
  Lsn manifest_lsn = 0;
  SegmentNumber segment_number;
  std::vector<std::uint8_t> blob_bytes;
};
Result<MessageVerdict> judge_message(const MessageHeader& header, std::span<const std::uint8_t> head,
                                     std::span<const std::uint8_t> payload,
                                     SegmentNumber expected, const Inner& config, BlobReads blobs,
                                     bool keep_blob);
// The read that a verdict stands for; an Inline read's bytes are left to the caller.
LogRead log_read_of(MessageVerdict&& verdict, const MessageHeader& header);

// Classifies the message at `lid`. Anything that can be read but is wrong (length beyond the
// segment, Corrupted kind, bad checksum, another segment's number) is a Corrupted read; read
// failures and undecodable headers are errors. With BlobReads::Skip a blob message is a Blob read
// with no bytes, whatever state its file is in.
Result<LogRead> read_message(const LogReader& reader, LogOffset lid,
                             SegmentNumber expected_segment_number, const Inner& config,
                             BlobReads blobs = BlobReads::Read);
// Reads the 20-byte segment header at `lid`; a wrong checksum gives ok false, a short read an
// Io error.
Result<SegmentHeader> read_segment_header(const File& file, LogOffset lid);

// Loads every logged fragment of a page, in order, through the page cache's `pull` (called as
// pull(pid, lsn, pointer) and returning a Result of one update); the first error ends it.
template <class Pull, class Fragments>
auto pull_fragments(Pull&& pull, PageId pid, const Fragments& fragments)
    -> Result<std::vector<std::decay_t<decltype(std::declval<Pull&>()(pid, Lsn{}, std::declval<const DiskPointer&>()).value())>>> {
  using Update = std::decay_t<decltype(pull(pid, Lsn{}, std::declval<const DiskPointer&>()).value())>;
  std::vector<Update> out;
  out.reserve(fragments.size());
  for (const auto& f : fragments) {
    auto u = pull(pid, f.lsn, f.pointer);
    if (!u) return std::move(u).error();
    out.push_back(std::move(u).value());
  }
  return out;
}

}  // namespace vesk
