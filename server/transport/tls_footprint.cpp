#include "tls_footprint.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>

namespace koru {

namespace {
// OpenSSL may allocate on any thread that uses it; the counts are atomic.
std::atomic<std::size_t> allocated{0};
std::atomic<std::size_t> ownBytes{0};

void* CountedMalloc(std::size_t size, const char*, int) {
  void* block = std::malloc(size);
  if (block) allocated.fetch_add(malloc_usable_size(block), std::memory_order_relaxed);
  return block;
}

void CountedFree(void* block, const char*, int) {
  if (!block) return;
  allocated.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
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
