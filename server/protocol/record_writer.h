// Writes user records on a thread of its own, so that waiting for the disk
// never holds up the event loop. Records are written in the order submitted;
// a batch (everything submitted while the previous batch was written) is
// flushed once, and then reported done with the ticket of its last record.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "locked_file.h"
#include "user_record.h"

namespace koru {

class RecordWriter {
 public:
  struct Job {
    uint64_t ticket;
    std::size_t slot;
    std::array<uint8_t, kUserRecordSize> bytes;
  };
  // Called on the writer's thread after each batch: every ticket up to the
  // given one is on disk, except the failed ones (in order; all of the batch
  // when the flush failed), with what went wrong the first time.
  using Done = std::function<void(uint64_t durable, std::vector<uint64_t> failed, std::string problem)>;
  // Flushes the file's data to disk; a seam for tests that need a slow disk.
  using Flush = std::function<bool(LockedFile& file)>;

  RecordWriter(LockedFile& file, Done done, Flush flush = {});
  // Writes everything submitted, then ends the thread.
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Queues the record for its slot; its ticket (tickets count up from 1).
  uint64_t Submit(std::size_t slot, const UserRecord& record);
  // Number of flushes so far (batches written).
  uint64_t Batches() const;

 private:
  void Run();

  LockedFile& file_;
  Done done_;
  Flush flush_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  uint64_t nextTicket_ = 1;
  uint64_t batches_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after everything it uses
};

}  // namespace koru
