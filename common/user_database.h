// The registered-user database as the console edits it: every used record of
// koru3srv.udb in file order, with the file held open under the lock from the
// opening until it is closed, so no server can start on it meanwhile.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "locked_file.h"
#include "user_record.h"

namespace koru {

class UserDatabase {
 public:
  enum class OpenResult {
    Opened,
    Unavailable,  // can't be created or opened, or another program holds it
    Damaged,      // its size is no whole number of records
  };

  // Opens (or creates) the file and reads every used record; free slots are
  // dropped, so a save closes the gaps. Anything but Opened leaves it closed.
  OpenResult Open(const std::string& path);
  // Reads the records without taking the lock and leaves the file closed: a
  // look at a database that a running server holds (koruadm list). Damaged
  // or Unavailable as Open says them.
  OpenResult ReadSnapshot(const std::string& path);
  bool IsOpen() const { return file_.IsOpen(); }
  void Close() { file_.Close(); }

  // The records in file order; each keeps its address until it is removed.
  const std::vector<std::unique_ptr<UserRecord>>& Records() const { return records_; }
  std::size_t size() const { return records_.size(); }
  void Remove(const UserRecord& record);

  // Rewrites the file with the records in order, cut behind the last one and
  // flushed to disk. The file stays open. A failed save puts back the bytes
  // the file held before it (as far as the file still takes writes), and
  // errno tells why it failed.
  bool Save();
  // After a successful save: puts back the bytes the file held before it,
  // when what was to be saved with it (the configuration) failed.
  bool RestoreBeforeSave();

 private:
  bool WriteWhole(const std::vector<uint8_t>& bytes);
  bool ReadWhole(std::vector<uint8_t>& bytes) const;
  OpenResult TakeRecords(const std::vector<uint8_t>& bytes);

  LockedFile file_;
  std::vector<uint8_t> beforeSave_;
  std::vector<std::unique_ptr<UserRecord>> records_;
};

}  // namespace koru
