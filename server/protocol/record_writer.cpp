#include "record_writer.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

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
    std::vector<uint64_t> failed;
    std::string problem;
    // What the batch overwrites, to put back when the flush fails: the file
    // then holds what the table will be put back to, not bytes that may or
    // may not reach the disk.
    const int64_t sizeBefore = file_.Size();
    std::vector<std::pair<int64_t, std::array<uint8_t, kUserRecordSize>>> before;
    for (const Job& job : batch) {
      const auto offset = static_cast<int64_t>(job.slot * kUserRecordSize);
      if (offset + static_cast<int64_t>(kUserRecordSize) <= sizeBefore) {
        before.emplace_back(offset, std::array<uint8_t, kUserRecordSize>{});
        if (file_.ReadAt(offset, before.back().second.data(), kUserRecordSize) !=
            static_cast<int64_t>(kUserRecordSize))
          before.pop_back();
      }
      if (file_.PutAt(offset, job.bytes.data(), kUserRecordSize)) continue;
      if (problem.empty())
        problem = "record " + std::to_string(job.slot) + ": " + std::string(std::strerror(errno));
      failed.push_back(job.ticket);
    }
    // An append cut short (a full disk, a file size limit) leaves part of a
    // record at the end: cut it off, so the file stays whole records.
    if (!failed.empty()) {
      const int64_t size = file_.Size();
      if (size > 0 && size % static_cast<int64_t>(kUserRecordSize) != 0)
        file_.Truncate(size - size % static_cast<int64_t>(kUserRecordSize));
    }
    const bool flushed = flush_ ? flush_(file_) : file_.Sync();
    if (!flushed) {
      if (problem.empty()) problem = "flush: " + std::string(std::strerror(errno));
      failed.clear();
      for (const Job& job : batch) failed.push_back(job.ticket);
      for (auto at = before.rbegin(); at != before.rend(); ++at)
        file_.PutAt(at->first, at->second.data(), kUserRecordSize);
      if (sizeBefore >= 0) file_.Truncate(sizeBefore);
      file_.Sync();
    }
    {
      std::lock_guard lock(mutex_);
      ++batches_;
    }
    done_(batch.back().ticket, std::move(failed), std::move(problem));
  }
}

}  // namespace koru
