#include "link.hpp"

#include <asio/write.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <random>

#include <sys/socket.h>
#include <sys/uio.h>
#include <cerrno>

namespace brantover::zenoh::detail {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kHandshakeTimeout{10};
// The timer wakes often enough that a keep-alive due every lease/4 goes out well before a peer
// with a short lease gives up on us, and that a silent peer is dropped close to its own lease.
constexpr std::chrono::milliseconds kMaxTick{1000};
constexpr std::chrono::milliseconds kMinTick{50};
constexpr std::size_t kMaxBatch = 65535;
// Handshake messages are small; a larger length this early is someone speaking another protocol.
constexpr std::size_t kMaxHandshakeBatch = 8192;
// Below this a fragment would carry next to nothing.
constexpr std::uint16_t kMinBatch = 64;
// Buffers handed to one sendmsg; more go through the asynchronous path.
constexpr std::size_t kMaxIov = 256;
// Room for several full batches per read: fewer wake-ups when a peer sends a large message.
constexpr std::size_t kRxBuffer = 256 * 1024;

std::uint64_t random_u64() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

std::uint64_t mask_for_resolution(std::uint8_t resolution) {
  switch (resolution & 0x03) {
    case 0: return 0xff;
    case 1: return 0xffff;
    case 2: return 0xffffffff;
    default: return ~0ull;
  }
}

std::string short_zid(const wire::Bytes& zid) { return wire::to_hex(zid); }

}  // namespace

Link::Link(SessionCore& core, asio::ip::tcp::socket socket, bool initiator, Connector* connector)
    : core_(core),
      socket_(std::move(socket)),
      timer_(core.io()),
      initiator_(initiator),
      connector_(connector),
      state_(initiator ? State::kInitAck : State::kInitSyn) {
  asio::error_code ec;
  auto remote = socket_.remote_endpoint(ec);
  name_ = ec ? std::string("?") : remote.address().to_string() + ":" + std::to_string(remote.port());
  rx_.resize(kRxBuffer);
  started_ = last_rx_ = last_tx_ = Clock::now();
}

Link::~Link() = default;

void Link::start() {
  if (initiator_) {
    wire::Init syn;
    syn.zid = core_.zid();
    syn.batch_size = core_.config().batch_size;
    syn.patch = 1;  // we mark the first fragment of every message
    wire::Bytes out;
    wire::encode(out, syn);
    send_raw(out);
  }
  read_more();
  timer_.expires_after(tick_period());
  timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    std::lock_guard net(self->core_.net_mutex());
    if (!ec) self->tick();
  });
}

void Link::tick() {
  if (state_ == State::kClosed) return;
  const auto now = Clock::now();
  if (state_ != State::kEstablished) {
    if (now - started_ > kHandshakeTimeout) {
      close("handshake not finished in time", std::nullopt, true);
      return;
    }
  } else {
    if (now - last_rx_ > peer_lease_) {
      close("nothing heard for the peer's lease of " + std::to_string(peer_lease_.count()) + " ms",
            wire::close_reason::kExpired, true);
      return;
    }
    // Keep-alives go straight to the socket queue; nothing here waits for anyone's subscribers.
    if (!writing_ && tx_queue_.empty() && now - last_tx_ >= core_.config().lease / 4) {
      wire::Bytes ka;
      wire::encode(ka, wire::KeepAlive{});
      send_raw(ka);
    }
  }
  timer_.expires_after(tick_period());
  timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    std::lock_guard net(self->core_.net_mutex());
    if (!ec) self->tick();
  });
}

std::chrono::milliseconds Link::tick_period() const {
  const auto own = std::chrono::duration_cast<std::chrono::milliseconds>(core_.config().lease) / 16;
  return std::clamp(std::min(own, peer_lease_ / 8), kMinTick, kMaxTick);
}

