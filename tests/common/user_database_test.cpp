// The console's user database: every used record in file order, held under
// the lock, written back without the free slots.
#include "user_database.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace koru {
namespace {

using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

// Fixed profile and date make two records with the same nickname and flag byte-identical, so they
// can be compared with the file.
UserRecord Record(const std::string& nickname, bool enabled = true) {
  UserRecord r;
  r.SetNickname(nickname);
  r.SetProfile1("profile of " + nickname);
  r.SetRegisteredSince(45000.5);
  r.SetEnabled(enabled);
  return r;
}

// The freed record keeps its former nickname's bytes after the length byte, so only the free mark
// tells open to skip it and save to drop it.
UserRecord Free(const std::string& formerNickname) {
  UserRecord r = Record(formerNickname);
  r.MarkFree();
  return r;
}

// Records back to back with nothing between them are the whole file format.
std::string Bytes(const std::vector<UserRecord>& records) {
  std::string bytes;
  for (const auto& r : records) bytes.append(r.bytes().begin(), r.bytes().end());
  return bytes;
}

std::vector<std::string> Nicknames(const UserDatabase& db) {
  std::vector<std::string> names;
  for (const auto& r : db.Records()) names.push_back(r->Nickname());
  return names;
}

class UserDatabaseTest : public ::testing::Test {
 protected:
  TempFolder folder;
  const std::string path = folder / "koru3srv.udb";
};

TEST_F(UserDatabaseTest, OpensWithTheUsedRecordsInFileOrderAndChangesNothing) {
  // Free slots at the start, middle and end must all be skipped.
  const std::string bytes = Bytes({Free("x"), Record("Alice"), Free("y"), Record("Bob", false), Free("z")});
  WriteFile(path, bytes);
  UserDatabase db;
  ASSERT_EQ(db.Open(path), UserDatabase::OpenResult::Opened);
  EXPECT_TRUE(db.IsOpen());
  EXPECT_EQ(Nicknames(db), (std::vector<std::string>{"Alice", "Bob"}));
  EXPECT_FALSE(db.Records()[1]->Enabled());
  // Opening must not rewrite the file, even though it holds free slots.
  EXPECT_EQ(ReadFile(path), bytes);
}

TEST_F(UserDatabaseTest, SaveWritesTheRecordsInOrderWithoutGapsOrRemovedOnes) {
  WriteFile(path, Bytes({Record("Alice"), Free("gone"), Record("Bob"), Record("Carol")}));
  UserDatabase db;
  ASSERT_EQ(db.Open(path), UserDatabase::OpenResult::Opened);
  // The raw pointer taken before Remove shows that removal drops one entry without moving the
  // other records in memory.
  const UserRecord* carol = db.Records()[2].get();
  db.Records()[0]->SetChatOP(true);
  db.Remove(*db.Records()[1]);
  EXPECT_EQ(db.Records()[1].get(), carol) << "the other records keep their place in memory";
  ASSERT_TRUE(db.Save());
  UserRecord alice = Record("Alice");
  alice.SetChatOP(true);
  // Both the free slot and the removed record are gone, and Alice's changed flag is written.
  EXPECT_EQ(ReadFile(path), Bytes({alice, Record("Carol")}));
  db.Remove(*db.Records()[0]);
  db.Remove(*db.Records()[0]);
  ASSERT_TRUE(db.Save());
  EXPECT_EQ(ReadFile(path), "") << "the last removal leaves an empty file";
}

TEST_F(UserDatabaseTest, AMissingFileIsCreatedEmpty) {
  UserDatabase db;
  ASSERT_EQ(db.Open(path), UserDatabase::OpenResult::Opened);
  EXPECT_EQ(db.size(), 0u);
  EXPECT_EQ(ReadFile(path), "");
}

TEST_F(UserDatabaseTest, ASizeThatIsNoWholeNumberOfRecordsIsDamagedAndLeftAlone) {
  // A lone byte and sizes one short of or one past a record are all rejected; zero is left out
  // because an empty file is what saving no records produces.
  for (const std::size_t size : {std::size_t{1}, kUserRecordSize - 1, kUserRecordSize + 1}) {
    const std::string bytes(size, 'x');
    WriteFile(path, bytes);
    UserDatabase db;
    EXPECT_EQ(db.Open(path), UserDatabase::OpenResult::Damaged) << size;
    EXPECT_FALSE(db.IsOpen()) << size;
    EXPECT_EQ(db.size(), 0u);
    // A damaged file is neither truncated nor rewritten.
    EXPECT_EQ(ReadFile(path), bytes);
  }
}

TEST_F(UserDatabaseTest, SecondOpenerIsRefusedUntilTheFirstCloses) {
  WriteFile(path, Bytes({Record("Alice")}));
  UserDatabase first, second;
  ASSERT_EQ(first.Open(path), UserDatabase::OpenResult::Opened);
  // Unavailable rather than Damaged: the lock held by the first opener decides the refusal, not
  // the file's contents.
  EXPECT_EQ(second.Open(path), UserDatabase::OpenResult::Unavailable);
  EXPECT_FALSE(second.Save()) << "a database that isn't open is not saved";
  first.Close();
  // Once Close releases the lock, the same object can open and reads what the first left.
  EXPECT_EQ(second.Open(path), UserDatabase::OpenResult::Opened);
  EXPECT_EQ(Nicknames(second), std::vector<std::string>{"Alice"});
}

}  // namespace
}  // namespace koru
