// LAN discovery: one UDP broadcast exchange on port 7440 tells a starting node where its peers'
// mesh listeners are.
//
// Every node runs a responder on UDP 7440 that answers each probe "TRALK_DISCOVER" with
// "TRALK_HERE:" and its mesh port in decimal. A starting node broadcasts one probe to
// 255.255.255.255:7440 and collects answers until one receive has waited the read time-out
// without an answer. Each answer becomes a mesh endpoint "tcp/<sender IPv4>:<port>"; the address
// is the datagram's source, the port its content. Nothing is de-duplicated or filtered: a node's
// own responder answers its own probe and its own endpoint is in the list like any other.
//
// The responder's socket sets no address-reuse option, so a second copy on the same computer
// cannot bind 7440: its responder logs "[discovery] responder failed: ..." and ends, while its
// scan still works.
//
// Log records carry the target "tovanka::discovery" (see log_target.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovanka/result.hpp"

namespace tovanka {

inline constexpr std::uint16_t kDiscoveryPort = 7440;
inline constexpr std::string_view kProbe = "TRALK_DISCOVER";
inline constexpr std::string_view kAnswerPrefix = "TRALK_HERE:";
inline constexpr std::chrono::milliseconds kScanReadTimeout{2000};
inline constexpr const char* kDiscoveryLogTarget = "tovanka::discovery";

// An IPv4 socket address as it came from the network.
struct SocketAddress {
    std::string ip;  // dotted decimal
    std::uint16_t port = 0;

    std::string to_string() const { return ip + ":" + std::to_string(port); }
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// One accepted answer of a scan: the endpoint text and who sent it.
using ScanAnswer = std::pair<std::string, SocketAddress>;

// Broadcasts one probe and returns the endpoints of every answer, in arrival order (possibly
// none). Never fails: every problem shows as a shorter list. Blocks for at least the 2 s read
// time-out once the probe is sent.
std::vector<std::string> discover_peers();

// The probe and answer collection with the read time-out `read_timeout`.
std::vector<ScanAnswer> scan(std::chrono::milliseconds read_timeout);

// The endpoint texts of `answers`, in the same order.
std::vector<std::string> collect_endpoints(const std::vector<ScanAnswer>& answers);

// Binds UDP 7440 and starts one detached thread that answers probes with `mesh_port` for the
// rest of the process; returns once the socket is bound, so that a scan right after it is
// answered by this node too. When the port cannot be bound (another copy holds it) or the thread
// cannot be started, "[discovery] responder failed: ..." is logged at error level and the node
// runs on without a responder.
void start_responder(std::uint16_t mesh_port);

// The responder loop on UDP 7440: returns only with an error (bind or broadcast option).
Result<void> run_responder(std::uint16_t mesh_port);

// The mesh port carried by an answer datagram, or nothing when the datagram is not a valid
// answer: at least 12 bytes, the prefix "TRALK_HERE:", then valid UTF-8 that, with Unicode white
// space trimmed at both ends, is an unsigned 16-bit decimal with an optional leading "+".
std::optional<std::uint16_t> parse_answer(std::span<const std::uint8_t> datagram);

// Whether a datagram is exactly the 14-byte probe.
bool is_probe(std::span<const std::uint8_t> datagram);

// The same exchange with the addresses made explicit, so that tests can keep their traffic on
// loopback: `scan_to` sends the probe to `destination` (broadcast is still enabled on the
// socket); `run_responder_on` binds `bind_port` instead of 7440.
std::vector<ScanAnswer> scan_to(const SocketAddress& destination, std::chrono::milliseconds read_timeout);
Result<void> run_responder_on(std::uint16_t bind_port, std::uint16_t mesh_port);

}  // namespace tovanka
