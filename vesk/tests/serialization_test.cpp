/*
 * Pins the exact byte forms of varints, IVec strings, disk pointers, optional log positions,
 * counted sequences and Meta maps, and checks that they read back. A writer fills a Dest whose
 * size was worked out beforehand and a reader consumes a Cursor, so a wrong size or a misjudged
 * length shows up as leftover bytes. Bad input must come back as a Corruption error without a
 * location, while a caller's mistake, such as a destination that is too short, ends the process
 * and needs a death test.
 */
#include "serialization.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "meta.hpp"

using namespace vesk;
using Bytes = std::vector<std::uint8_t>;

namespace {
// Runs a writer on a buffer of exactly the given size and returns the bytes. The 0xAA fill keeps a
// byte that the writer skipped from passing for a written zero.
template <class F>
Bytes write(std::size_t size, F f) {
  Bytes out(size, 0xAA);
  Dest d(out);
  f(d);
  EXPECT_TRUE(d.empty()) << "writer left " << d.size() << " bytes of its exact size unused";
  return out;
}

// The ASSERT returns from this helper only, so a calling loop goes on to its next input; it also
// keeps as<> from being used on an error of another kind.
void expect_corruption_without_location(const Error& e) {
  ASSERT_TRUE(e.is<Error::Corruption>()) << e.debug();
  EXPECT_FALSE(e.as<Error::Corruption>().at.has_value());
}
}  // namespace