void Link::close(const std::string& why, std::optional<std::uint8_t> reason, bool warn) {
  if (state_ == State::kClosed) return;
  // What came whole before the reason to close is delivered, as it would have been a read earlier.
  flush_deliveries();
  const bool was_established = state_ == State::kEstablished;
  state_ = State::kClosed;
  const std::string who = peer_zid_.empty() ? name_ : short_zid(peer_zid_) + " (" + name_ + ")";
  if (warn) spdlog::warn("zenoh: link to {} closed: {}", who, why);
  else spdlog::info("zenoh: link to {} closed: {}", who, why);
  asio::error_code ec;
  if (reason && !writing_) {
    // Best effort and never blocking: a peer that does not read simply misses it.
    wire::Bytes msg;
    wire::encode(msg, wire::Close{true, *reason});
    wire::Bytes batch{static_cast<std::uint8_t>(msg.size()), 0};
    batch.insert(batch.end(), msg.begin(), msg.end());
    socket_.non_blocking(true, ec);
    asio::write(socket_, asio::buffer(batch), ec);
  }
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  timer_.cancel();
  core_.count_in_flight(-static_cast<std::int64_t>(tx_queue_.size() + tx_items_in_write_));
  tx_queue_.clear();
  tx_items_in_write_ = 0;
  tx_queued_bytes_ = 0;
  reassembly_[0] = {};
  reassembly_[1] = {};
  auto self = shared_from_this();
  core_.link_closed(this, was_established);
}

// ---- receive ----------------------------------------------------------------------------------

void Link::read_more() {
  if (state_ == State::kClosed) return;
  if (rx_.size() - rx_end_ < kMaxBatch + 2) {
    std::memmove(rx_.data(), rx_.data() + rx_begin_, rx_end_ - rx_begin_);
    rx_end_ -= rx_begin_;
    rx_begin_ = 0;
  }
  socket_.async_read_some(
      asio::buffer(rx_.data() + rx_end_, rx_.size() - rx_end_),
      [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
        std::lock_guard net(self->core_.net_mutex());
        if (self->state_ == State::kClosed) return;
        if (ec) {
          self->close(ec == asio::error::eof ? "the peer closed the connection" : "read failed: " + ec.message(),
                      std::nullopt, false);
          return;
        }
        self->rx_end_ += n;
        self->last_rx_ = Clock::now();
        const std::size_t limit = self->state_ == State::kEstablished ? self->batch_size_ : kMaxHandshakeBatch;
        while (self->rx_end_ - self->rx_begin_ >= 2) {
          const std::uint8_t* p = self->rx_.data() + self->rx_begin_;
          const std::size_t len = static_cast<std::size_t>(p[0]) | (static_cast<std::size_t>(p[1]) << 8);
          if (len > limit) {
            self->close("batch of " + std::to_string(len) + " bytes is larger than the agreed " +
                            std::to_string(limit),
                        wire::close_reason::kInvalid, true);
            return;
          }
          if (self->rx_end_ - self->rx_begin_ < 2 + len) break;
          self->on_batch(wire::ByteSpan(p + 2, len));
          if (self->state_ == State::kClosed) return;
          self->rx_begin_ += 2 + len;
        }
        self->flush_deliveries();
        if (self->rx_begin_ == self->rx_end_) self->rx_begin_ = self->rx_end_ = 0;
        self->read_more();
      });
}

void Link::on_batch(wire::ByteSpan batch) {
  if (batch.empty()) return;
  auto decoded = wire::decode_batch(batch);
  if (!decoded) {
    close("malformed batch: " + decoded.error().message, wire::close_reason::kInvalid, true);
    return;
  }
  for (const auto& msg : decoded.value()) {
    if (state_ == State::kClosed) return;
    if (state_ != State::kEstablished) {
      on_handshake(msg);
      continue;
    }
    if (const auto* frame = std::get_if<wire::Frame>(&msg)) {
      on_frame(*frame);
    } else if (const auto* fragment = std::get_if<wire::Fragment>(&msg)) {
      on_fragment(*fragment);
    } else if (const auto* c = std::get_if<wire::Close>(&msg)) {
      close("the peer sent CLOSE (reason " + std::to_string(c->reason) + ")", std::nullopt, false);
    } else if (std::holds_alternative<wire::Init>(msg) || std::holds_alternative<wire::Open>(msg)) {
      close("handshake message on an open link", wire::close_reason::kInvalid, true);
    }
    // KEEP_ALIVE and ignored messages: hearing them is all that matters.
  }
}

