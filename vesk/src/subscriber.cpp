/*
 * Connects writers to the subscribers of matching key prefixes. Subscribers sit in one map per
 * prefix, inside a registry map. A writer first reserves slots, then either completes or drops
 * them. Locks are taken in one order, the registry's before a prefix map's.
 */
#include "subscriber.hpp"

#include <algorithm>

namespace vesk {

SubscriberRegistry::~SubscriberRegistry() { disconnect_subscribers(*this); }

std::size_t SubscriberRegistry::add_subscriber(std::span<const std::uint8_t> prefix,
                                               EventSender sender, std::optional<Waker> waker) {
  // The counter is shared by all prefixes, so ids do not repeat between them.
  std::size_t id = next_id_.fetch_add(1);
  std::shared_ptr<SubscriberMap> map;
  {
    std::unique_lock lk(mu);
    auto& slot = prefixes[std::vector<std::uint8_t>(prefix.begin(), prefix.end())];
    if (!slot) slot = std::make_shared<SubscriberMap>();
    map = slot;
    std::unique_lock mlk(map->mu);
    map->entries.emplace(id, SubscriberEntry{std::move(waker), std::move(sender)});
  }
  // Set once the entry is in place; disconnect_subscribers does not clear it.
  ever_subscribed.store(true, std::memory_order_relaxed);
  return id;
}

std::optional<PendingBroadcast> reserve_subscribers(SubscriberRegistry& registry,
                                                    std::span<const std::uint8_t> key) {
  if (!registry.ever_subscribed.load(std::memory_order_relaxed)) return std::nullopt;
  std::shared_lock lk(registry.mu);
  PendingBroadcast out;
  for (const auto& [prefix, map] : registry.prefixes) {
    if (key.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), key.begin()))
      continue;
    std::shared_lock mlk(map->mu);
    for (auto& [id, entry] : map->entries) {
      auto [filler, result] = pending_result_pair<SubscriberEvent>();
      // Writers share the sender; a send is locked inside the channel.
      if (!entry.sender.send(std::move(result))) continue;
      out.entries.emplace_back(entry.waker, std::move(filler));
    }
  }
  if (out.entries.empty()) return std::nullopt;
  return out;
}

void complete_broadcast(PendingBroadcast broadcast, const SubscriberEvent& event) {
  for (auto& [waker, filler] : broadcast.entries) {
    // Filled before the wake, so the resumed task finds the event.
    std::move(filler).fill(event);
    if (waker) (*waker)();
  }
}

void drop_pending_broadcast(PendingBroadcast broadcast) {
  for (auto& [waker, filler] : broadcast.entries) {
    waker.reset();
    { auto unfilled = std::move(filler); }
  }
}

void disconnect_subscribers(SubscriberRegistry& registry) {
  std::shared_lock lk(registry.mu);
  for (const auto& [prefix, map] : registry.prefixes) {
    std::unordered_map<std::size_t, SubscriberEntry> moved;
    {
      std::unique_lock mlk(map->mu);
      // Emptying the map first lets the wakers run without its lock, though registry.mu is still
      // held shared.
      moved.swap(map->entries);
    }
    for (auto& [id, entry] : moved) {
      std::optional<Waker> waker = std::move(entry.waker);
      { EventSender gone = std::move(entry.sender); }
      if (waker) (*waker)();
    }
  }
}

}  // namespace vesk
