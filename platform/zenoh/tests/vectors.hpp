// Loads the byte streams captured between two real Zenoh 1.x peers (tests/vectors/*.txt): one
// batch per line, "A>B" from the side that connected, "B>A" from the side that listened.
#pragma once

#include "zenoh/wire/codec.hpp"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zenoh_test {

using brantover::zenoh::wire::Bytes;

struct Batch {
  bool from_initiator = true;  // A>B
  Bytes bytes;
  std::string comment;
  bool dropped = false;  // the capturing proxy did not forward it
};

inline std::vector<Batch> load_vectors(const std::string& name) {
  std::ifstream in(std::string(ZENOH_VECTOR_DIR) + "/" + name);
  if (!in) throw std::runtime_error("missing vector file " + name);
  std::vector<Batch> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 4 || (line.rfind("A>B ", 0) != 0 && line.rfind("B>A ", 0) != 0)) continue;
    Batch b;
    b.from_initiator = line[0] == 'A';
    auto hash = line.find("  #");
    std::string hex = line.substr(4, hash == std::string::npos ? std::string::npos : hash - 4);
    b.bytes = brantover::zenoh::wire::from_hex(hex);
    if (hash != std::string::npos) b.comment = line.substr(hash + 3);
    b.dropped = b.comment.find("DROPPED") != std::string::npos;
    out.push_back(std::move(b));
  }
  return out;
}

// The 200,000-byte payload of the large-put captures: byte i = i mod 251.
inline Bytes large_payload() {
  Bytes p(200000);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i % 251);
  return p;
}

// The message the fragments of b1/b2 carry: PUSH(N,M) on the patch key, PUT of the payload.
inline Bytes large_push_message() {
  Bytes m = brantover::zenoh::wire::from_hex("7d0019");
  std::string key = "tralk/v1/field/sync/patch";
  m.insert(m.end(), key.begin(), key.end());
  for (auto b : brantover::zenoh::wire::from_hex("01c09a0c")) m.push_back(b);
  Bytes p = large_payload();
  m.insert(m.end(), p.begin(), p.end());
  return m;
}

// Restores the middle FRAGMENT batches that the capture file leaves out: each is 0x46, the SN,
// and the next `chunk` bytes of `message`, after a first chunk of `first_chunk` bytes.
inline std::vector<Batch> with_middle_fragments(std::vector<Batch> batches, const Bytes& message,
                                                std::size_t first_chunk, std::size_t middle_count,
                                                std::size_t chunk, std::uint64_t first_sn) {
  std::vector<Batch> out;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    out.push_back(batches[i]);
    if (!batches[i].bytes.empty() && batches[i].bytes[0] == 0xc6) {
      std::size_t offset = first_chunk;
      for (std::size_t k = 0; k < middle_count; ++k) {
        Batch b;
        b.from_initiator = batches[i].from_initiator;
        b.bytes.push_back(0x46);
        brantover::zenoh::wire::put_vle(b.bytes, first_sn + 1 + k);
        b.bytes.insert(b.bytes.end(), message.begin() + static_cast<std::ptrdiff_t>(offset),
                       message.begin() + static_cast<std::ptrdiff_t>(offset + chunk));
        offset += chunk;
        out.push_back(std::move(b));
      }
    }
  }
  return out;
}

}  // namespace zenoh_test
