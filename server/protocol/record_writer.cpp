#include "record_writer.h"

#include <cerrno>
#include <cstring>

namespace koru {

RecordWriter::RecordWriter(LockedFile& file, Done done, Flush flush)
    : file_(file), done_(std::move(done)), flush_(std::move(flush)), thread_([this] { Run(); }) {}

RecordWriter::~RecordWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

uint64_t RecordWriter::Submit(std::size_t slot, const UserRecord& record) {
  uint64_t ticket;
  {
    std::lock_guard lock(mutex_);
    ticket = nextTicket_++;
    queue_.push_back(Job{ticket, slot, record.bytes()});
  }
  wake_.notify_one();
  return ticket;
}

uint64_t RecordWriter::Batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

void RecordWriter::Run() {
  std::vector<Job> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything is written
      batch.assign(queue_.begin(), queue_.end());
      queue_.clear();
    }
    std::vector<std::string> failures;
    for (const Job& job : batch) {
      if (!file_.PutAt(static_cast<int64_t>(job.slot * kUserRecordSize), job.bytes.data(), kUserRecordSize))
        failures.push_back("WARNING: Could not write record " + std::to_string(job.slot) +
                           " of the userdatabase (" + std::strerror(errno) + ").");
    }
    const bool flushed = flush_ ? flush_(file_) : file_.Sync();
    if (!flushed)
      failures.push_back("WARNING: Could not flush the userdatabase (" + std::string(std::strerror(errno)) +
                         ").");
    {
      std::lock_guard lock(mutex_);
      ++batches_;
    }
    done_(batch.back().ticket, std::move(failures));
  }
}

}  // namespace koru
