// The small process-local map: insertion order, duplicate keys, first-match
// lookup and removal, emptying.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "subscriber/QvSimpleMap.h"

namespace {

using Map = QvSimpleMap<int32_t, int16_t>;

// Every test builds its own map through Add and then checks what is left in it. Where exact
// content matters, this helper copies the entries by index into a vector, so one comparison with a
// literal list covers length, order, keys and values together. The growth test reads by index
// directly instead.
std::vector<std::pair<int32_t, int16_t>> Entries(const Map& map) {
  std::vector<std::pair<int32_t, int16_t>> entries;
  for (size_t i = 0; i < map.Count(); ++i) entries.emplace_back(map.KeyAt(i), map.ValueAt(i));
  return entries;
}

TEST(QvSimpleMap, AddAppendsEvenWhenTheKeyIsPresentAndLookupGivesTheFirst) {
  Map map;
  EXPECT_TRUE(map.IsEmpty());
  // No entry holds -1, so a write by the failed lookup below would show.
  int16_t value = -1;
  EXPECT_FALSE(map.Lookup(7, &value));
  EXPECT_EQ(value, -1);
  ASSERT_TRUE(map.Add(7, 1));
  ASSERT_TRUE(map.Add(3, 2));
  ASSERT_TRUE(map.Add(7, 3));
  EXPECT_EQ(Entries(map), (std::vector<std::pair<int32_t, int16_t>>{{7, 1}, {3, 2}, {7, 3}}));
  EXPECT_TRUE(map.Lookup(7, &value));
  EXPECT_EQ(value, 1);
  // A null output pointer makes the lookup a plain presence test.
  EXPECT_TRUE(map.Lookup(3, nullptr));
}

TEST(QvSimpleMap, RemovalDeletesTheFirstMatchAndKeepsTheOrderOfTheRest) {
  struct Case {
    std::vector<int32_t> keys;  // added with values 0, 1, 2, ...
    int32_t removed;
    bool found;
    std::vector<std::pair<int32_t, int16_t>> after;
  };
  // For keys 5, 6, 5, 6 the values are 0 to 3; removing 5 drops only (5, 0), and the later (5, 2)
  // stays between its neighbours.
  const Case cases[] = {
      {{1, 2, 3}, 1, true, {{2, 1}, {3, 2}}}, {{1, 2, 3}, 2, true, {{1, 0}, {3, 2}}},
      {{1, 2, 3}, 3, true, {{1, 0}, {2, 1}}}, {{5, 6, 5, 6}, 5, true, {{6, 1}, {5, 2}, {6, 3}}},
      {{1, 2}, 9, false, {{1, 0}, {2, 1}}},   {{}, 1, false, {}},
  };
  for (const Case& c : cases) {
    Map map;
    for (size_t i = 0; i < c.keys.size(); ++i) map.Add(c.keys[i], static_cast<int16_t>(i));
    EXPECT_EQ(map.Remove(c.removed), c.found);
    EXPECT_EQ(Entries(map), c.after) << "removing " << c.removed;
  }
}

TEST(QvSimpleMap, RemoveFirstMatchingLooksAtKeyAndValue) {
  Map map;
  map.Add(4, 10);
  map.Add(4, 20);
  map.Add(4, 20);
  // The second and third entries both match, yet only one may go; matching on the key alone would
  // take (4, 10).
  EXPECT_TRUE(map.RemoveFirstMatching([](int32_t k, int16_t v) { return k == 4 && v == 20; }));
  EXPECT_EQ(Entries(map), (std::vector<std::pair<int32_t, int16_t>>{{4, 10}, {4, 20}}));
  EXPECT_FALSE(map.RemoveFirstMatching([](int32_t, int16_t v) { return v == 30; }));
}

TEST(QvSimpleMap, ManyEntriesKeepTheirOrderThroughGrowthAndRemoveAllEmpties) {
  Map map;
  constexpr int32_t kCount = 1000;
  // Keys fall from 1000 to 1 while values rise from 0 to 999, so entries sorted by key would fail
  // the checks below.
  for (int32_t i = 0; i < kCount; ++i) ASSERT_TRUE(map.Add(kCount - i, static_cast<int16_t>(i)));
  ASSERT_EQ(map.Count(), static_cast<size_t>(kCount));
  for (int32_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(map.KeyAt(static_cast<size_t>(i)), kCount - i);
    ASSERT_EQ(map.ValueAt(static_cast<size_t>(i)), i);
  }
  map.RemoveAll();
  EXPECT_EQ(map.Count(), 0u);
  // Key 1 was the last one added, with value 999.
  EXPECT_FALSE(map.Lookup(1, nullptr));
  // Usable again after emptying.
  EXPECT_TRUE(map.Add(1, 1));
  EXPECT_EQ(map.Count(), 1u);
}

}  // namespace
