// A Zenoh 1.x peer (wire protocol version 0x09) over TCP: the mesh session of a node.
//
// The session runs its own network thread. Every member of Session, Subscriber and ReplyChannel
// is safe to call from any thread, concurrently, unless said otherwise. No call waits on a
// subscriber's queue or on a slow peer: a put delivers to local subscribers, then writes to each
// idle link's socket without blocking (or leaves the message to the network thread), whatever
// the state of the queues or of the peers. It may wait a moment for the session's internal lock,
// which the network thread holds only while it handles what it has just read.
#pragma once

#include "zenoh/config.hpp"
#include "zenoh/keyexpr.hpp"
#include "zenoh/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brantover::zenoh {

using Bytes = std::vector<std::uint8_t>;

struct Sample {
  std::string key;  // the key the sample was published on
  Bytes payload;
};

// One answer to a get: either a sample or an error that a queryable sent (its payload).
struct Reply {
  std::optional<Sample> sample;
  Bytes error;  // meaningful when !sample
  bool ok() const noexcept { return sample.has_value(); }
};

namespace detail {
template <class T>
class Queue;
class SessionCore;
}  // namespace detail

// A subscription on one key expression with a first-in-first-out queue (nominal capacity 256
// samples). When the queue is past its capacity it keeps growing until its memory cap
// (Limits::subscriber_queue_max_bytes); past that the oldest samples are dropped with a log line.
// The publisher never waits for it. Move-only; destroying it (or `undeclare`) ends the
// subscription, tells the peers, and makes pending and later `recv`s fail once the queue is empty.
class Subscriber {
 public:
  Subscriber(Subscriber&&) noexcept;
  Subscriber& operator=(Subscriber&&) noexcept;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  ~Subscriber();

  const std::string& key_expr() const noexcept { return key_; }

  // Blocks until a sample arrives. Fails once the subscription or the session is closed and every
  // queued sample has been taken.
  Result<Sample> recv();
  // Like recv, but fails with the text "timeout" when nothing arrived within `timeout`.
  Result<Sample> recv_for(std::chrono::milliseconds timeout);
  // Takes a queued sample without waiting; nullopt when the queue is empty (closed or not).
  std::optional<Sample> try_recv();
  // True once the subscription or session is closed (queued samples may remain).
  bool closed() const;

  // Registers `wake`, called after samples are queued (once for the samples of one read from a
  // peer) and once when the queue closes, from the network thread or from a publishing thread. It must be short and must not block (post a task,
  // notify a waiter). Replaces an earlier one; an empty function removes it. Lets an async runtime
  // await samples without parking a thread.
  void set_notify(std::function<void()> wake);

  // Ends the subscription now (idempotent).
  void undeclare();

 private:
  friend class detail::SessionCore;
  Subscriber(std::shared_ptr<detail::SessionCore> core, std::uint32_t id, std::string key,
             std::shared_ptr<detail::Queue<Sample>> queue);
  std::weak_ptr<detail::SessionCore> core_;
  std::uint32_t id_ = 0;
  std::string key_;
  std::shared_ptr<detail::Queue<Sample>> queue_;
};

// The replies of one get, in arrival order. The channel closes when the query is finished: every
// peer it went to has said so, its link went away, or the query timed out. A query that no peer
// can answer finishes at once. Move-only.
class ReplyChannel {
 public:
  ReplyChannel(ReplyChannel&&) noexcept;
  ReplyChannel& operator=(ReplyChannel&&) noexcept;
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;
  ~ReplyChannel();

  // Blocks for the next reply; fails once the query is finished and every reply has been taken.
  Result<Reply> recv();
  Result<Reply> recv_for(std::chrono::milliseconds timeout);  // "timeout" when nothing came
  std::optional<Reply> try_recv();
  bool closed() const;
  void set_notify(std::function<void()> wake);  // as Subscriber::set_notify

 private:
  friend class detail::SessionCore;
  explicit ReplyChannel(std::shared_ptr<detail::Queue<Reply>> queue);
  std::shared_ptr<detail::Queue<Reply>> queue_;
};

struct GetOptions {
  // Zero means Config::query_timeout.
  std::chrono::milliseconds timeout{0};
};

class Session {
 public:
  // Listens on every listen endpoint (a failure to listen fails the open) and connects to every
  // connect endpoint. An endpoint that cannot be reached does not fail the open: it is retried in
  // the background, as is one whose link later breaks. Waits at most Config::open_wait for the
  // first attempts (handshake and the peer's initial declarations) so that the first put already
  // reaches the peers that were up. A link to ourselves, or a second link to a peer we already
  // have a link with, is dropped.
  static Result<std::shared_ptr<Session>> open(Config config);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes the session (as `close`).
  ~Session();

  // This peer's id as lower-case hex (the form Zenoh tools print).
  std::string zid() const;

  // Declares a subscriber on `key_expr`, announced to every peer. Fails on an invalid key
  // expression or a closed session.
  Result<Subscriber> declare_subscriber(std::string_view key_expr);

  // Publishes `payload` on `key` (a key expression without wildcards is expected, as in Zenoh).
  // Delivered at once to this session's matching subscribers, and sent to every peer that has a
  // matching subscriber (or has not yet told us its subscribers). Never waits for queues or
  // peers; large payloads are sent as fragments. Fails on an invalid key or a closed session.
  // Success means handed over, not received: `flush` waits until it has left the process.
  Result<void> put(std::string_view key, std::span<const std::uint8_t> payload);

  // Queries `selector` (a key expression, optionally followed by "?parameters") on the peers.
  // The replies arrive on the returned channel.
  Result<ReplyChannel> get(std::string_view selector, GetOptions options = {});

  // Waits until everything queued for the peers so far has been written to the sockets, or
  // `timeout` has passed; fails with "timeout" in that case.
  Result<void> flush(std::chrono::milliseconds timeout);

  // Closes every link and listener, stops the network thread, and closes every subscriber queue
  // and reply channel. Idempotent. REQUIRES: not called from a notify callback.
  void close();

  // Number of peers with an established link (for tests and diagnostics).
  std::size_t peer_count() const;

  explicit Session(std::shared_ptr<detail::SessionCore> core);

 private:
  std::shared_ptr<detail::SessionCore> core_;
};

}  // namespace brantover::zenoh