// Both roles refuse the same INIT terms: another protocol version or batches too small to carry
// a message header.
bool Link::accept_init_terms(const wire::Init& init) {
  if (init.version != wire::kProtocolVersion) {
    close("unsupported protocol version " + std::to_string(init.version), wire::close_reason::kUnsupported, true);
    return false;
  }
  if (init.batch_size < kMinBatch) {
    close("batch size " + std::to_string(init.batch_size) + " is too small", wire::close_reason::kUnsupported, true);
    return false;
  }
  return true;
}

// What both roles take from the peer's INIT: who it is and the smaller batch, its sequence-number
// resolution and the patch level both sides speak.
void Link::adopt_init_terms(const wire::Init& init) {
  peer_zid_ = init.zid;
  peer_whatami_ = init.whatami;
  batch_size_ = std::min(init.batch_size, core_.config().batch_size);
  resolution_ = init.resolution;
  sn_mask_ = mask_for_resolution(resolution_);
  patch_ = std::min<std::uint64_t>(init.patch.value_or(0), 1);
}

void Link::on_handshake(const wire::TransportMessage& msg) {
  const Config& cfg = core_.config();
  if (const auto* c = std::get_if<wire::Close>(&msg)) {
    close("the peer refused the link (reason " + std::to_string(c->reason) + ")", std::nullopt, false);
    return;
  }
  switch (state_) {
    case State::kInitSyn: {  // acceptor
      const auto* init = std::get_if<wire::Init>(&msg);
      if (!init || init->ack) return close("expected INIT", wire::close_reason::kInvalid, true);
      if (!accept_init_terms(*init)) return;
      if (init->zid == core_.zid()) return close("the peer is this session itself", std::nullopt, false);
      adopt_init_terms(*init);
      cookie_.resize(16);
      for (auto& b : cookie_) b = static_cast<std::uint8_t>(random_u64());
      wire::Init ack;
      ack.ack = true;
      ack.zid = core_.zid();
      ack.batch_size = batch_size_;
      ack.resolution = resolution_;
      ack.cookie = cookie_;
      if (init->patch) ack.patch = patch_;
      wire::Bytes out;
      wire::encode(out, ack);
      send_raw(out);
      state_ = State::kOpenSyn;
      return;
    }
    case State::kInitAck: {  // initiator
      const auto* init = std::get_if<wire::Init>(&msg);
      if (!init || !init->ack) return close("expected INIT-ACK", wire::close_reason::kInvalid, true);
      if (!accept_init_terms(*init)) return;
      if (init->zid == core_.zid()) {
        if (connector_) connector_->self = true;
        return close("the endpoint is this session itself", std::nullopt, false);
      }
      adopt_init_terms(*init);
      tx_sn_ = random_u64() & sn_mask_;
      wire::Open syn;
      syn.lease_ms = static_cast<std::uint64_t>(cfg.lease.count());
      syn.initial_sn = tx_sn_;
      syn.cookie = init->cookie;
      wire::Bytes out;
      wire::encode(out, syn);
      send_raw(out);
      state_ = State::kOpenAck;
      return;
    }
    case State::kOpenSyn: {  // acceptor
      const auto* open = std::get_if<wire::Open>(&msg);
      if (!open || open->ack) return close("expected OPEN", wire::close_reason::kInvalid, true);
      if (open->cookie != cookie_) return close("OPEN with a wrong cookie", wire::close_reason::kInvalid, true);
      peer_lease_ = std::chrono::milliseconds(std::max<std::uint64_t>(open->lease_ms, 1000));
      become_established();
      return;
    }
    case State::kOpenAck: {  // initiator
      const auto* open = std::get_if<wire::Open>(&msg);
      if (!open || !open->ack) return close("expected OPEN-ACK", wire::close_reason::kInvalid, true);
      peer_lease_ = std::chrono::milliseconds(std::max<std::uint64_t>(open->lease_ms, 1000));
      become_established();
      return;
    }
    default:
      return;
  }
}

