// The ledger of buffers handed to a subscription's caller: each comes back
// once, released as it was allocated, and only the ledger's own are taken.
// (Released the wrong way, a buffer is a mismatch the sanitizer build
// reports.)
#include "subscriber/buffer_ledger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

namespace {

TEST(BufferLedger, EachBufferComesBackOnceTheWayItWasAllocated) {
  BufferLedger ledger;
  void* single = ledger.New(BufferKind::kSingle, 8);
  void* array = ledger.New(BufferKind::kArray, 601);
  ASSERT_NE(single, nullptr);
  ASSERT_NE(array, nullptr);
  std::memset(array, 'x', 601);
  char* text = new char[4]{'a', 'b', 'c', '\0'};
  ASSERT_TRUE(ledger.Record(text, BufferKind::kArray));
  EXPECT_EQ(ledger.Count(), 3u);

  int other = 0;
  struct Case {
    const char* what;
    void* buffer;
    bool released;
  };
  const Case cases[] = {
      {"a single value", single, true},
      {"the same again", single, false},
      {"an array", array, true},
      {"an address the ledger never gave out", &other, false},
      {"null", nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ledger.Release(c.buffer), c.released) << c.what;
  EXPECT_EQ(ledger.Count(), 1u);
  // What is left goes with the ledger.
  ledger.ReleaseAll();
  EXPECT_EQ(ledger.Count(), 0u);
  EXPECT_FALSE(ledger.Release(text));
}

}  // namespace
