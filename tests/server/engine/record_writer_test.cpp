// User-record writes off the event loop: a writer thread that batches them and
// flushes once per batch, and a request whose record waits for the disk while
// other users are served. The flush is held by the test through a seam, so
// nothing here depends on how fast the disk is.
#include "record_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "registered_users.h"
#include "support/temp_folder.h"
#include "wire.h"

namespace koru::test {
namespace {

// A flush that waits until the test opens the gate, counting the flushes.
class HeldFlush {
 public:
  RecordWriter::Flush Seam() {
    return [this](LockedFile& file) {
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_ > 0 || always_; });
      if (!always_) --open_;
      return file.Sync();
    };
  }
  void WaitUntilEntered(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= count; });
  }
  void OpenOnce() {
    std::lock_guard lock(mutex_);
    ++open_;
    changed_.notify_all();
  }
  void OpenForGood() {
    std::lock_guard lock(mutex_);
    always_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0, open_ = 0;
  bool always_ = false;
};

// Functions the writer hands back for the loop's thread, run when the test says.
class LoopQueue {
 public:
  RegisteredUsers::Post Post() {
    return [this](std::function<void()> f) {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(f));
      arrived_.notify_all();
    };
  }
  void RunWhenArrived() {
    std::vector<std::function<void()>> run;
    {
      std::unique_lock lock(mutex_);
      arrived_.wait(lock, [this] { return !pending_.empty(); });
      run.swap(pending_);
    }
    for (auto& f : run) f();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::function<void()>> pending_;
};

class RecordWrites : public testing::Test {
 protected:
  void SetUp() override {
    path = dir + "/koru3srv.udb";
    std::ofstream(path, std::ios::binary).flush();
  }
  std::string FileBytes() const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  TempFolder folder;
  std::string dir = folder.Dir(), path;
};

// Records submitted while one flush is slow go out together with one flush.
TEST_F(RecordWrites, ThoseSubmittedDuringASlowFlushShareTheNextFlush) {
  LockedFile file;
  ASSERT_TRUE(file.Open(path));
  HeldFlush flush;
  std::mutex mutex;
  std::vector<uint64_t> reported;
  {
    RecordWriter writer(
        file,
        [&](uint64_t durable, std::vector<uint64_t> failed, std::string problem) {
          EXPECT_TRUE(failed.empty()) << problem;
          std::lock_guard lock(mutex);
          reported.push_back(durable);
        },
        flush.Seam());
    UserRecord record;
    record.SetNickname("first");
    EXPECT_EQ(writer.Submit(0, record), 1u);
    flush.WaitUntilEntered(1);  // the first batch is being flushed
    for (int i = 1; i <= 50; ++i) {
      record.SetNickname("n" + std::to_string(i));
      EXPECT_EQ(writer.Submit(static_cast<std::size_t>(i), record), static_cast<uint64_t>(i + 1));
    }
    flush.OpenForGood();
  }  // the writer ends once everything is on disk
  EXPECT_EQ(reported, (std::vector<uint64_t>{1, 51}));
  const std::string bytes = FileBytes();
  ASSERT_EQ(bytes.size(), 51 * kUserRecordSize);
  EXPECT_EQ(UserRecord::FromBytes(reinterpret_cast<const uint8_t*>(bytes.data())).Nickname(), "first");
  EXPECT_EQ(
      UserRecord::FromBytes(reinterpret_cast<const uint8_t*>(bytes.data()) + 50 * kUserRecordSize).Nickname(),
      "n50");
}

// A registration waits for its record while the disk is slow; meanwhile the
// engine is free for the others, and the registering connection is told
// which write to wait for. Once the flush ends, the loop learns it.
TEST_F(RecordWrites, ARequestThatWritesWaitsForItsRecordWhileOthersAreServed) {
  EngineHarness h(Settings{}, path);
  HeldFlush flush;
  LoopQueue loop;
  std::vector<uint64_t> durableSeen;
  h.state().RegisteredUsers.UseWriterThread(loop.Post(), flush.Seam());
  h.state().RegisteredUsers.SetDurableListener([&](uint64_t durable) { durableSeen.push_back(durable); });

  Client& newcomer = h.Connect();
  Client& other = h.LoggedIn("other");
  newcomer.Clear();
  h.Send(newcomer, MsgAccount, SubRegister, Fields({"newcomer", "123", "", "", "", "0"}));
  EXPECT_TRUE(newcomer.Quiet()) << "answered once the record is on disk";
  ASSERT_EQ(newcomer.connection->recordWaits, (std::vector<uint64_t>{1}));
  EXPECT_EQ(h.state().RegisteredUsers.Durable(), 0u);

  flush.WaitUntilEntered(1);  // the flush has begun and is held
  h.Send(other, MsgWhois, 0, "newcomer");
  EXPECT_EQ(other.Next().code, MsgWhois);  // served while the record waits for the disk
  EXPECT_TRUE(other.connection->recordWaits.empty());

  flush.OpenOnce();
  loop.RunWhenArrived();
  EXPECT_EQ(durableSeen, (std::vector<uint64_t>{1}));
  EXPECT_EQ(h.state().RegisteredUsers.Durable(), 1u);
  EXPECT_EQ(newcomer.Next(), (Message{MsgAccount, SubRegister, ResOk, ""}));
  flush.OpenForGood();
  h.state().RegisteredUsers.StopWriterThread();
  EXPECT_EQ(FileBytes().size(), kUserRecordSize);
}