void Link::become_established() {
  auto admission = core_.admit(peer_zid_, initiator_, this);
  if (admission == SessionCore::Admission::kDrop) {
    if (connector_) connector_->known_peer = peer_zid_;
    close("a link to this peer exists already", wire::close_reason::kMaxLinks, false);
    return;
  }
  if (!initiator_) {
    tx_sn_ = random_u64() & sn_mask_;
    wire::Open ack;
    ack.ack = true;
    ack.lease_ms = static_cast<std::uint64_t>(core_.config().lease.count());
    ack.initial_sn = tx_sn_;
    wire::Bytes out;
    wire::encode(out, ack);
    send_raw(out);
  }
  state_ = State::kEstablished;
  last_rx_ = Clock::now();
  core_.link_established(shared_from_this());
}

void Link::on_frame(const wire::Frame& frame) { on_network_messages(frame.payload); }

void Link::on_fragment(const wire::Fragment& f) {
  // The SN is not tied to the FRAME sequence: some peers number fragments on another counter
  // and flag them best effort. Only continuity inside one message matters.
  Reassembly& r = reassembly_[f.reliable ? 1 : 0];
  if (f.drop) {
    r = {};
    return;
  }
  const std::size_t limit = core_.config().limits.max_reassembly_bytes;
  wire::ByteSpan chunk = f.chunk;
  if (f.first || (patch_ == 0 && !r.active)) {
    r = {};
    r.active = true;
    // The usual large message is one PUSH/PUT: collect its payload straight into its own buffer.
    if (auto head = wire::peek_push_put(chunk); head && head->payload_offset + head->payload_size <= limit) {
      r.data.reserve(head->payload_size);
      chunk = chunk.subspan(head->payload_offset);
      r.push = std::move(head);
    }
  } else if (!r.active) {
    return;  // the beginning of this message never reached us
  } else if (f.sn != r.next_sn) {
    spdlog::debug("zenoh: fragment gap from {}: dropping a partial message", name_);
    r = {};
    return;
  }
  const std::size_t cap = r.push ? r.push->payload_size : limit;
  if (r.data.size() + chunk.size() > cap) {
    close(r.push ? std::string("fragments run past the message they announced")
                 : "fragmented message larger than the limit of " + std::to_string(limit) + " bytes",
          wire::close_reason::kInvalid, true);
    return;
  }
  r.data.insert(r.data.end(), chunk.begin(), chunk.end());
  r.next_sn = (f.sn + 1) & sn_mask_;
  if (!f.more) {
    Reassembly done = std::move(r);
    r = {};
    if (done.push) {
      if (done.data.size() != done.push->payload_size) {
        close("fragments end before the message they announced", wire::close_reason::kInvalid, true);
        return;
      }
      if (auto key = resolve(done.push->key)) {
        flush_deliveries();  // behind the PUTs already gathered
        core_.deliver_local(*key, std::move(done.data));
      }
      return;
    }
    flush_deliveries();
    on_network_messages(done.data);
    flush_deliveries();  // its PUTs point into `done`
  }
}

std::optional<std::string> Link::resolve(const wire::WireExpr& expr) const {
  if (expr.scope == 0) {
    if (expr.suffix.empty()) return std::nullopt;
    return expr.suffix;
  }
  if (!expr.sender_mapping) return std::nullopt;  // we never declare ids of our own
  auto it = keyexprs_.find(expr.scope);
  if (it == keyexprs_.end()) return std::nullopt;
  return it->second + expr.suffix;
}

bool Link::resolve_into(const wire::WireExpr& expr, std::string& out) const {
  if (expr.scope == 0) {
    if (expr.suffix.empty()) return false;
    out.assign(expr.suffix);
    return true;
  }
  if (!expr.sender_mapping) return false;
  auto it = keyexprs_.find(expr.scope);
  if (it == keyexprs_.end()) return false;
  out.assign(it->second);
  out.append(expr.suffix);
  return true;
}

// Declared key texts can be long and chained onto each other; what one peer may make us hold is
// bounded by a count and by this many bytes.
constexpr std::size_t kMaxDeclaredBytes = 16u << 20;

void Link::remember(std::map<std::uint64_t, std::string>& table, std::uint64_t id, std::string key) {
  forget(table, id);
  declared_bytes_ += key.size();
  table[id] = std::move(key);
}

void Link::forget(std::map<std::uint64_t, std::string>& table, std::uint64_t id) {
  auto it = table.find(id);
  if (it == table.end()) return;
  declared_bytes_ -= it->second.size();
  table.erase(it);
}

