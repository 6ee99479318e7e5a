// Test helpers: a scratch store directory with an open "db" file, and a builder that lays out
// log segments byte by byte the way the log writes them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "config.hpp"
#include "lib.hpp"
#include "pagecache/logger.hpp"
#include "pagecache/parallel_io.hpp"
#include "serialization.hpp"

namespace vesk::testing {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A store directory under the system's temporary directory, removed at the end of the test.
class ScratchStore {
 public:
  explicit ScratchStore(std::uint64_t segment_size = 1024) {
    std::string tmpl = (fs::temp_directory_path() / "vesk-pc-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    dir = tmpl;
    Config c = config_new();
    c.set_path(dir);
    c.edit().segment_size = segment_size;
    auto running = config_open_files(c);
    if (!running) ADD_FAILURE() << running.error().to_string();
    config.emplace(std::move(*running));
  }
  ~ScratchStore() {
    config.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  ScratchStore(const ScratchStore&) = delete;
  ScratchStore& operator=(const ScratchStore&) = delete;

  const RunningConfig& cfg() const { return *config; }
  std::uint64_t seg() const { return (*config)->segment_size; }
  fs::path db() const { return dir / "db"; }
  Bytes db_bytes() const { return read_file(db()); }

  void write_at(LogOffset offset, const Bytes& bytes) const {
    auto r = pwrite_all(*config->file, bytes, offset);
    if (!r) ADD_FAILURE() << r.error().to_string();
  }
  void set_len(std::uint64_t len) const { (void)config->file->set_len(len); }

  std::vector<std::string> snapshot_names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      if (n.rfind("snap.", 0) == 0) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir;
  std::optional<RunningConfig> config;
};

// One segment's bytes as the log writes them: the segment header, then messages packed from
// offset 20.
class SegmentBuilder {
 public:
  SegmentBuilder(std::uint64_t segment_size, Lsn lsn, Lsn max_stable_lsn)
      : size_(segment_size), lsn_(lsn), bytes_(segment_size, 0), pos_(SEG_HEADER_LEN) {
    auto h = encode_segment_header(lsn, max_stable_lsn);
    std::memcpy(bytes_.data(), h.data(), h.size());
  }

  // Appends one message; returns its lsn. `corrupt_crc` stores a wrong checksum.
  Lsn add(MessageKind kind, PageId pid, const Bytes& payload, bool corrupt_crc = false) {
    MessageHeader h;
    h.kind = kind;
    h.segment_number = SegmentNumber{static_cast<std::uint64_t>(lsn_) / size_};
    h.pid = pid;
    h.len = payload.size();
    Bytes head = message_header_to_bytes(h);
    h.crc32 = message_crc32(head, payload) ^ (corrupt_crc ? 1u : 0u);
    head = message_header_to_bytes(h);
    Lsn at = lsn_ + static_cast<Lsn>(pos_);
    std::memcpy(bytes_.data() + pos_, head.data(), head.size());
    if (!payload.empty())
      std::memcpy(bytes_.data() + pos_ + head.size(), payload.data(), payload.size());
    pos_ += head.size() + payload.size();
    return at;
  }
  // A blob message: its payload is the blob pointer.
  Lsn add_blob(MessageKind kind, PageId pid, Lsn blob_pointer) {
    Bytes p(8);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(blob_pointer) >> (8 * i));
    return add(kind, pid, p);
  }
  // The Cap that fills the rest of the segment.
  Lsn cap() {
    Lsn at = lsn_ + static_cast<Lsn>(pos_);
    Bytes c = cap_message(SegmentNumber{static_cast<std::uint64_t>(lsn_) / size_}, size_ - pos_);
    std::memcpy(bytes_.data() + pos_, c.data(), std::min<std::size_t>(c.size(), size_ - pos_));
    pos_ = size_;
    return at;
  }
  // Raw bytes at the current position (garbage, torn writes).
  void raw(const Bytes& b) {
    std::memcpy(bytes_.data() + pos_, b.data(), b.size());
    pos_ += b.size();
  }
  void skip_to(std::uint64_t pos) { pos_ = pos; }

  std::uint64_t pos() const { return pos_; }
  Lsn next_lsn() const { return lsn_ + static_cast<Lsn>(pos_); }
  const Bytes& bytes() const { return bytes_; }
  Bytes& bytes() { return bytes_; }

 private:
  std::uint64_t size_;
  Lsn lsn_;
  Bytes bytes_;
  std::uint64_t pos_;
};

// The length a message with this payload takes in the log.
inline std::uint64_t message_size(PageId pid, std::uint64_t payload_len, Lsn lsn,
                                  std::uint64_t segment_size) {
  MessageHeader h;
  h.kind = MessageKind::InlineNode;
  h.segment_number = SegmentNumber{static_cast<std::uint64_t>(lsn) / segment_size};
  h.pid = pid;
  h.len = payload_len;
  return message_header_len(h) + payload_len;
}

}  // namespace vesk::testing
