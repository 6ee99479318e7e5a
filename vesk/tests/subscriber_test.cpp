// Write subscribers: who is reached for a key, what a completed or dropped reservation
// delivers, and how disconnection ends a subscriber.
#include "subscriber.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string_view>
#include <thread>

using namespace vesk;

namespace {

// Returns a view that owns nothing, so the characters must outlive its use; the string literals
// passed here do.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::string text(const IVec& v) {
  auto s = v.bytes();
  return std::string(s.begin(), s.end());
}

}  // namespace

// With nobody to reach, no broadcast is handed out at all, so a writer has nothing to complete or
// drop.
TEST(Subscribers, ANeverSubscribedRegistryReservesNothing) {
  SubscriberRegistry registry;
  EXPECT_FALSE(reserve_subscribers(registry, bytes("key")).has_value());
}

TEST(Subscribers, PrefixesMatchKeysThatStartWithThemShorterFirst) {
  SubscriberRegistry registry;
  auto [all_tx, all_rx] = channel_unbounded<EventSlot>();
  auto [ab_tx, ab_rx] = channel_unbounded<EventSlot>();
  auto [long_tx, long_rx] = channel_unbounded<EventSlot>();
  registry.add_subscriber(bytes("ab"), std::move(ab_tx));
  registry.add_subscriber(bytes(""), std::move(all_tx));
  registry.add_subscriber(bytes("abcdef"), std::move(long_tx));

  // Reserving already sends an open slot to each matching subscriber, before the event exists. The
  // returned broadcast keeps the filling ends, and completing it gives the event to those slots.
  auto none_for_long = reserve_subscribers(registry, bytes("abc"));
  ASSERT_TRUE(none_for_long.has_value());
  // "" and "ab" match "abc"; "abcdef" is longer than the key and does not.
  EXPECT_EQ(none_for_long->entries.size(), 2u);
  complete_broadcast(std::move(*none_for_long), SubscriberEvent::insert(IVec::from_slice(std::string_view("abc")),
                                                                        IVec::from_slice(std::string_view("v1"))));
  auto from_all = all_rx.try_recv();
  auto from_ab = ab_rx.try_recv();
  ASSERT_TRUE(from_all && from_ab);
  // An empty channel shows that the longer prefix was not sent a slot, not even an unfilled one.
  EXPECT_FALSE(long_rx.try_recv().has_value());
  auto e1 = pending_result_wait(std::move(*from_all));
  auto e2 = pending_result_wait(std::move(*from_ab));
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->kind, SubscriberEvent::Kind::Insert);
  EXPECT_EQ(text(e1->key), "abc");
  EXPECT_EQ(text(e2->value), "v1");

  // The empty prefix matches every key.
  auto other = reserve_subscribers(registry, bytes("zz"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->entries.size(), 1u);
  // Dropping the broadcast does not take back the slot that was sent; the subscriber still
  // receives it and finds no event in it.
  drop_pending_broadcast(std::move(*other));
  EXPECT_TRUE(all_rx.try_recv().has_value());
  EXPECT_FALSE(ab_rx.try_recv().has_value());
}

TEST(Subscribers, ARetriedWriteDeliversAnEmptySlotThenTheEvent) {
  SubscriberRegistry registry;
  // Room for four slots, so both reservations go through although nothing is received until later
  // on this same thread.
  auto [tx, rx] = channel_bounded<EventSlot>(4);
  std::atomic<int> wakes{0};
  registry.add_subscriber(bytes("k"), std::move(tx), Waker([&] { ++wakes; }));

  auto first = reserve_subscribers(registry, bytes("key"));
  ASSERT_TRUE(first.has_value());
  // Stands for a write attempt that failed. Its slot is closed without a value, which lets a
  // waiter move on, and the waker stays quiet because there is no event to fetch.
  drop_pending_broadcast(std::move(*first));
  EXPECT_EQ(wakes.load(), 0);
  auto second = reserve_subscribers(registry, bytes("key"));
  ASSERT_TRUE(second.has_value());
  complete_broadcast(std::move(*second), SubscriberEvent::remove(IVec::from_slice(std::string_view("key"))));
  EXPECT_EQ(wakes.load(), 1);

  auto slot1 = rx.try_recv();
  auto slot2 = rx.try_recv();
  ASSERT_TRUE(slot1 && slot2);
  // Slots arrive in the order of the reservations, so the first belongs to the dropped attempt. A
  // subscriber must take an empty result as "go on to the next slot", not as the end of the
  // stream.
  EXPECT_EQ(pending_result_wait(std::move(*slot1)), std::nullopt);
  auto ev = pending_result_wait(std::move(*slot2));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, SubscriberEvent::Kind::Remove);
}

TEST(Subscribers, AGoneSubscriberIsSkippedAndLeavesNoOpenSlot) {
  SubscriberRegistry registry;
  {
    auto [tx, rx] = channel_unbounded<EventSlot>();
    registry.add_subscriber(bytes(""), std::move(tx));
  }  // receiver gone: every send fails
  // A failed send leaves no entry in the broadcast, and with no entries left the result is the
  // same as for a registry without subscribers.
  EXPECT_FALSE(reserve_subscribers(registry, bytes("anything")).has_value());
}

TEST(Subscribers, AZeroCapacityChannelHoldsTheWriterUntilTheSubscriberTakes) {
  SubscriberRegistry registry;
  auto [tx, rx] = channel_zero_capacity<EventSlot>();
  registry.add_subscriber(bytes(""), std::move(tx));
  std::atomic<bool> reserved{false};
  // The reservation needs its own thread: a send into a zero-capacity channel finishes only when
  // the receiver takes the slot, so on one thread it would wait for the recv below forever.
  std::thread writer([&] {
    auto b = reserve_subscribers(registry, bytes("x"));
    reserved = true;
    ASSERT_TRUE(b.has_value());
    complete_broadcast(std::move(*b), SubscriberEvent::remove(IVec::from_slice(std::string_view("x"))));
  });
  auto slot = rx.recv();
  ASSERT_TRUE(slot);
  // The slot can be in hand before the writer has completed the broadcast; this wait bridges that
  // gap.
  auto ev = pending_result_wait(std::move(*slot));
  writer.join();
  EXPECT_TRUE(reserved.load());
  ASSERT_TRUE(ev);
  EXPECT_EQ(text(ev->key), "x");
}

TEST(Subscribers, DisconnectEndsTheChannelBeforeWakingTheSubscriber) {
  SubscriberRegistry registry;
  auto [tx, rx] = channel_unbounded<EventSlot>();
  bool disconnected_when_woken = false;
  EventReceiver* receiver = &rx;
  // The waker looks at the channel at the moment it is called. If it ran before the sender was
  // gone, a woken subscriber would find the channel still open and could go back to sleep with no
  // further wake to come.
  registry.add_subscriber(bytes("p"), std::move(tx),
                          Waker([&] { disconnected_when_woken = receiver->disconnected(); }));
  disconnect_subscribers(registry);
  EXPECT_TRUE(disconnected_when_woken);
  // Returns at once without a value, since the channel is both empty and ended.
  EXPECT_FALSE(rx.recv().has_value());
  // Disconnecting empties the subscriber list of the prefix but leaves the prefix itself in the
  // map, so at() still finds it.
  EXPECT_TRUE(registry.prefixes.at(std::vector<std::uint8_t>{'p'})->entries.empty());
}