bool Link::within_declaration_limit() {
  const std::size_t count = keyexprs_.size() + subscribers_.size() + queryables_.size() + tokens_;
  const std::size_t limit = core_.config().limits.max_declarations_per_link;
  if (count <= limit && declared_bytes_ <= kMaxDeclaredBytes) return true;
  close(count > limit ? "more than " + std::to_string(limit) + " declarations"
                      : "declared key expressions over " + std::to_string(kMaxDeclaredBytes) + " bytes",
        wire::close_reason::kInvalid, true);
  return false;
}

void Link::on_network_messages(wire::ByteSpan data) {
  frame_items_.clear();
  wire::Reader r(data);
  while (!r.empty()) {
    if (auto push = wire::read_push_put(r)) {
      frame_items_.emplace_back(std::move(*push));
      continue;
    }
    frame_items_.emplace_back(wire::read_network_message(r));
    if (!r.ok()) {
      frame_items_.clear();
      close("malformed network message: " + r.why(), wire::close_reason::kInvalid, true);
      return;
    }
  }
  for (auto& item : frame_items_) {
    if (state_ == State::kClosed) return;
    if (auto* push = std::get_if<wire::PushPutView>(&item)) {
      if (!resolve_into(push->key, key_scratch_)) {
        spdlog::debug("zenoh: PUSH from {} on an unknown key expression", name_);
        continue;
      }
      if (pending_keys_.empty() || pending_keys_.back() != key_scratch_) pending_keys_.push_back(key_scratch_);
      pending_.push_back(IncomingSample{static_cast<std::uint32_t>(pending_keys_.size() - 1), push->payload});
      continue;
    }
    act_on(std::get<wire::DecodedNetwork>(item));
  }
  frame_items_.clear();
}

void Link::flush_deliveries() {
  if (pending_.empty()) {
    pending_keys_.clear();
    return;
  }
  core_.deliver_many(pending_keys_, pending_);
  pending_.clear();
  pending_keys_.clear();
}

void Link::act_on(wire::DecodedNetwork& item) {
  if (!item.unsupported.empty()) {
    spdlog::warn("zenoh: ignoring a message from {}: {}", name_, item.unsupported);
    return;
  }
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, wire::Push>) {
          auto key = resolve(m.key);
          if (!key) {
            spdlog::debug("zenoh: PUSH from {} on an unknown key expression", name_);
            return;
          }
          if (auto* put = std::get_if<wire::PutBody>(&m.body)) {
            flush_deliveries();  // behind the PUTs already gathered
            core_.deliver_local(*key, std::move(put->payload));
          }
        } else if constexpr (std::is_same_v<T, wire::Declare>) {
          on_declare(m);
        } else if constexpr (std::is_same_v<T, wire::Interest>) {
          std::optional<std::string> restriction;
          if (m.key) {
            restriction = resolve(*m.key);
            if (!restriction) return;
          }
          core_.answer_interest(*this, m, restriction);
        } else if constexpr (std::is_same_v<T, wire::Request>) {
          // This session answers no queries: say so at once, or the querier waits for its timeout.
          auto out = std::make_shared<wire::Bytes>();
          wire::encode(*out, wire::ResponseFinal{m.id});
          enqueue(std::move(out), true);
        } else if constexpr (std::is_same_v<T, wire::Response>) {
          auto key = resolve(m.key);
          if (!key) return;
          m.key = wire::WireExpr{0, *key, true};
          core_.on_response(this, std::move(m));
        } else if constexpr (std::is_same_v<T, wire::ResponseFinal>) {
          core_.on_response_final(this, m.request_id);
        }
      },
      item.message);
}

