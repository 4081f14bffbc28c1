#include "tls_footprint.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>

#include "record_block_pool.h"

namespace koru {

namespace {
// OpenSSL may allocate on any thread that uses it; the counts are atomic.
std::atomic<std::size_t> allocated{0};
std::atomic<std::size_t> ownBytes{0};

// Record buffers kept for reuse, per thread (the loop's is the one that
// matters). A kept block still counts as TLS memory. OpenSSL may still free
// after a thread's pool is gone (its clean-up at exit): nothing is kept then.
struct ThreadPool {
  RecordBlockPool pool;
  bool closed = false;
  ~ThreadPool() {
    closed = true;
    pool.Clear([](void* block, std::size_t usable) {
      allocated.fetch_sub(usable, std::memory_order_relaxed);
      std::free(block);
    });
  }
  bool Keep(void* block, std::size_t usable) { return !closed && pool.Keep(block, usable); }
};
thread_local ThreadPool recordBlocks;

void* CountedMalloc(std::size_t size, const char*, int) {
  if (void* kept = recordBlocks.pool.Take(size)) return kept;
  void* block = std::malloc(RecordBlockPool::NewBlockSize(size));
  if (block) allocated.fetch_add(malloc_usable_size(block), std::memory_order_relaxed);
  return block;
}

void CountedFree(void* block, const char*, int) {
  if (!block) return;
  const std::size_t usable = malloc_usable_size(block);
  if (recordBlocks.Keep(block, usable)) return;
  allocated.fetch_sub(usable, std::memory_order_relaxed);
  std::free(block);
}

void* CountedRealloc(void* block, std::size_t size, const char* file, int line) {
  if (size == 0) {  // what OpenSSL's own realloc does with it
    CountedFree(block, file, line);
    return nullptr;
  }
  const std::size_t before = block ? malloc_usable_size(block) : 0;
  void* moved = std::realloc(block, size);
  if (!moved) return nullptr;  // the old block stays, and its count
  allocated.fetch_sub(before, std::memory_order_relaxed);
  allocated.fetch_add(malloc_usable_size(moved), std::memory_order_relaxed);
  return moved;
}
}  // namespace

bool CountTlsAllocations() {
  return CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) == 1;
}

std::size_t TlsMemoryBytes() {
  return allocated.load(std::memory_order_relaxed) + ownBytes.load(std::memory_order_relaxed);
}

void NoteTlsBytes(std::ptrdiff_t delta) {
  ownBytes.fetch_add(static_cast<std::size_t>(delta), std::memory_order_relaxed);
}

}  // namespace koru