TEST(Varint, BytesAtEveryBoundary) {
  const std::uint64_t max = ~std::uint64_t{0};
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // The first byte picks the form. Up to 240 it is the value itself. 0xF1 to 0xF8 take one more
  // byte and mean 240 + 256 * (first - 0xF1) + second, so 300 is F1 3C because 300 - 240 = 60.
  // 0xF9 takes two bytes, high byte first, counted from 2288. From 0xFA on, three to eight bytes
  // hold the plain value, low byte first: 67824 is 0x0108F0, stored as F0 08 01.
  const std::vector<Case> cases = {
      {0, {0x00}},
      {240, {0xF0}},
      {241, {0xF1, 0x01}},
      {300, {0xF1, 0x3C}},
      {2287, {0xF8, 0xFF}},
      {2288, {0xF9, 0x00, 0x00}},
      {67823, {0xF9, 0xFF, 0xFF}},
      {67824, {0xFA, 0xF0, 0x08, 0x01}},
      {(1ull << 24) - 1, {0xFA, 0xFF, 0xFF, 0xFF}},
      {1ull << 24, {0xFB, 0x00, 0x00, 0x00, 0x01}},
      {(1ull << 32) - 1, {0xFB, 0xFF, 0xFF, 0xFF, 0xFF}},
      {1ull << 32, {0xFC, 0, 0, 0, 0, 0x01}},
      {1ull << 40, {0xFD, 0, 0, 0, 0, 0, 0x01}},
      {1ull << 48, {0xFE, 0, 0, 0, 0, 0, 0, 0x01}},
      {(1ull << 56) - 1, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {1ull << 56, {0xFF, 0, 0, 0, 0, 0, 0, 0, 0x01}},
      {max, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(varint_serialized_size(c.value), c.bytes.size()) << c.value;
    EXPECT_EQ(serialize_varint_to_vec(c.value), c.bytes) << c.value;
    Bytes with_tail = c.bytes;
    with_tail.push_back(0x42);
    Cursor in(with_tail);
    auto back = deserialize_varint(in);
    ASSERT_TRUE(back.ok()) << c.value;
    EXPECT_EQ(*back, c.value);
    EXPECT_EQ(in.size(), 1u) << "reader must consume exactly the varint";
  }
}

TEST(Varint, ReaderAcceptsLongerFormsThanNeeded) {
  // 5 would fit in one byte and so would 240, here written as 240 + 0 in the two-byte form.
  // Distinct byte strings can therefore decode to the same value, so encoded varints must not be
  // compared in place of their values.
  Bytes a = {0xFA, 0x05, 0x00, 0x00};
  Bytes b = {0xF1, 0x00};
  Cursor ca(a), cb(b);
  EXPECT_EQ(*deserialize_varint(ca), 5u);
  EXPECT_EQ(*deserialize_varint(cb), 240u);
}

TEST(Varint, TruncatedInputIsCorruption) {
  // The inputs are empty, or end before the byte count that their first byte promises: 0xF9 needs
  // two more and has one, 0xFF needs eight and has seven.
  for (Bytes in : {Bytes{}, Bytes{0xF1}, Bytes{0xF9, 0x00}, Bytes{0xFF, 1, 2, 3, 4, 5, 6, 7}}) {
    Cursor c(in);
    auto r = deserialize_varint(c);
    ASSERT_FALSE(r.ok());
    expect_corruption_without_location(r.error());
  }
}

TEST(IVecCodec, LengthThenBytesAndTheInlineRule) {
  EXPECT_EQ(write(1, [](Dest& d) { serialize_ivec(IVec(), d); }), Bytes{0x00});
  EXPECT_EQ(write(4, [](Dest& d) { serialize_ivec(IVec::from_slice("abc"), d); }),
            (Bytes{0x03, 'a', 'b', 'c'}));

  // 22 bytes is the longest string kept inline and 23 the first remote one. At 241 the length
  // prefix itself grows to two bytes, so that form is 243 bytes long.
  for (std::size_t n : {22u, 23u, 241u}) {
    IVec v = IVec::from_slice(std::string(n, 'k'));
    EXPECT_EQ(ivec_serialized_size(v), n + varint_serialized_size(n));
    Bytes form = write(ivec_serialized_size(v), [&](Dest& d) { serialize_ivec(v, d); });
    Cursor c(form);
    auto back = deserialize_ivec(c);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, v);
    EXPECT_EQ(back->form(), n <= 22 ? IVec::Form::Inline : IVec::Form::Remote);
    EXPECT_TRUE(c.empty());
  }

  // The prefix promises five bytes and two follow; the reader must fail instead of returning a
  // short string.
  Bytes runs_past_the_end = {0x05, 'a', 'b'};
  Cursor c(runs_past_the_end);
  auto r = deserialize_ivec(c);
  ASSERT_FALSE(r.ok());
  expect_corruption_without_location(r.error());
}

TEST(IVecCodec, WriterWithTooShortADestinationStops) {
  // The threadsafe style starts the test program afresh for the child and runs this test up to the
  // death statement, instead of going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bytes small(2);
  Dest d(small);
  EXPECT_DEATH(serialize_ivec(IVec::from_slice("abc"), d), "assertion failed: buf.len\\(\\) >= amount");
}

TEST(DiskPointerCodec, Forms) {
  struct Case {
    DiskPointer p;
    Bytes bytes;
    const char* debug;
  };
  // A tag byte comes first, 0 for inline and 1 for blob, then the offset as a varint. A blob adds
  // its second number as eight fixed bytes, low byte first. Offset 4096 becomes F9 07 10 because
  // 4096 - 2288 = 1808 = 0x0710.
  const std::vector<Case> cases = {
      {DiskPointer::inline_at(5), {0x00, 0x05}, "Inline(5)"},
      {DiskPointer::inline_at(4096), {0x00, 0xF9, 0x07, 0x10}, "Inline(4096)"},
      {DiskPointer::blob_at(5, 1), {0x01, 0x05, 0x01, 0, 0, 0, 0, 0, 0, 0}, "Blob(5, 1)"},
      {DiskPointer::blob_at(0, 77), {0x01, 0x00, 77, 0, 0, 0, 0, 0, 0, 0}, "Blob(0, 77)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(disk_pointer_serialized_size(c.p), c.bytes.size());
    EXPECT_EQ(write(c.bytes.size(), [&](Dest& d) { serialize_disk_pointer(c.p, d); }), c.bytes);
    Cursor in(c.bytes);
    auto back = deserialize_disk_pointer(in);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.p);
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(c.p.debug(), c.debug);
  }
  // In turn: an unknown tag, a tag without an offset, no input at all, and a blob whose second
  // number has three of its eight bytes.
  for (Bytes bad : {Bytes{0x02, 0x05}, Bytes{0x00}, Bytes{}, Bytes{0x01, 0x05, 1, 0, 0}}) {
    Cursor in(bad);
    auto r = deserialize_disk_pointer(in);
    ASSERT_FALSE(r.ok());
    expect_corruption_without_location(r.error());
  }
}

TEST(DiskPointerCodec, BlobOfAnInlinePointerStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An inline pointer has no second number to give, so asking for it is a programming error that
  // aborts, not an Error to handle.
  EXPECT_DEATH((void)DiskPointer::inline_at(3).blob(), "blob called on Internal disk pointer");
}

TEST(OptionalCodecs, NoneAndShiftedValues) {
  struct LsnCase {
    std::optional<Lsn> v;
    std::int64_t stored;
  };
  // Zero stands for no value, so lsns from 0 up are stored one higher and negative ones unchanged:
  // 41 becomes 42 and -1 stays -1. The two ranges cannot meet, which keeps decoding unambiguous.
  for (LsnCase c : {LsnCase{std::nullopt, 0}, LsnCase{0, 1}, LsnCase{41, 42}, LsnCase{-1, -1},
                    LsnCase{-7, -7}}) {
    Bytes form = write(8, [&](Dest& d) { serialize_optional_lsn(c.v, d); });
    Cursor in(form);
    EXPECT_EQ(*deserialize_i64_le(in), c.stored);
    Cursor again(form);
    EXPECT_EQ(*deserialize_optional_lsn(again), c.v);
  }
  // Offset 0 must stay apart from no offset, which is stored as the single byte 0.
  for (std::optional<LogOffset> v : {std::optional<LogOffset>{}, std::optional<LogOffset>{0},
                                     std::optional<LogOffset>{300}}) {
    Bytes form = write(optional_log_offset_serialized_size(v),
                       [&](Dest& d) { serialize_optional_log_offset(v, d); });
    Cursor in(form);
    EXPECT_EQ(*deserialize_optional_log_offset(in), v);
  }
  EXPECT_EQ(write(1, [](Dest& d) { serialize_optional_log_offset(std::nullopt, d); }), Bytes{0});
}

TEST(Sequences, CountedReadersStopAtTheEndOfInput) {
  Bytes two_varints = {0x05, 0xF1, 0x3C};
  Cursor c(two_varints);
  // The count is an upper limit. Three are asked for, the input ends after two, and that is a
  // success with a shorter result; a caller that needs the full count must check the size.
  auto ids = deserialize_varint_vec(3, c);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<std::uint64_t>{5, 300}));

  Bytes two_strings = {0x01, 'a', 0x02, 'b', 'c'};
  Cursor s(two_strings);
  auto keys = deserialize_ivecs(3, s);
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[1], IVec::from_slice("bc"));

  // Running out of input between items is fine, but inside an item it is an error: the second
  // length says nine and one byte is left.
  Bytes broken = {0x01, 'a', 0x09, 'b'};
  Cursor b(broken);
  EXPECT_FALSE(deserialize_ivecs(3, b).ok());

  Bytes limited = {0x01, 0x02, 0x03};
  Cursor l(limited);
  EXPECT_EQ(deserialize_varint_vec(2, l)->size(), 2u);
  EXPECT_EQ(l.size(), 1u);
}

