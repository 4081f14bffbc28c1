/*
 * Keeps the registered-user table in step with its record file. Load reads whole records in
 * chunks, and Adopt builds the slots, a sorted free-slot set, a record-to-slot map and a
 * case-blind name index. Add, Write and Free all go through WriteSlot, which gives each write a
 * ticket and marks it both in flight and as its slot's latest. A write is done either at once on
 * the calling thread or by a RecordWriter whose reports are posted back to the loop's thread; both
 * paths end in OnDurable. OnDurable settles tickets in order, reads failed slots back from the
 * file, reports failure and recovery once each, and answers WhenWritten waiters.
 */
#include "registered_users.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "console_output.h"

namespace koru {

RegisteredUsers::LoadResult RegisteredUsers::Load(const std::string& path) {
  if (!file_.Open(path)) return LoadResult::CannotOpen;
  int64_t size = file_.Size();
  if (size < 0) return LoadResult::CannotOpen;
  // With records of size R, a file of 3R+10 bytes gives torn = 10, and only the three whole
  // records are loaded.
  if (const int64_t torn = size % static_cast<int64_t>(kUserRecordSize); torn != 0) {
    Report("WARNING: The user database ends in a partial record of " + std::to_string(torn) +
           " bytes (a write that did not finish); it was left out, the other records were loaded.");
    size -= torn;
  }

  std::vector<UserRecord> records;
  records.reserve(static_cast<std::size_t>(size) / kUserRecordSize);
  // Reads at most 256 records per call. The chunk is never larger than the file, so an empty file
  // gives an empty chunk and the loop does not run.
  std::vector<uint8_t> chunk(static_cast<std::size_t>(std::min<int64_t>(size, kUserRecordSize * 256)));
  for (int64_t offset = 0; offset < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(chunk.size(), size - offset));
    const int64_t got = file_.ReadAt(offset, chunk.data(), want);
    // A short read fails the whole load, and the table keeps what it held before, since Adopt is
    // not reached.
    if (got != static_cast<int64_t>(want)) return LoadResult::CannotOpen;
    // want is always whole records, because size was cut to whole records and the chunk holds
    // whole records.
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
    // A free record still takes a slot, so that slot numbers stay equal to record positions in the
    // file.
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

void RegisteredUsers::Unindex(std::size_t slot) {
  const UserRecord* record = slots_[slot].get();
  const auto [first, last] = names_.equal_range(record->Nickname());
  for (auto i = first; i != last; ++i) {
    if (i->second == slot) {
      names_.erase(i);
      break;
    }
  }
  slotOf_.erase(record);
}

UserRecord* RegisteredUsers::Find(std::string_view nickname) {
  if (nickname.empty()) return nullptr;
  // Several used slots may share a folded name; the lowest slot number wins, as a scan from the
  // front of the file would find it.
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
  // std::set keeps free slots sorted, so begin() is the lowest one.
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
  return slots_[slot].get();  // null when the write failed at once
}

void RegisteredUsers::Write(const UserRecord& record) {
  const auto it = slotOf_.find(&record);
  // A record with no entry in slotOf_ is not this table's, and is ignored.
  if (it != slotOf_.end()) WriteSlot(it->second, record);
}

void RegisteredUsers::Free(UserRecord* record) {
  const auto it = slotOf_.find(record);
  if (it == slotOf_.end()) return;
  const std::size_t slot = it->second;
  Unindex(slot);
  // The copy holds the bytes to write, because the slot's own record is released two lines on.
  UserRecord freed = *record;
  freed.MarkFree();
  slots_[slot].reset();
  freeSlots_.insert(slot);
  WriteSlot(slot, freed);
}

void RegisteredUsers::WriteSlot(std::size_t slot, const UserRecord& record) {
  // Without an open file (a table filled by Adopt) nothing is tracked, and LastTicket does not
  // move.
  if (!file_.IsOpen()) return;
  if (writer_) {
    // The writer's tickets start at 1, so adding ticketBase_ keeps them above every ticket given
    // out before the thread started.
    lastTicket_ = ticketBase_ + writer_->Submit(slot, record);
    inFlight_.push_back({lastTicket_, slot});
    slotLast_[slot] = lastTicket_;
    return;
  }
  ++lastTicket_;
  inFlight_.push_back({lastTicket_, slot});
  slotLast_[slot] = lastTicket_;
  const int64_t offset = static_cast<int64_t>(slot * kUserRecordSize);
  // On this path the write is settled at once: OnDurable runs before WriteSlot returns, with an
  // empty failed list on success.
  if (file_.WriteAt(offset, record.bytes().data(), kUserRecordSize)) return OnDurable(lastTicket_, {}, "");
  const std::string problem = "record " + std::to_string(slot) + ": " + std::strerror(errno);
  const int64_t size = file_.Size();
  // Cuts a partly appended record off the end so the file stays whole records, as the writer
  // thread does.
  if (size > 0 && size % static_cast<int64_t>(kUserRecordSize) != 0)
    file_.Truncate(size - size % static_cast<int64_t>(kUserRecordSize));
  OnDurable(lastTicket_, {lastTicket_}, problem);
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
      [this, base](uint64_t durable, std::vector<uint64_t> failed, std::string problem) {
        // This runs on the writer's thread; only the ticket shift happens here, and the table is
        // touched only inside the posted function on the loop's thread.
        for (uint64_t& ticket : failed) ticket += base;
        post_([this, durable = base + durable, failed = std::move(failed), problem = std::move(problem)] {
          OnDurable(durable, failed, problem);
        });
      },
      std::move(flush));
  // Tickets from now on are the writer's, shifted past those already written.
  ticketBase_ = base;
}

void RegisteredUsers::StopWriterThread() {
  writer_.reset();
  // The writer's destructor writes every queued job before its thread ends, so durable_ is set to
  // the last ticket given out.
  durable_ = lastTicket_;
}

// The table follows the file: a slot whose last write failed is read back
// from it. The failure is reported once, not once per record: again only
// after a write at or past the slot that failed first has succeeded (a full
// disk still takes the rewrite of a record in place, not an append).
void RegisteredUsers::OnDurable(uint64_t durable, const std::vector<uint64_t>& failed,
                                const std::string& problem) {
  const auto failedTicket = [&failed](uint64_t ticket) {
    return std::binary_search(failed.begin(), failed.end(), ticket);
  };
  bool recovered = false;
  std::vector<std::size_t> restore;
  // inFlight_ is in ticket order, so only its front, up to durable, is settled. failed is in
  // ascending order, which the binary search needs.
  while (!inFlight_.empty() && inFlight_.front().ticket <= durable) {
    const InFlight done = inFlight_.front();
    inFlight_.pop_front();
    const bool bad = failedTicket(done.ticket);
    if (bad && !failing_) {
      failing_ = true;
      failingSlot_ = done.slot;
      Report("WARNING: Could not write the userdatabase (" + problem +
             "); registrations and profile changes are refused until it can be written again.");
    }
    // Recovery needs a success at or past the first failing slot. If an append to slot 10 failed,
    // a rewrite of slot 4 does not count; a write to slot 10 or 11 does.
    if (!bad && failing_ && done.slot >= failingSlot_) recovered = true;
    const auto latest = slotLast_.find(done.slot);
    // Only a slot's latest ticket decides its state; an earlier failure is overtaken by a later
    // write of the same slot.
    if (latest == slotLast_.end() || latest->second != done.ticket) continue;  // a later write carries it
    slotLast_.erase(latest);
    if (bad) restore.push_back(done.slot);
  }
  if (!failed.empty()) lastFailed_ = failed.back();
  // A report with any failure keeps the failing state, even when it also holds a success past the
  // failing slot.
  if (recovered && failed.empty()) {
    failing_ = false;
    Report("The userdatabase can be written again.");
  }
  // Restores run after the loop, so each failed slot is read back once, from what the file holds
  // now.
  for (const std::size_t slot : restore) RestoreFromFile(slot);
  if (durable > durable_) durable_ = durable;
  while (!waiters_.empty() && waiters_.front().ticket <= durable_) {
    Waiter waiter = std::move(waiters_.front());
    waiters_.pop_front();
    // A waiter gets false when its own ticket failed, or when its ticket is the latest ticket
    // known to have failed.
    waiter.done(!failedTicket(waiter.ticket) && waiter.ticket != lastFailed_);
  }
  if (durableListener_) durableListener_(durable_);
}

void RegisteredUsers::RestoreFromFile(std::size_t slot) {
  std::array<uint8_t, kUserRecordSize> bytes{};
  // A short read, such as an append that never reached the file, counts as no record there.
  const bool whole = file_.ReadAt(static_cast<int64_t>(slot * kUserRecordSize), bytes.data(), bytes.size()) ==
                     static_cast<int64_t>(bytes.size());
  const UserRecord onDisk = UserRecord::FromBytes(bytes.data());
  const bool used = whole && !onDisk.IsFree();
  if (slots_[slot]) {
    Unindex(slot);
    if (used) {
      *slots_[slot] = onDisk;
      Index(slot);
      return;
    }
    // The listener sees the record before it is released, so callers can drop their pointers to
    // it.
    if (droppedListener_) droppedListener_(slots_[slot].get());
    slots_[slot].reset();
    freeSlots_.insert(slot);
  } else if (used) {
    slots_[slot] = std::make_unique<UserRecord>(onDisk);
    freeSlots_.erase(slot);
    Index(slot);
  }
}

void RegisteredUsers::WhenWritten(const void* owner, std::function<void(bool written)> done) {
  const uint64_t ticket = lastTicket_;
  // Ticket 0 means nothing has been written yet, which counts as written.
  if (ticket <= durable_) return done(ticket == 0 || ticket != lastFailed_);
  waiters_.push_back({ticket, owner, std::move(done)});
}

// A call owned by nobody (null) is never taken back: it is always made.
void RegisteredUsers::ForgetWaiters(const void* owner) {
  // Removed callbacks are never run, so an owner that is going away calls this first.
  std::erase_if(waiters_, [owner](const Waiter& waiter) { return waiter.owner == owner; });
}

}  // namespace koru
