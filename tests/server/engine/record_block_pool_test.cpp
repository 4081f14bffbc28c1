// The pool of record-sized blocks behind OpenSSL's allocation hooks: it keeps
// record buffers only, at most its bound, and hands a kept block out again
// only for a request it is large enough for.
#include "record_block_pool.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <vector>

namespace koru::test {
namespace {

// Blocks of the pool are the test's to free: what the pool still keeps at the
// end is given back through Clear.
struct PoolFixture {
  RecordBlockPool pool;
  std::vector<void*> outside;  // blocks the pool refused or handed out
  ~PoolFixture() {
    pool.Clear([](void* block, std::size_t) { std::free(block); });
    for (void* block : outside) std::free(block);
  }
  void* Block(std::size_t usable) { return std::malloc(usable); }
};

TEST(RecordBlockPool, KeepsRecordSizedBlocksOnly) {
  struct Case {
    std::size_t usable;
    bool kept;
  };
  const Case cases[] = {
      {64, false},
      {RecordBlockPool::kMinBlock - 1, false},
      {RecordBlockPool::kMinBlock, true},
      {RecordBlockPool::kCommonBlock, true},
      {RecordBlockPool::kMaxBlock, true},
      {RecordBlockPool::kMaxBlock + 1, false},
      {64 * 1024, false},
  };
  for (const Case& c : cases) {
    PoolFixture fixture;
    void* block = fixture.Block(c.usable);
    const bool kept = fixture.pool.Keep(block, c.usable);
    EXPECT_EQ(kept, c.kept) << c.usable;
    EXPECT_EQ(fixture.pool.Count(), c.kept ? 1u : 0u) << c.usable;
    if (!kept) fixture.outside.push_back(block);
  }
}

TEST(RecordBlockPool, NeverKeepsMoreThanItsBound) {
  PoolFixture fixture;
  for (std::size_t i = 0; i < RecordBlockPool::kBound + 3; ++i) {
    void* block = fixture.Block(RecordBlockPool::kCommonBlock);
    const bool kept = fixture.pool.Keep(block, RecordBlockPool::kCommonBlock);
    EXPECT_EQ(kept, i < RecordBlockPool::kBound) << i;
    if (!kept) fixture.outside.push_back(block);
  }
  EXPECT_EQ(fixture.pool.Count(), RecordBlockPool::kBound);
}

TEST(RecordBlockPool, HandsOutOnlyABlockLargeEnough) {
  struct Case {
    std::size_t keptUsable;
    std::size_t request;
    bool reused;
  };
  const Case cases[] = {
      {RecordBlockPool::kCommonBlock, RecordBlockPool::kMinBlock, true},
      {RecordBlockPool::kCommonBlock, RecordBlockPool::kCommonBlock, true},
      {RecordBlockPool::kCommonBlock, RecordBlockPool::kCommonBlock + 1, false},
      {RecordBlockPool::kMaxBlock, RecordBlockPool::kMaxBlock, true},
      {RecordBlockPool::kMaxBlock, 1024, false},                            // no record's request
      {RecordBlockPool::kMaxBlock, RecordBlockPool::kMaxBlock + 1, false},  // nor this
  };
  for (const Case& c : cases) {
    PoolFixture fixture;
    void* block = fixture.Block(c.keptUsable);
    ASSERT_TRUE(fixture.pool.Keep(block, c.keptUsable));
    void* taken = fixture.pool.Take(c.request);
    EXPECT_EQ(taken, c.reused ? block : nullptr) << c.keptUsable << " for " << c.request;
    EXPECT_EQ(fixture.pool.Count(), c.reused ? 0u : 1u);
    if (taken) fixture.outside.push_back(taken);
  }
}

TEST(RecordBlockPool, NewRecordBuffersServeReadsAndWritesAlike) {
  struct Case {
    std::size_t request;
    std::size_t made;
  };
  const Case cases[] = {
      {1024, 1024},
      {RecordBlockPool::kMinBlock, RecordBlockPool::kCommonBlock},
      {RecordBlockPool::kCommonBlock, RecordBlockPool::kCommonBlock},
      {RecordBlockPool::kCommonBlock + 8, RecordBlockPool::kCommonBlock + 8},
      {64 * 1024, 64 * 1024},
  };
  for (const Case& c : cases) EXPECT_EQ(RecordBlockPool::NewBlockSize(c.request), c.made) << c.request;
}

}  // namespace
}  // namespace koru::test
