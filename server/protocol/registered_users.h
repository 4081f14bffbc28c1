// The registered-user table: one slot per record of koru3srv.udb, held open
// under an exclusive lock for the whole run. Slot i is record i of the file;
// slots never move, a deleted registration leaves a free slot for the next one.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ansi_text.h"
#include "locked_file.h"
#include "record_writer.h"
#include "user_record.h"

namespace koru {

class RegisteredUsers {
 public:
  enum class LoadResult { Ok, CannotOpen };

  // Opens (or creates) the file under the lock and loads every slot. A
  // trailing partial record (a write cut short by a crash or a full disk) is
  // left out, with a warning through the failure reporter; its bytes are
  // overwritten by the next record added.
  LoadResult Load(const std::string& path);
  // Fills the table from records without a file (nothing is written then).
  void Adopt(std::vector<UserRecord> records);

  // The used slot whose nickname equals the given one case-blind, the first in
  // slot order; never a free slot, never for the empty name.
  UserRecord* Find(std::string_view nickname);

  // Puts the record into the lowest free slot, or a new slot at the end, and
  // writes it. The caller has made sure the nickname is not registered.
  UserRecord* Add(const UserRecord& record);

  // Writes the record at its slot and flushes it to disk.
  void Write(const UserRecord& record);

  // Frees the record's slot: its length byte becomes 0 in the file, every other
  // byte stays. The record is released; the caller drops its references.
  void Free(UserRecord* record);

  std::size_t SlotCount() const { return slots_.size(); }
  std::size_t UsedCount() const { return slotOf_.size(); }
  const UserRecord* Slot(std::size_t index) const { return slots_[index].get(); }

  // Record writes go to a writer thread from now on (until then they are
  // written and flushed before returning). post runs a function on the event
  // loop's thread: the writer's reports come back through it.
  using Post = std::function<void(std::function<void()>)>;
  void UseWriterThread(Post post, RecordWriter::Flush flush = {});
  // Ends the writer thread once everything submitted is on disk.
  void StopWriterThread();
  // The ticket of the latest write submitted, and of the latest known to be on
  // disk: a change may be acknowledged once Durable() reaches its ticket.
  uint64_t LastTicket() const { return lastTicket_; }
  uint64_t Durable() const { return durable_; }
  // Told on the loop's thread each time more writes are on disk.
  void SetDurableListener(std::function<void(uint64_t durable)> listener) {
    durableListener_ = std::move(listener);
  }

  // Where a failed write is reported (one console line by default): once
  // when writes start failing, once when they succeed again.
  void SetFailureReporter(std::function<void(std::string_view)> report) { report_ = std::move(report); }

  // A write that fails leaves the table as the file is: the slot is read
  // back from the file, and a record that is not there any more (an append
  // that failed) is dropped. Told, before it is released, of each record
  // dropped so, so that nothing keeps pointing at it.
  void SetDroppedListener(std::function<void(const UserRecord*)> listener) {
    droppedListener_ = std::move(listener);
  }
  // Runs done(true) once every write submitted so far is on disk, or
  // done(false) as soon as the last of them failed (the table is then back
  // to what the file holds). At once when it is known already. The owner
  // takes back the calls it has not had yet with ForgetWaiters.
  void WhenWritten(const void* owner, std::function<void(bool written)> done);
  void ForgetWaiters(const void* owner);
  // Whether the writes are failing now (the last one failed).
  bool Failing() const { return failing_; }

 private:
  struct InFlight {
    uint64_t ticket;
    std::size_t slot;
  };
  struct Waiter {
    uint64_t ticket;
    const void* owner;
    std::function<void(bool)> done;
  };

  void Index(std::size_t slot);
  void Unindex(std::size_t slot);
  void WriteSlot(std::size_t slot, const UserRecord& bytes);
  void Report(const std::string& text);
  void OnDurable(uint64_t durable, const std::vector<uint64_t>& failed, const std::string& problem);
  void RestoreFromFile(std::size_t slot);

  LockedFile file_;
  std::vector<std::unique_ptr<UserRecord>> slots_;  // null for a free slot
  std::set<std::size_t> freeSlots_;
  std::unordered_map<const UserRecord*, std::size_t> slotOf_;
  // Keys are the folded-compare names of used slots; values their slot numbers.
  std::unordered_multimap<std::string, std::size_t, FoldedHash, FoldedEqual> names_;
  std::function<void(std::string_view)> report_;
  std::function<void(uint64_t)> durableListener_;
  std::function<void(const UserRecord*)> droppedListener_;
  std::deque<InFlight> inFlight_;                       // submitted, not known to be on disk
  std::unordered_map<std::size_t, uint64_t> slotLast_;  // latest ticket in flight per slot
  std::deque<Waiter> waiters_;                          // in ticket order
  uint64_t lastFailed_ = 0;
  bool failing_ = false;
  std::size_t failingSlot_ = 0;  // of the first write that failed
  Post post_;
  uint64_t lastTicket_ = 0;
  uint64_t durable_ = 0;
  uint64_t ticketBase_ = 0;
  std::unique_ptr<RecordWriter> writer_;  // after the file it writes to
};

}  // namespace koru
