/*
 * Loads a file of fixed-size user records into individually owned UserRecord objects, skipping
 * free slots, and writes the remaining records back over the same open file. Before writing, Save
 * keeps the file's previous bytes. It writes them back when a save fails, and RestoreBeforeSave
 * can write them back later. ReadSnapshot reads a file without keeping it open.
 */
#include "user_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace koru {

UserDatabase::OpenResult UserDatabase::TakeRecords(const std::vector<uint8_t>& bytes) {
  records_.clear();
  // A size that is not a whole number of records gives Damaged with no records loaded. Free slots
  // are dropped, so the next Save writes the file without them.
  if (bytes.size() % kUserRecordSize != 0) return OpenResult::Damaged;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kUserRecordSize) {
    auto record = std::make_unique<UserRecord>(UserRecord::FromBytes(bytes.data() + offset));
    if (!record->IsFree()) records_.push_back(std::move(record));
  }
  return OpenResult::Opened;
}

bool UserDatabase::ReadWhole(std::vector<uint8_t>& bytes) const {
  const int64_t size = file_.Size();
  if (size < 0) return false;
  bytes.resize(static_cast<std::size_t>(size));
  // Only a read that returns exactly the file's size counts as success.
  return bytes.empty() || file_.ReadAt(0, bytes.data(), bytes.size()) == size;
}

UserDatabase::OpenResult UserDatabase::Open(const std::string& path) {
  records_.clear();
  if (!file_.Open(path)) return OpenResult::Unavailable;
  std::vector<uint8_t> bytes;
  const int64_t size = file_.Size();
  // A file whose size is not a whole number of records is closed again and gives Damaged.
  if (size < 0 || size % static_cast<int64_t>(kUserRecordSize) != 0) {
    file_.Close();
    return OpenResult::Damaged;
  }
  // A short read keeps the whole records read before it.
  bytes.resize(static_cast<std::size_t>(size));
  const int64_t got = bytes.empty() ? 0 : file_.ReadAt(0, bytes.data(), bytes.size());
  // The count read is rounded down to whole records: a read that stops one and a half records in
  // keeps one record.
  bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got) / kUserRecordSize * kUserRecordSize);
  return TakeRecords(bytes);
}

UserDatabase::OpenResult UserDatabase::ReadSnapshot(const std::string& path) {
  records_.clear();
  // The snapshot is tied to no file, so the file opened earlier is closed first.
  file_.Close();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return OpenResult::Unavailable;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return OpenResult::Unavailable;
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return TakeRecords(bytes);
}

void UserDatabase::Remove(const UserRecord& record) {
  // Records are matched by address, so the reference must be to a record held here. That record is
  // destroyed, and the reference must not be used afterwards.
  std::erase_if(records_, [&record](const std::unique_ptr<UserRecord>& r) { return r.get() == &record; });
}

// The records first, then the cut behind them: the file is never left empty
// on the way.
bool UserDatabase::WriteWhole(const std::vector<uint8_t>& bytes) {
  // An empty record list skips the write and only truncates the file to zero.
  if (!bytes.empty() && !file_.WriteAt(0, bytes.data(), bytes.size())) return false;
  return file_.Truncate(static_cast<int64_t>(bytes.size())) && file_.Sync();
}

bool UserDatabase::Save() {
  if (!file_.IsOpen()) return false;
  // If the current bytes cannot be read, nothing is written.
  if (!ReadWhole(beforeSave_)) return false;
  std::vector<uint8_t> bytes;
  bytes.reserve(records_.size() * kUserRecordSize);
  for (const auto& record : records_)
    bytes.insert(bytes.end(), record->bytes().begin(), record->bytes().end());
  if (WriteWhole(bytes)) return true;
  const int failure = errno;
  // The restore's own result is ignored. The caller gets the errno of the write that failed.
  WriteWhole(beforeSave_);
  errno = failure;
  return false;
}

bool UserDatabase::RestoreBeforeSave() {
  return file_.IsOpen() && WriteWhole(beforeSave_);
}

}  // namespace koru
