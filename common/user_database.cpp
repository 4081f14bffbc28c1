#include "user_database.h"

#include <cstdint>

namespace koru {

UserDatabase::OpenResult UserDatabase::Open(const std::string& path) {
  records_.clear();
  if (!file_.Open(path)) return OpenResult::Unavailable;
  const int64_t size = file_.Size();
  if (size < 0 || size % static_cast<int64_t>(kUserRecordSize) != 0) {
    file_.Close();
    return OpenResult::Damaged;
  }
  uint8_t bytes[kUserRecordSize];
  for (int64_t offset = 0; offset < size; offset += static_cast<int64_t>(kUserRecordSize)) {
    if (file_.ReadAt(offset, bytes, kUserRecordSize) < static_cast<int64_t>(kUserRecordSize)) break;
    auto record = std::make_unique<UserRecord>(UserRecord::FromBytes(bytes));
    if (!record->IsFree()) records_.push_back(std::move(record));
  }
  return OpenResult::Opened;
}

void UserDatabase::Remove(const UserRecord& record) {
  std::erase_if(records_, [&record](const std::unique_ptr<UserRecord>& r) { return r.get() == &record; });
}

bool UserDatabase::Save() {
  if (!file_.IsOpen()) return false;
  std::vector<uint8_t> bytes;
  bytes.reserve(records_.size() * kUserRecordSize);
  for (const auto& record : records_)
    bytes.insert(bytes.end(), record->bytes().begin(), record->bytes().end());
  // The records first, then the cut behind them: the file is never left empty
  // on the way.
  if (!bytes.empty() && !file_.WriteAt(0, bytes.data(), bytes.size())) return false;
  return file_.Truncate(static_cast<int64_t>(bytes.size())) && file_.Sync();
}

}  // namespace koru