void Link::on_declare(wire::Declare& d) {
  std::visit(
      [&](auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, wire::DeclKeyExpr>) {
          auto key = resolve(body.key);
          if (!key) return;
          remember(keyexprs_, body.id, std::move(*key));
          within_declaration_limit();
        } else if constexpr (std::is_same_v<T, wire::UndeclKeyExpr>) {
          forget(keyexprs_, body.id);
        } else if constexpr (std::is_same_v<T, wire::DeclEntity>) {
          if (body.kind == wire::Entity::kToken) {
            ++tokens_;
            within_declaration_limit();
            return;
          }
          auto key = resolve(body.key);
          if (!key) return;
          remember(body.kind == wire::Entity::kSubscriber ? subscribers_ : queryables_, body.id, std::move(*key));
          within_declaration_limit();
        } else if constexpr (std::is_same_v<T, wire::UndeclEntity>) {
          if (body.kind == wire::Entity::kToken) {
            if (tokens_) --tokens_;
          } else {
            forget(body.kind == wire::Entity::kSubscriber ? subscribers_ : queryables_, body.id);
          }
        } else if constexpr (std::is_same_v<T, wire::DeclFinal>) {
          if (d.interest_id.value_or(0) == 0 && !finalized_) {
            finalized_ = true;
            core_.on_final_declarations(this);
          }
        }
      },
      d.body);
}

bool Link::wants_push(const std::string& key) const {
  if (!finalized_) return true;
  for (const auto& [id, expr] : subscribers_)
    if (keyexpr_intersects(expr, key)) return true;
  return false;
}

bool Link::may_answer(const std::string& key) const {
  if (!finalized_) return true;
  for (const auto& [id, expr] : queryables_)
    if (keyexpr_intersects(expr, key)) return true;
  return false;
}

// ---- send -------------------------------------------------------------------------------------

void Link::send_raw(const wire::Bytes& transport_message) {
  enqueue(std::make_shared<const wire::Bytes>(transport_message), false);
}

void Link::enqueue(std::shared_ptr<const wire::Bytes> bytes, bool network) {
  if (state_ == State::kClosed) return;
  const std::size_t cap = core_.config().limits.max_tx_queue_bytes;
  if (network && tx_queued_bytes_ + bytes->size() > cap) {
    if (!tx_overflow_logged_) {
      spdlog::warn("zenoh: send queue to {} is over {} bytes: dropping messages until it drains", name_, cap);
      tx_overflow_logged_ = true;
    }
    return;
  }
  tx_queued_bytes_ += bytes->size();
  tx_queue_.push_back(OutItem{std::move(bytes), network});
  core_.count_in_flight(1);
  write_more();
}

void Link::write_more() {
  while (!writing_ && !tx_queue_.empty() && state_ != State::kClosed) {
    if (!write_once()) return;
  }
  if (tx_queued_bytes_ == 0) tx_overflow_logged_ = false;
}

