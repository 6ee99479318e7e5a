// Feeds arbitrary bytes to the batch and message decoders as one batch of a peer's stream. Beyond
// the sanitizers' checks: the message-at-a-time reading the link does must agree with the
// whole-FRAME decoder, on what it accepts and on every PUT's key and payload.
#include "zenoh/wire/codec.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

namespace wire = brantover::zenoh::wire;

namespace {

void check_frame(wire::ByteSpan payload) {
  auto whole = wire::decode_network_messages(payload);
  wire::Reader r(payload);
  std::size_t index = 0;
  bool failed = false;
  while (!r.empty()) {
    if (auto view = wire::read_push_put(r)) {
      if (!whole) continue;  // a later message fails the whole FRAME
      if (index >= whole.value().size()) std::abort();
      const auto* push = std::get_if<wire::Push>(&whole.value()[index].message);
      if (!push || !whole.value()[index].unsupported.empty()) std::abort();
      const auto* put = std::get_if<wire::PutBody>(&push->body);
      if (!put || push->key.scope != view->key.scope || push->key.suffix != view->key.suffix ||
          push->key.sender_mapping != view->key.sender_mapping ||
          wire::Bytes(view->payload.begin(), view->payload.end()) != put->payload)
        std::abort();
      ++index;
      continue;
    }
    const std::size_t before = r.position();
    (void)wire::read_network_message(r);
    if (!r.ok()) {
      failed = true;
      break;
    }
    if (r.position() == before) std::abort();  // no progress: the walk would never end
    ++index;
  }
  if (failed == whole.ok()) std::abort();
  if (whole && index != whole.value().size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wire::ByteSpan batch(data, size);
  auto decoded = wire::decode_batch(batch);
  if (!decoded) return 0;
  for (const auto& m : decoded.value()) {
    if (const auto* f = std::get_if<wire::Frame>(&m)) {
      check_frame(f->payload);
    } else if (const auto* g = std::get_if<wire::Fragment>(&m)) {
      // The head of a fragmented PUT: its payload starts inside what was read.
      if (auto head = wire::peek_push_put(g->chunk); head && head->payload_offset > g->chunk.size()) std::abort();
      (void)wire::decode_network_messages(g->chunk);
    }
  }
  return 0;
}
