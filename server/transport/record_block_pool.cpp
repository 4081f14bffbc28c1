/*
 * Keeps record-sized blocks in a bounded array used as a stack, so freed buffers are reused.
 */
#include "record_block_pool.h"

namespace koru {

void* RecordBlockPool::Take(std::size_t size) {
  if (!RecordSized(size)) return nullptr;
  // The newest first: the most recently touched memory.
  for (std::size_t i = count_; i-- > 0;) {
    if (blocks_[i].usable < size) continue;
    void* block = blocks_[i].block;
    // The last entry fills the gap, so the order below the top is not kept.
    blocks_[i] = blocks_[--count_];
    return block;
  }
  return nullptr;
}

bool RecordBlockPool::Keep(void* block, std::size_t usable) {
  if (!block || !RecordSized(usable) || count_ == kBound) return false;
  blocks_[count_++] = Kept{block, usable};
  return true;
}

}  // namespace koru
