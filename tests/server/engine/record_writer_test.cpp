// User-record writes off the event loop: a writer thread that batches them and
// flushes once per batch, and a request whose record waits for the disk while
// other users are served. The flush is held by the test through a seam, so
// nothing here depends on how fast the disk is.
#include "record_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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
        [&](uint64_t durable, std::vector<std::string> failures) {
          EXPECT_TRUE(failures.empty());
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
  EXPECT_EQ(newcomer.Next(), (Message{MsgAccount, SubRegister, ResOk, ""}));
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
  flush.OpenForGood();
  h.state().RegisteredUsers.StopWriterThread();
  EXPECT_EQ(FileBytes().size(), kUserRecordSize);
}

}  // namespace
}  // namespace koru::test
