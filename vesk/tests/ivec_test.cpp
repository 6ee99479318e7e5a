/*
 * Checks byte strings that keep their content in one of three forms (inline, remote or a window
 * into another value) yet must compare and hash alike. The tests build values by copying a slice,
 * consuming a vector or cutting a subslice, then check form, bytes, order and hash. Others stress
 * shared ownership through copies, moves and assignment, expect the process to die on a bad range,
 * and cover lossy conversion to text.
 */
#include "vesk/ivec.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>
#include <vector>

using vesk::IVec;

namespace {
std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t fill = 7) {
  return std::vector<std::uint8_t>(n, fill);
}
}  // namespace

TEST(IVec, FormFollowsTheLengthForBothConstructors) {
  struct Case {
    std::size_t len;
    IVec::Form form;
  };
  // The switch lies between 22 and 23 bytes: 22 still fits inline, 23 is already remote, and both
  // constructors must agree on it.
  for (Case c : {Case{0, IVec::Form::Inline}, Case{1, IVec::Form::Inline},
                 Case{22, IVec::Form::Inline}, Case{23, IVec::Form::Remote},
                 Case{1000, IVec::Form::Remote}, Case{4096, IVec::Form::Remote}}) {
    auto src = bytes_of(c.len, 0x5a);
    IVec a = IVec::from_slice(std::span<const std::uint8_t>(src));
    IVec b = IVec::from_vec(bytes_of(c.len, 0x5a));
    EXPECT_EQ(a.form(), c.form) << c.len;
    EXPECT_EQ(b.form(), c.form) << c.len;
    EXPECT_EQ(a.size(), c.len);
    EXPECT_TRUE(std::equal(a.bytes().begin(), a.bytes().end(), src.begin(), src.end()));
    EXPECT_EQ(a, b);
  }
}

TEST(IVec, FromVecConsumesTheVector) {
  std::vector<std::uint8_t> v = bytes_of(1000, 3);
  IVec x = IVec::from_vec(std::move(v));
  EXPECT_TRUE(v.empty());  // NOLINT: moved-from vector is released
  EXPECT_EQ(x.size(), 1000u);
  EXPECT_EQ(x.bytes()[999], 3);
}

TEST(IVec, OrderIsBytewiseUnsignedThenShorterFirst) {
  const std::vector<IVec> sorted = {
      IVec(),
      IVec::from_slice("a"),
      IVec::from_slice("ab"),
      IVec::from_slice("abc"),
      IVec::from_slice("b"),
      IVec::from_slice(std::vector<std::uint8_t>{0x7f}),
      IVec::from_slice(std::vector<std::uint8_t>{0xff}),
  };
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      // Every pair is compared in both directions and each value with itself, so the list must be
      // strictly ascending. 0xff comes last only if bytes compare unsigned; as a signed char it
      // would be -1 and sort before "a".
      EXPECT_EQ(sorted[i] <=> sorted[j], i <=> j) << i << " vs " << j;
    }
  }
}

TEST(IVec, EqualityOrderAndHashIgnoreTheForm) {
  std::string long_text(40, 'q');
  IVec remote = IVec::from_slice(long_text);
  IVec other_remote = IVec::from_slice(long_text);
  // The base is 44 bytes long; skipping 2 and taking 40 leaves just the q's.
  IVec window = IVec::subslice(IVec::from_slice("xx" + long_text + "yy"), 2, 40);
  EXPECT_EQ(window.form(), IVec::Form::Subslice);
  EXPECT_EQ(remote, other_remote);
  EXPECT_EQ(remote, window);
  EXPECT_EQ(remote <=> window, std::strong_ordering::equal);
  EXPECT_EQ(std::hash<IVec>{}(remote), std::hash<IVec>{}(window));

  // Three bytes copied by from_slice are inline, so this sets a piece cut from a remote value
  // against an inline one.
  IVec short_remote_part = IVec::subslice(remote, 0, 3);
  EXPECT_EQ(short_remote_part, IVec::from_slice("qqq"));
  EXPECT_EQ(std::hash<IVec>{}(short_remote_part), std::hash<IVec>{}(IVec::from_slice("qqq")));
}

TEST(IVec, DebugFormListsDecimalBytes) {
  EXPECT_EQ(IVec().debug(), "[]");
  EXPECT_EQ(IVec::from_slice("hi").debug(), "[104, 105]");
  EXPECT_EQ(IVec::from_slice("no").debug(), "[110, 111]");
}

TEST(IVec, ClonesShareOneBlockAcrossThreads) {
  // Under AddressSanitizer a double free or an early free of the shared block shows up here.
  IVec original = IVec::from_slice(std::string(100, 'z'));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Capturing by value gives each thread its own copy, so the copies and destructions in the
    // loops run concurrently on the 100-byte value.
    threads.emplace_back([original] {
      for (int i = 0; i < 10000; ++i) {
        IVec copy = original;
        IVec moved = std::move(copy);
        ASSERT_EQ(moved.bytes()[99], 'z');
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(original.size(), 100u);
}

TEST(IVec, AssignmentReleasesThePreviousValue) {
  IVec a = IVec::from_slice(std::string(30, 'a'));
  IVec b = IVec::from_slice(std::string(30, 'b'));
  a = b;
  a = a;  // self-assignment keeps the block alive
  EXPECT_EQ(a, b);
  a = IVec::from_slice("x");
  EXPECT_EQ(a.form(), IVec::Form::Inline);
  EXPECT_EQ(b.bytes()[0], 'b');
}

TEST(IVec, SubsliceOutsideItsBlockStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  IVec base = IVec::from_slice(std::string(30, 'a'));
  // 20 + 11 = 31, one past the 30 bytes of the base.
  EXPECT_DEATH(IVec::subslice(base, 20, 11), "out of range");
}

TEST(IVec, ToStringIsLossyUtf8) {
  EXPECT_EQ(vesk::ivec_to_string(std::nullopt), std::nullopt);
  // 0x66 is a plain f; 0xff cannot occur in UTF-8 and turns into U+FFFD, whose encoding is EF BF
  // BD.
  EXPECT_EQ(vesk::ivec_to_string(IVec::from_slice(std::vector<std::uint8_t>{0x66, 0xff})),
            "f\xEF\xBF\xBD");
  EXPECT_EQ(vesk::ivec_to_string(IVec::from_slice("node-1")), "node-1");
  // A truncated sequence is one replacement; the byte that breaks it starts afresh.
  EXPECT_EQ(vesk::utf8_lossy(std::vector<std::uint8_t>{0xe2, 0x82, 0x41}), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(vesk::utf8_lossy(std::vector<std::uint8_t>{0xe2, 0x82, 0xac}), "\xE2\x82\xAC");
}