TEST(Sequences, EntryRunEndsWithItsInputOrItsFirstFailure) {
  EntryReader empty(Cursor{});
  auto none = empty.next_deserialized_entry();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  Bytes run = {0x01, 'a', 0x05, 0x01, 'b', 0xF1};
  // The braces matter: with parentheses around Cursor(run) this line would declare a function.
  EntryReader r{Cursor(run)};
  auto first = r.next_deserialized_entry();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->first, IVec::from_slice("a"));
  EXPECT_EQ((*first)->second, 5u);
  // The second entry has its name but only the first byte of a two-byte varint. The failure is
  // reported once and the reader then counts as finished, so a loop that carries on after an error
  // still ends.
  EXPECT_FALSE(r.next_deserialized_entry().ok());
  auto after = r.next_deserialized_entry();
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value());
}

TEST(MetaCodec, ByteForms) {
  EXPECT_TRUE(serialize_meta_to_vec(Meta{}).empty());
  auto empty = collect_meta_entries({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->inner.empty());

  Meta abc;
  abc.inner[IVec::from_slice("abc")] = 2;
  EXPECT_EQ(meta_serialized_size(abc), 5u);
  EXPECT_EQ(serialize_meta_to_vec(abc), (Bytes{0x03, 'a', 'b', 'c', 0x02}));

  Meta two;
  // Inserted as b, a but written as a, b: the bytes follow the order of the names, so equal maps
  // give equal bytes.
  two.inner[IVec::from_slice("b")] = 300;
  two.inner[IVec::from_slice("a")] = 5;
  Bytes form = {0x01, 'a', 0x05, 0x01, 'b', 0xF1, 0x3C};
  EXPECT_EQ(serialize_meta_to_vec(two), form);
  auto back = collect_meta_entries(form);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, two);
  EXPECT_EQ(two.debug(), "Meta { inner: {[97]: 5, [98]: 300} }");
}

TEST(MetaCodec, LaterEntryForOneNameWinsAndBrokenPayloadsFail) {
  // The run holds b = 7, a = 3, b = 9. A repeated name is no error; the later value replaces the
  // earlier one.
  Bytes twice = {0x01, 'b', 0x07, 0x01, 'a', 0x03, 0x01, 'b', 0x09};
  auto m = collect_meta_entries(twice);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->inner.size(), 2u);
  EXPECT_EQ(m->inner.at(IVec::from_slice("b")), 9u);

  // The cuts fall in the value, in the middle of a name, and right after a name's length.
  for (Bytes bad : {Bytes{0x01, 'a', 0xF1}, Bytes{0x04, 'a', 'b'}, Bytes{0x01}}) {
    auto r = collect_meta_entries(bad);
    ASSERT_FALSE(r.ok());
    expect_corruption_without_location(r.error());
  }
}
