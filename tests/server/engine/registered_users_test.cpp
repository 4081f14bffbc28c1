// The registered-user table and its file: slots, free slots, lookups, writes.
#include "registered_users.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_folder.h"

namespace koru {
namespace {

// Each test gets its own temporary folder, and SetUp only names the file without creating it, so a
// test that does not call WriteRecords starts with no file at all.
class RegisteredUsersFile : public ::testing::Test {
 protected:
  void SetUp() override { path = dir + "/koru3srv.udb"; }

  // The fill character sets the ten profile bytes, so two records with the same kind of content
  // can still differ byte for byte.
  static UserRecord Record(std::string_view nickname, char fill = 'p') {
    UserRecord r;
    r.SetNickname(nickname);
    r.SetProfile1(std::string(10, fill));
    r.SetEnabled(true);
    return r;
  }
  // Opening without append truncates the file and writes whole records back to back, so slot n
  // starts at byte n * kUserRecordSize.
  void WriteRecords(const std::vector<UserRecord>& records) {
    std::ofstream out(path, std::ios::binary);
    for (const auto& r : records) out.write(reinterpret_cast<const char*>(r.bytes().data()), kUserRecordSize);
  }
  std::string FileBytes() {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  test::TempFolder folder;
  std::string dir = folder.Dir(), path;
};

// Loading a path that does not exist is not an error: Load returns Ok with no slots and leaves an
// empty file behind.
TEST_F(RegisteredUsersFile, AMissingFileIsCreatedEmpty) {
  RegisteredUsers table;
  ASSERT_EQ(table.Load(path), RegisteredUsers::LoadResult::Ok);
  EXPECT_EQ(table.SlotCount(), 0u);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(table.Find(""), nullptr);
}

// A write cut short (a crash, a full disk) leaves a partial last record: it is
// left out with a warning, the records before it load, and the next record
// added takes its place, so the file is whole again.
TEST_F(RegisteredUsersFile, ATrailingPartialRecordIsLeftOutWithAWarning) {
  // The torn tails are the smallest, a middle and the largest partial record, one byte short of a
  // whole one; each pass rewrites the file from scratch.
  for (const std::size_t torn : {std::size_t{1}, std::size_t{200}, kUserRecordSize - 1}) {
    WriteRecords({Record("u0"), Record("u1")});
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(torn, 'x');
    std::vector<std::string> warnings;
    {
      // The table lives in its own scope, so it is destroyed before the second Load. That second
      // Load would fail with CannotOpen if the file were still held open and locked.
      RegisteredUsers table;
      table.SetFailureReporter([&](std::string_view line) { warnings.emplace_back(line); });
      ASSERT_EQ(table.Load(path), RegisteredUsers::LoadResult::Ok) << torn;
      EXPECT_EQ(table.SlotCount(), 2u) << torn;
      ASSERT_NE(table.Find("u1"), nullptr) << torn;
      ASSERT_EQ(warnings.size(), 1u) << torn;
      EXPECT_NE(warnings[0].find("partial record of " + std::to_string(torn) + " bytes"), std::string::npos);
      table.Add(Record("u2"));
    }
    // Three whole records: u2 was written at offset 2 * kUserRecordSize, over the torn tail.
    EXPECT_EQ(FileBytes().size(), 3 * kUserRecordSize) << torn;
    RegisteredUsers again;
    again.SetFailureReporter([&](std::string_view line) { warnings.emplace_back(line); });
    ASSERT_EQ(again.Load(path), RegisteredUsers::LoadResult::Ok);
    EXPECT_NE(again.Find("u2"), nullptr);
    EXPECT_EQ(warnings.size(), 1u);  // whole again: no second warning
  }
}

// A LockedFile still open on the path makes Load fail with CannotOpen. A directory given as the
// path fails the same way.
TEST_F(RegisteredUsersFile, AFileLockedByAnotherProgramCannotBeOpened) {
  std::ofstream(path, std::ios::binary).flush();
  LockedFile other;
  ASSERT_TRUE(other.Open(path));
  RegisteredUsers table;
  EXPECT_EQ(table.Load(path), RegisteredUsers::LoadResult::CannotOpen);
  RegisteredUsers onDirectory;
  EXPECT_EQ(onDirectory.Load(dir), RegisteredUsers::LoadResult::CannotOpen);
}

// Slots 2 and 5 are free, so the three adds take 2, then 5, then append slot 6, for 7 records; u3
// shows that an untouched slot keeps its place.
TEST_F(RegisteredUsersFile, RegistrationsFillFreeSlotsFromTheLowestThenAppend) {
  UserRecord freed2 = Record("gone2", 'x'), freed5 = Record("gone5", 'y');
  freed2.MarkFree();
  freed5.MarkFree();
  WriteRecords({Record("u0"), Record("u1"), freed2, Record("u3"), Record("u4"), freed5});
  RegisteredUsers table;
  ASSERT_EQ(table.Load(path), RegisteredUsers::LoadResult::Ok);
  ASSERT_EQ(table.SlotCount(), 6u);
  EXPECT_EQ(table.Slot(2), nullptr);
  EXPECT_EQ(table.Find("gone2"), nullptr);

  table.Add(Record("new2"));
  table.Add(Record("new5"));
  table.Add(Record("new6"));
  const std::string bytes = FileBytes();
  ASSERT_EQ(bytes.size(), 7 * kUserRecordSize);
  for (auto [slot, name] : {std::pair{2, "new2"}, {5, "new5"}, {6, "new6"}, {3, "u3"}}) {
    const UserRecord r =
        UserRecord::FromBytes(reinterpret_cast<const uint8_t*>(bytes.data()) + slot * kUserRecordSize);
    EXPECT_EQ(r.Nickname(), name);
    EXPECT_EQ(table.Find(name), table.Slot(slot));
  }
}

// Both "Alice" and "ALICE" match "aLiCe", and slot 0 wins. The bytes 0xC9 and 0xE9 also match each
// other, so case folding is not ASCII-only. "Alic" shows there is no prefix match.
TEST_F(RegisteredUsersFile, FindIsCaseBlindAndTakesTheFirstSlot) {
  WriteRecords({Record("Alice", 'a'), Record("ALICE", 'b'), Record("\xC9lan")});
  RegisteredUsers table;
  ASSERT_EQ(table.Load(path), RegisteredUsers::LoadResult::Ok);
  ASSERT_NE(table.Find("aLiCe"), nullptr);
  EXPECT_EQ(table.Find("aLiCe"), table.Slot(0));
  EXPECT_EQ(table.Find("\xE9LAN"), table.Slot(2));
  EXPECT_EQ(table.Find("Alic"), nullptr);
}

// Freeing rewrites only the first byte of the record, at offset kUserRecordSize for slot 1, and
// sets it to 0; every other byte of the file stays as before.
TEST_F(RegisteredUsersFile, FreeingKeepsEveryByteButTheLength) {
  WriteRecords({Record("keep"), Record("drop", 'z')});
  RegisteredUsers table;
  ASSERT_EQ(table.Load(path), RegisteredUsers::LoadResult::Ok);
  const std::string before = FileBytes();
  table.Free(table.Find("drop"));
  std::string expected = before;
  expected[kUserRecordSize] = 0;
  EXPECT_EQ(FileBytes(), expected);
  EXPECT_EQ(table.Find("drop"), nullptr);
  EXPECT_EQ(table.Slot(1), nullptr);
  // The next registration takes the slot over in place.
  table.Add(Record("next"));
  EXPECT_EQ(FileBytes().size(), 2 * kUserRecordSize);
  EXPECT_EQ(table.Find("next"), table.Slot(1));
}

// Write rewrites only b's slot, and slot 0 still equals a freshly built Record("a").
TEST_F(RegisteredUsersFile, WritesAChangedRecordInPlace) {
  WriteRecords({Record("a"), Record("b")});
  RegisteredUsers table;
  ASSERT_EQ(table.Load(path), RegisteredUsers::LoadResult::Ok);
  UserRecord* b = table.Find("b");
  b->SetColour(0x123456);
  b->SetLastLogin(45000.25);
  table.Write(*b);
  const std::string bytes = FileBytes();
  EXPECT_EQ(bytes.substr(kUserRecordSize),
            std::string(reinterpret_cast<const char*>(b->bytes().data()), kUserRecordSize));
  EXPECT_EQ(bytes.substr(0, kUserRecordSize),
            std::string(reinterpret_cast<const char*>(Record("a").bytes().data()), kUserRecordSize));
}

TEST_F(RegisteredUsersFile, AFailedAppendIsReportedAndLeavesTheTableAsTheFileIs) {
  WriteRecords({Record("a")});
  RegisteredUsers table;
  ASSERT_EQ(table.Load(path), RegisteredUsers::LoadResult::Ok);
  std::vector<std::string> reports;
  table.SetFailureReporter([&](std::string_view line) { reports.emplace_back(line); });

  // A file size limit of one record makes the append fail (EFBIG).
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // The file already holds one record, so with the limit at one record the append of record 1 is
  // refused.
  small.rlim_cur = kUserRecordSize;
  setrlimit(RLIMIT_FSIZE, &small);
  UserRecord* added = table.Add(Record("b"));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("WARNING: Could not write the userdatabase (record 1: File too large)", 0), 0u)
      << reports[0];
  EXPECT_EQ(added, nullptr);
  EXPECT_EQ(table.Find("b"), nullptr) << "not on disk, so not in the table";
  EXPECT_NE(table.Find("a"), nullptr);
  // The failed append was cut back, so the file ends on a record boundary.
  EXPECT_EQ(std::filesystem::file_size(path), kUserRecordSize) << "no partial record left at the end";
  EXPECT_TRUE(table.Failing());
  // Room again: the next registration takes the slot, and writing is said to work again.
  ASSERT_NE(table.Add(Record("c")), nullptr);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], "The userdatabase can be written again.");
  EXPECT_EQ(std::filesystem::file_size(path), 2 * kUserRecordSize);
}

}  // namespace
}  // namespace koru
