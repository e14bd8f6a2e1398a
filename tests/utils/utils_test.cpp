/*
 * Checks small helpers for bit reversal, gcd, duplicates, sorted keys, slice rotation, overlapping
 * views and null tests, mostly against fixed tables of inputs and results. Each test builds its
 * own data, so they share no state and can run in any order. The rotation table drives the copying
 * form, the in-place form and the copying form with one buffer as both source and destination, and
 * all three must agree. Misuse is expected to surface as FatalError.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "utils/utils.h"

namespace zelkfhe::utils {
namespace {

// Only the low bitLen bits are mirrored: with 10 bits, bit 0 moves to bit 9 and 1 becomes 512;
// with 3 bits, 110 becomes 011. Lengths outside 1 to 64 give 0.
TEST(BitReverse64, Table) {
  struct Case {
    uint64_t index;
    int bitLen;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {1, 10, 512},
      {6, 3, 3},
      {1, 1, 1},
      {0, 5, 0},
      {0b1011, 4, 0b1101},
      {0b1011 | (uint64_t{1} << 20), 4, 0b1101},  // bits above bitLen are ignored
      {1, 64, uint64_t{1} << 63},
      {uint64_t{1} << 63, 64, 1},
      {0x0123456789ABCDEFULL, 64, 0xF7B3D591E6A2C480ULL},
      {0xFFFF, 0, 0},
      {0xFFFF, -1, 0},
      {0xFFFF, -64, 0},
      {0xFFFF, 65, 0},
      {0xFFFF, 1000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BitReverse64(c.index, c.bitLen), c.want) << c.index << " " << c.bitLen;
  }
}

TEST(BitReverse64, IsAnInvolutionOnTheLowBits) {
  for (int bits = 1; bits <= 12; bits++) {
    // i stays below 2^bits, because higher bits would be dropped and the round trip could not
    // return them. The step of 7 samples both odd and even indexes.
    for (uint64_t i = 0; i < (uint64_t{1} << bits); i += 7) {
      EXPECT_EQ(BitReverse64(BitReverse64(i, bits), bits), i);
    }
  }
}

TEST(GCD, Table) {
  EXPECT_EQ(GCD(12, 18), 6u);
  EXPECT_EQ(GCD(18, 12), 6u);
  EXPECT_EQ(GCD(7, 0), 7u);
  EXPECT_EQ(GCD(0, 7), 7u);
  EXPECT_EQ(GCD(0, 0), 0u);
  EXPECT_EQ(GCD(17, 5), 1u);
  // 2^63 and 3 * 2^40 share only the factor 2^40. Both lie above 32 bits, so any narrowing would
  // change the result.
  EXPECT_EQ(GCD(uint64_t{1} << 63, uint64_t{3} << 40), uint64_t{1} << 40);
  EXPECT_EQ(Max(3, -4), 3);
  EXPECT_EQ(Min(3, -4), -4);
}

TEST(AllDistinct, Table) {
  EXPECT_TRUE(AllDistinct(std::vector<uint64_t>{}));
  EXPECT_TRUE(AllDistinct(std::vector<uint64_t>{1, 2, 3}));
  // The equal values are not neighbours, so comparing adjacent elements of the unsorted input
  // would miss them.
  EXPECT_FALSE(AllDistinct(std::vector<uint64_t>{1, 2, 1}));
  EXPECT_FALSE(AllDistinct(std::vector<int>{5, 5}));
}

TEST(GetSortedKeys, OrdersKeysOfAnyMap) {
  std::unordered_map<int, int> um = {{9, 0}, {1, 0}, {5, 0}};
  EXPECT_EQ(GetSortedKeys(um), (std::vector<int>{1, 5, 9}));
  std::map<uint64_t, const char*> m = {{9, "a"}, {1, "b"}, {5, "c"}};
  // GetKeys can be compared directly here only because std::map iterates in ascending order; an
  // unordered_map promises no order.
  EXPECT_EQ(GetKeys(m), (std::vector<uint64_t>{1, 5, 9}));
  EXPECT_EQ(GetSortedKeys(m), (std::vector<uint64_t>{1, 5, 9}));
  std::vector<int> s = {3, -1, 2};
  SortSlice(s);
  EXPECT_EQ(s, (std::vector<int>{-1, 2, 3}));
}

// Positive k rotates left: out[j] = s[(j + k) mod n]. For five elements, 7 acts like 2, and -6
// acts like -1 or 4.
TEST(Rotate, Table) {
  const std::vector<int> s = {1, 2, 3, 4, 5};
  struct Case {
    int64_t k;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {2, {3, 4, 5, 1, 2}}, {-1, {5, 1, 2, 3, 4}}, {7, {3, 4, 5, 1, 2}}, {0, {1, 2, 3, 4, 5}},
      {5, {1, 2, 3, 4, 5}}, {-6, {5, 1, 2, 3, 4}}, {4, {5, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    std::vector<int> out(5, 0);
    RotateSliceAllocFree(s, c.k, out);
    EXPECT_EQ(out, c.want) << c.k;
    std::vector<int> in = s;
    RotateSliceInPlace(in, c.k);
    EXPECT_EQ(in, c.want) << c.k;
    std::vector<int> same = s;
    // Source and destination are the same memory, so a plain forward copy would overwrite elements
    // before they were read.
    RotateSliceAllocFree(std::span<int>(same), c.k, std::span<int>(same));
    EXPECT_EQ(same, c.want) << c.k;
  }
}

TEST(Rotate, SeveralCyclesInPlace) {
  // n = 12, k = 8: gcd 4, four cycles of length 3.
  std::vector<int> s(12);
  for (int i = 0; i < 12; i++) s[static_cast<size_t>(i)] = i;
  // Position 0 takes from 8, 8 from 4 and 4 from 0, which closes a cycle after three elements.
  // Stopping there would leave the other nine unmoved.
  RotateSliceInPlace(s, 8);
  for (int j = 0; j < 12; j++) EXPECT_EQ(s[static_cast<size_t>(j)], (j + 8) % 12);
}

TEST(Rotate, LengthsAndEmptyInputs) {
  std::vector<int> a = {1, 2, 3}, b = {0, 0};
  try {
    RotateSliceAllocFree(a, 1, b);
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "cannot RotateSliceAllocFree: s and sout of different lengths");
  }
  std::vector<int> e1, e2;
  RotateSliceAllocFree(e1, 3, e2);  // does nothing
  EXPECT_TRUE(e2.empty());
  // Unlike the copying form, which accepts two empty slices, the in-place form rejects an empty
  // one.
  EXPECT_THROW(RotateSliceInPlace(e1, 1), FatalError);
}

TEST(Alias, Views) {
  std::vector<uint64_t> a(8), b(8);
  std::span<uint64_t> all(a);
  EXPECT_TRUE(Alias1D(all, all));
  // Elements 0 to 3 and 3 to 7 share element 3. The next pair meets at index 4 without sharing
  // anything, so it does not alias.
  EXPECT_TRUE(Alias1D(all.subspan(0, 4), all.subspan(3, 5)));
  EXPECT_FALSE(Alias1D(all.subspan(0, 4), all.subspan(4, 4)));
  EXPECT_FALSE(Alias1D(all, std::span<uint64_t>(b)));
  EXPECT_FALSE(Alias1D(all.subspan(0, 0), all));
  EXPECT_TRUE(Alias1D(a, a));
  std::vector<std::vector<uint64_t>> m1 = {a, b};
  std::vector<std::span<const uint64_t>> v1 = {std::span<const uint64_t>(a)};
  std::vector<std::span<const uint64_t>> v2 = {std::span<const uint64_t>(a).subspan(2)};
  std::vector<std::span<const uint64_t>> v3 = {std::span<const uint64_t>(b)};
  // v2 starts two elements into a, so overlap counts even when the starting addresses differ.
  EXPECT_TRUE(Alias2D<uint64_t>(v1, v2));
  EXPECT_FALSE(Alias2D<uint64_t>(v1, v3));
  EXPECT_FALSE(Alias2D<uint64_t>(v1, std::vector<std::span<const uint64_t>>{}));
  EXPECT_TRUE(Alias2D<uint64_t>(m1, m1));
}

TEST(IsNil, Kinds) {
  int x = 0;
  int* np = nullptr;
  EXPECT_TRUE(IsNil(np));
  EXPECT_FALSE(IsNil(&x));
  EXPECT_TRUE(IsNil(std::shared_ptr<int>()));
  EXPECT_FALSE(IsNil(std::make_shared<int>(1)));
  EXPECT_TRUE(IsNil(std::optional<int>()));
  EXPECT_TRUE(IsNil(std::function<void()>()));
  EXPECT_FALSE(IsNil(std::function<void()>([] {})));
  EXPECT_TRUE(IsNil(std::span<int>()));
  EXPECT_TRUE(IsNil(nullptr));
  // An int has no null state, so the question itself is an error rather than false.
  EXPECT_THROW(IsNil(5), FatalError);
}

}  // namespace
}  // namespace zelkfhe::utils
