#include "registered_users.h"

#include <cerrno>
#include <cstring>

#include "console_output.h"

namespace koru {

RegisteredUsers::LoadResult RegisteredUsers::Load(const std::string& path) {
  if (!file_.Open(path)) return LoadResult::CannotOpen;
  int64_t size = file_.Size();
  if (size < 0) return LoadResult::CannotOpen;
  if (const int64_t torn = size % static_cast<int64_t>(kUserRecordSize); torn != 0) {
    Report("WARNING: The user database ends in a partial record of " + std::to_string(torn) +
           " bytes (a write that did not finish); it was left out, the other records were loaded.");
    size -= torn;
  }

  std::vector<UserRecord> records;
  records.reserve(static_cast<std::size_t>(size) / kUserRecordSize);
  std::vector<uint8_t> chunk(static_cast<std::size_t>(std::min<int64_t>(size, kUserRecordSize * 256)));
  for (int64_t offset = 0; offset < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(chunk.size(), size - offset));
    const int64_t got = file_.ReadAt(offset, chunk.data(), want);
    if (got != static_cast<int64_t>(want)) return LoadResult::CannotOpen;
    for (std::size_t at = 0; at < want; at += kUserRecordSize)
      records.push_back(UserRecord::FromBytes(chunk.data() + at));
    offset += got;
  }
  Adopt(std::move(records));
  return LoadResult::Ok;
}

void RegisteredUsers::Adopt(std::vector<UserRecord> records) {
  slots_.clear();
  freeSlots_.clear();
  slotOf_.clear();
  names_.clear();
  slots_.reserve(records.size());
  names_.reserve(records.size());
  slotOf_.reserve(records.size());
  for (auto& record : records) {
    const std::size_t slot = slots_.size();
    if (record.IsFree()) {
      slots_.emplace_back();
      freeSlots_.insert(slot);
    } else {
      slots_.push_back(std::make_unique<UserRecord>(record));
      Index(slot);
    }
  }
}

void RegisteredUsers::Index(std::size_t slot) {
  const UserRecord* record = slots_[slot].get();
  slotOf_[record] = slot;
  names_.emplace(record->Nickname(), slot);
}

UserRecord* RegisteredUsers::Find(std::string_view nickname) {
  if (nickname.empty()) return nullptr;
  const auto [first, last] = names_.equal_range(std::string(nickname));
  UserRecord* found = nullptr;
  std::size_t foundSlot = 0;
  for (auto i = first; i != last; ++i) {
    if (!found || i->second < foundSlot) {
      found = slots_[i->second].get();
      foundSlot = i->second;
    }
  }
  return found;
}

UserRecord* RegisteredUsers::Add(const UserRecord& record) {
  std::size_t slot;
  if (!freeSlots_.empty()) {
    slot = *freeSlots_.begin();
    freeSlots_.erase(freeSlots_.begin());
    slots_[slot] = std::make_unique<UserRecord>(record);
  } else {
    slot = slots_.size();
    slots_.push_back(std::make_unique<UserRecord>(record));
  }
  Index(slot);
  WriteSlot(slot, *slots_[slot]);
  return slots_[slot].get();
}

void RegisteredUsers::Write(const UserRecord& record) {
  const auto it = slotOf_.find(&record);
  if (it != slotOf_.end()) WriteSlot(it->second, record);
}

void RegisteredUsers::Free(UserRecord* record) {
  const auto it = slotOf_.find(record);
  if (it == slotOf_.end()) return;
  const std::size_t slot = it->second;
  const auto [first, last] = names_.equal_range(record->Nickname());
  for (auto i = first; i != last; ++i) {
    if (i->second == slot) {
      names_.erase(i);
      break;
    }
  }
  record->MarkFree();
  WriteSlot(slot, *record);
  slotOf_.erase(it);
  slots_[slot].reset();
  freeSlots_.insert(slot);
}

void RegisteredUsers::WriteSlot(std::size_t slot, const UserRecord& record) {
  if (!file_.IsOpen()) return;
  if (writer_) {
    lastTicket_ = ticketBase_ + writer_->Submit(slot, record);
    return;
  }
  ++lastTicket_;
  durable_ = lastTicket_;
  if (file_.WriteAt(static_cast<int64_t>(slot * kUserRecordSize), record.bytes().data(), kUserRecordSize))
    return;
  Report("WARNING: Could not write record " + std::to_string(slot) + " of the userdatabase (" +
         std::strerror(errno) + ").");
}

void RegisteredUsers::Report(const std::string& text) {
  if (report_) {
    report_(text);
  } else {
    PrintLine(text);
  }
}

void RegisteredUsers::UseWriterThread(Post post, RecordWriter::Flush flush) {
  if (!file_.IsOpen() || writer_) return;
  post_ = std::move(post);
  const uint64_t base = lastTicket_;  // the writer counts its tickets from 1
  writer_ = std::make_unique<RecordWriter>(
      file_,
      [this, base](uint64_t durable, std::vector<std::string> failures) {
        post_([this, durable = base + durable, failures = std::move(failures)] {
          OnDurable(durable, failures);
        });
      },
      std::move(flush));
  // Tickets from now on are the writer's, shifted past those already written.
  ticketBase_ = base;
}

void RegisteredUsers::StopWriterThread() {
  writer_.reset();
  durable_ = lastTicket_;
}

void RegisteredUsers::OnDurable(uint64_t durable, const std::vector<std::string>& failures) {
  for (const auto& line : failures) Report(line);
  if (durable <= durable_) return;
  durable_ = durable;
  if (durableListener_) durableListener_(durable_);
}

}  // namespace koru
