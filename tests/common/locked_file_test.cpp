/*
 * Tests that LockedFile opens a file, creating it if missing, and holds a lock on it for as long
 * as the object keeps it open. While one object holds the lock, a second Open of the same path
 * fails with EWOULDBLOCK. The lock is released by Close or by destruction, and a move hands it on.
 * The tests also cover positional reads and writes, truncation, sync and the errno left by a
 * failed open. A closed object refuses every operation with -1 or false.
 */
#include "locked_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "support/temp_folder.h"

namespace koru {
namespace {

using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

// Each test gets a fresh temporary folder, so neither file content nor a held lock carries over
// between tests. path must be declared after folder because members are initialized in declaration
// order and path is built from folder.
class LockedFileTest : public ::testing::Test {
 protected:
  TempFolder folder;
  const std::string path = folder / "koru3srv.udb";
};

TEST_F(LockedFileTest, OpenCreatesAMissingFileEmpty) {
  LockedFile f;
  EXPECT_FALSE(f.IsOpen());
  ASSERT_TRUE(f.Open(path));
  EXPECT_TRUE(f.IsOpen());
  EXPECT_EQ(f.Size(), 0);
  EXPECT_THAT(folder.Names(), ::testing::ElementsAre("koru3srv.udb"));
}

TEST_F(LockedFileTest, OpenKeepsTheContentOfAnExistingFile) {
  WriteFile(path, "existing");
  LockedFile f;
  ASSERT_TRUE(f.Open(path));
  EXPECT_EQ(f.Size(), 8);
  char buf[8];
  EXPECT_EQ(f.ReadAt(0, buf, sizeof buf), 8);
  EXPECT_EQ(std::string(buf, 8), "existing");
}

TEST_F(LockedFileTest, SecondOpenFailsWhileTheFirstHoldsTheLock) {
  LockedFile first;
  ASSERT_TRUE(first.Open(path));
  LockedFile second;
  // errno is cleared first so the check below sees the value Open itself left, not one left by an
  // earlier call.
  errno = 0;
  EXPECT_FALSE(second.Open(path));
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_FALSE(second.IsOpen());
  EXPECT_TRUE(first.IsOpen());

  first.Close();
  EXPECT_FALSE(first.IsOpen());
  // Once the holder has closed, the lock is free for another object.
  EXPECT_TRUE(second.Open(path));
  EXPECT_FALSE(first.Open(path));  // and now the other way round
}

TEST_F(LockedFileTest, LockEndsWithTheObject) {
  {
    // Leaving this scope destroys first, and second can only succeed if that destruction released
    // the lock.
    LockedFile first;
    ASSERT_TRUE(first.Open(path));
  }
  LockedFile second;
  EXPECT_TRUE(second.Open(path));
}

TEST_F(LockedFileTest, MovingKeepsTheLock) {
  LockedFile first;
  ASSERT_TRUE(first.Open(path));
  // Move construction leaves the source closed; the lock travels with the file, as the refused
  // Open by other shows further down.
  LockedFile moved(std::move(first));
  EXPECT_FALSE(first.IsOpen());
  EXPECT_TRUE(moved.IsOpen());
  LockedFile assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved.IsOpen());
  ASSERT_TRUE(assigned.IsOpen());

  LockedFile other;
  // The lock now sits in assigned, so other stays refused until assigned closes.
  EXPECT_FALSE(other.Open(path));
  assigned.Close();
  EXPECT_TRUE(other.Open(path));
}

TEST_F(LockedFileTest, WritesAndReadsAtOffsets) {
  LockedFile f;
  ASSERT_TRUE(f.Open(path));
  ASSERT_TRUE(f.WriteAt(0, "AAAA", 4));
  ASSERT_TRUE(f.WriteAt(8, "CCCC", 4));  // past the end: the gap reads as zeros
  ASSERT_TRUE(f.WriteAt(2, "BB", 2));    // in place
  EXPECT_EQ(f.Size(), 12);
  // ReadFile reads the path on its own, so this checks the bytes on disk: 4 bytes of A, then 4
  // zero bytes, then 4 of C gives 12 bytes, with BB overwriting offsets 2 and 3.
  EXPECT_EQ(ReadFile(path), std::string("AABB\0\0\0\0CCCC", 12));

  char buf[16] = {};
  EXPECT_EQ(f.ReadAt(2, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), std::string("BB\0\0", 4));
  EXPECT_EQ(f.ReadAt(10, buf, sizeof buf), 2);  // short read at the end
  EXPECT_EQ(std::string(buf, 2), "CC");
  // A read at or past the end returns 0, not -1; -1 is reserved for a closed file.
  EXPECT_EQ(f.ReadAt(12, buf, sizeof buf), 0);
  EXPECT_EQ(f.ReadAt(100, buf, sizeof buf), 0);
}

TEST_F(LockedFileTest, TruncateCutsAndExtends) {
  LockedFile f;
  ASSERT_TRUE(f.Open(path));
  ASSERT_TRUE(f.WriteAt(0, "0123456789", 10));
  // Truncating to 4 keeps "0123"; truncating to 0 then lets a write at offset 0 produce a one-byte
  // file.
  ASSERT_TRUE(f.Truncate(4));
  EXPECT_EQ(f.Size(), 4);
  EXPECT_EQ(ReadFile(path), "0123");
  ASSERT_TRUE(f.Truncate(0));
  EXPECT_EQ(f.Size(), 0);
  ASSERT_TRUE(f.WriteAt(0, "x", 1));
  EXPECT_EQ(ReadFile(path), "x");
  EXPECT_TRUE(f.Sync());
}

TEST_F(LockedFileTest, OpenOfAFolderFails) {
  ASSERT_EQ(mkdir((folder / "folder").c_str(), 0755), 0);
  LockedFile f;
  errno = 0;
  EXPECT_FALSE(f.Open(folder / "folder"));
  // Opening a directory reports EISDIR and leaves the object closed.
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(f.IsOpen());
}

TEST_F(LockedFileTest, OpenInAMissingFolderFails) {
  LockedFile f;
  errno = 0;
  EXPECT_FALSE(f.Open(folder / "missing/koru3srv.udb"));
  // Open creates a missing file but not its missing parent folder, so it fails with ENOENT.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(f.IsOpen());
}

TEST_F(LockedFileTest, ClosedFileRefusesEveryOperation) {
  LockedFile f;
  char buf[4];
  // Without an open file, Size and ReadAt return -1 and every bool operation returns false.
  EXPECT_EQ(f.Size(), -1);
  EXPECT_EQ(f.ReadAt(0, buf, sizeof buf), -1);
  EXPECT_FALSE(f.WriteAt(0, "x", 1));
  EXPECT_FALSE(f.Truncate(0));
  EXPECT_FALSE(f.Sync());
  f.Close();  // closing twice is harmless
  EXPECT_FALSE(f.IsOpen());
}

}  // namespace
}  // namespace koru