// Sends what is queued. Returns true when everything went out at once; otherwise the rest goes
// out asynchronously (writing_ is set) or the link is failing.
bool Link::write_once() {
  tx_headers_.clear();
  tx_hold_.clear();
  struct Segment {
    bool header;
    std::size_t index;  // into tx_headers_ or tx_hold_
    std::size_t offset, size;
  };
  std::vector<Segment> segments;
  // Batches may not exceed the agreed size; some peers count the length prefix in it.
  const std::size_t limit = static_cast<std::size_t>(batch_size_) - 2;
  constexpr std::size_t kNoFrame = ~std::size_t{0};
  std::size_t frame = kNoFrame;  // the FRAME batch being filled
  auto close_frame = [&] {
    if (frame == kNoFrame) return;
    wire::Bytes& b = tx_headers_[frame];
    const std::size_t len = b.size() - 2;
    b[0] = static_cast<std::uint8_t>(len & 0xff);
    b[1] = static_cast<std::uint8_t>(len >> 8);
    frame = kNoFrame;
  };
  std::size_t items = 0;
  std::size_t bytes_in_write = 0;
  while (!tx_queue_.empty() && bytes_in_write < (16u << 20)) {
    OutItem item = std::move(tx_queue_.front());
    tx_queue_.pop_front();
    tx_queued_bytes_ -= item.bytes->size();
    bytes_in_write += item.bytes->size();
    ++items;
    const wire::Bytes& m = *item.bytes;
    if (!item.network) {
      close_frame();
      wire::Bytes b{static_cast<std::uint8_t>(m.size() & 0xff), static_cast<std::uint8_t>(m.size() >> 8)};
      b.insert(b.end(), m.begin(), m.end());
      tx_headers_.push_back(std::move(b));
      segments.push_back({true, tx_headers_.size() - 1, 0, 0});
      continue;
    }
    if (frame != kNoFrame && tx_headers_[frame].size() - 2 + m.size() <= limit) {
      auto& b = tx_headers_[frame];
      b.insert(b.end(), m.begin(), m.end());
      continue;
    }
    close_frame();
    if (1 + wire::vle_size(tx_sn_) + m.size() <= limit) {
      wire::Bytes b{0, 0};
      wire::encode_frame_header(b, true, next_sn());
      b.insert(b.end(), m.begin(), m.end());
      tx_headers_.push_back(std::move(b));
      segments.push_back({true, tx_headers_.size() - 1, 0, 0});
      frame = tx_headers_.size() - 1;
      continue;
    }
    // Too large for one batch: FRAGMENTs, each header with its own slice of the message.
    tx_hold_.push_back(item.bytes);
    const std::size_t hold = tx_hold_.size() - 1;
    std::size_t offset = 0;
    bool first = true;
    while (offset < m.size()) {
      const std::uint64_t sn = next_sn();
      const std::size_t header = wire::fragment_header_size(sn, first);
      const std::size_t chunk = std::min(limit - header, m.size() - offset);
      const bool more = offset + chunk < m.size();
      const std::size_t len = header + chunk;
      wire::Bytes b{static_cast<std::uint8_t>(len & 0xff), static_cast<std::uint8_t>(len >> 8)};
      wire::encode_fragment_header(b, true, more, sn, first);
      tx_headers_.push_back(std::move(b));
      segments.push_back({true, tx_headers_.size() - 1, 0, 0});
      segments.push_back({false, hold, offset, chunk});
      offset += chunk;
      first = false;
    }
  }
  close_frame();
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(segments.size());
  std::size_t total = 0;
  for (const auto& p : segments) {
    if (p.header) buffers.emplace_back(asio::buffer(tx_headers_[p.index]));
    else buffers.emplace_back(tx_hold_[p.index]->data() + p.offset, p.size);
    total += buffers.back().size();
  }
  // Straight to the socket when the kernel takes it all: no thread hop on the common path.
  std::size_t sent = 0;
  if (buffers.size() <= kMaxIov) {
    iovec iov[kMaxIov];
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      iov[i].iov_base = const_cast<void*>(buffers[i].data());
      iov[i].iov_len = buffers[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = buffers.size();
    ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        const std::string why = std::string("write failed: ") + std::strerror(errno);
        writing_ = true;
        tx_items_in_write_ = items;
        asio::post(socket_.get_executor(), [self = shared_from_this(), why] {
          std::lock_guard net(self->core_.net_mutex());
          self->close(why, std::nullopt, false);
        });
        return false;
      }
      n = 0;
    }
    sent = static_cast<std::size_t>(n);
  }
  if (sent == total) {
    core_.count_in_flight(-static_cast<std::int64_t>(items));
    tx_hold_.clear();
    last_tx_ = Clock::now();
    return true;
  }
  // The rest waits for the socket to drain, on the network thread.
  std::vector<asio::const_buffer> rest;
  for (const auto& b : buffers) {
    if (sent >= b.size()) {
      sent -= b.size();
      continue;
    }
    rest.emplace_back(static_cast<const std::uint8_t*>(b.data()) + sent, b.size() - sent);
    sent = 0;
  }
  writing_ = true;
  tx_items_in_write_ = items;
  asio::post(socket_.get_executor(), [self = shared_from_this(), rest = std::move(rest)] {
    std::lock_guard net(self->core_.net_mutex());
    if (self->state_ == State::kClosed) return;
    asio::async_write(self->socket_, rest, [self](const asio::error_code& ec, std::size_t) {
      std::lock_guard net(self->core_.net_mutex());
      if (self->state_ == State::kClosed) return;
      self->writing_ = false;
      self->core_.count_in_flight(-static_cast<std::int64_t>(self->tx_items_in_write_));
      self->tx_items_in_write_ = 0;
      self->tx_hold_.clear();
      if (ec) {
        self->close("write failed: " + ec.message(), std::nullopt, false);
        return;
      }
      self->last_tx_ = Clock::now();
      self->write_more();
    });
  });
  return false;
}

}  // namespace brantover::zenoh::detail