// A connection that registers and ends before the record is on disk: its
// answer is dropped with it (nothing runs on the freed connection), and the
// registration is logged all the same once it is on disk.
TEST_F(RecordWrites, ARegistrationIsLoggedWhenOnDiskEvenAfterItsConnectionEnded) {
  EngineHarness h(Settings{}, path);
  HeldFlush flush;
  LoopQueue loop;
  h.state().RegisteredUsers.UseWriterThread(loop.Post(), flush.Seam());
  Client& leaver = h.Connect();
  h.Send(leaver, MsgAccount, SubRegister, Fields({"leaver", "123", "", "", "", "0"}));
  h.Close(leaver);
  leaver.user.reset();  // as the transport frees it after the clean-up
  h.log.lines.clear();
  flush.OpenForGood();
  loop.RunWhenArrived();
  EXPECT_EQ(h.log.lines,
            (std::vector<std::string>{"127.0.0.1 (not logged in) registered the nickname leaver [#1 tcp]"}));
  EXPECT_NE(h.state().RegisteredUsers.Find("leaver"), nullptr);
  h.state().RegisteredUsers.StopWriterThread();
}

// A disk that takes nothing more: the flush fails. Each request that wrote is
// answered "full" (result 3) instead of done, the table is left as the file
// is (no new registration, the old profile and password), the failure is
// reported once for all the records, and a later write that works says so.
TEST_F(RecordWrites, AFailedWriteIsAnsweredFullAndTheTableKeepsWhatTheFileHolds) {
  {
    UserRecord alice = Registered("alice");
    alice.SetProfile1("old profile");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(alice.bytes().data()), kUserRecordSize);
  }
  EngineHarness h(Settings{}, path);
  LoopQueue loop;
  std::atomic<bool> failing{true};
  std::vector<std::string> reports;
  h.state().RegisteredUsers.SetFailureReporter([&](std::string_view line) { reports.emplace_back(line); });
  h.state().RegisteredUsers.UseWriterThread(loop.Post(),
                                            [&](LockedFile& file) { return !failing && file.Sync(); });
  Client& alice = h.LoggedIn("alice", "127.0.0.1", kAbc);
  loop.RunWhenArrived();  // the login's own write (its last-login time) failed
  Client& newcomer = h.Connect();
  newcomer.Clear();

  const struct {
    Client* client;
    uint8_t sub;
    std::string text;
  } requests[] = {
      {&newcomer, SubRegister, Fields({"newcomer", "123", "", "", "", "0"})},
      {&alice, SubChangeProfile, Fields({std::string(kAbc), "77", "new profile", "", "", "0"})},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(static_cast<int>(r.sub));
    r.client->Clear();
    h.Send(*r.client, MsgAccount, r.sub, r.text);
    EXPECT_TRUE(r.client->Quiet());
    loop.RunWhenArrived();
    EXPECT_EQ(r.client->TakeAll(), (std::vector<Message>{Message{MsgAccount, r.sub, ResFull, ""}}));
  }
  EXPECT_EQ(h.state().RegisteredUsers.Find("newcomer"), nullptr);
  const UserRecord* record = h.state().RegisteredUsers.Find("alice");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Profile1(), "old profile");
  EXPECT_EQ(record->PasswordDigest(), kAbcDigest);
  EXPECT_EQ(alice.user->Account, record) << "still logged in on the record restored in place";
  ASSERT_EQ(reports.size(), 1u) << "said once for three failed records";
  EXPECT_EQ(reports[0].rfind("WARNING: Could not write the userdatabase (flush: ", 0), 0u) << reports[0];

  failing = false;
  h.Send(newcomer, MsgAccount, SubRegister, Fields({"newcomer", "123", "", "", "", "0"}));
  loop.RunWhenArrived();
  EXPECT_EQ(newcomer.Next(), (Message{MsgAccount, SubRegister, ResOk, ""}));
  EXPECT_NE(h.state().RegisteredUsers.Find("newcomer"), nullptr);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], "The userdatabase can be written again.");
  h.state().RegisteredUsers.StopWriterThread();
  EXPECT_EQ(FileBytes().size(), 2 * kUserRecordSize);
}

}  // namespace
}  // namespace koru::test
