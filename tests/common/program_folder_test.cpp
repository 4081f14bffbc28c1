/*
 * Checks that FindInFolder finds a file in a folder whatever its letter case, and that ProgramDir
 * names the running executable's folder. Each case writes its files into a fresh TempFolder, so no
 * case sees another's files. The expected result is always the folder path joined with a name:
 * either the spelling found on disk or the name as asked.
 */
#include "program_folder.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace koru {
namespace {

using test::TempFolder;
using test::WriteFile;

TEST(FindInFolder, FindsTheFileWhateverItsLetterCase) {
  // Present is written to disk, Asked is looked up and Found is the name the result must carry;
  // with two case-blind matches, the exact spelling wins whatever order the files were written in.
  const struct {
    std::vector<std::string> Present;
    const char* Asked;
    const char* Found;
  } cases[] = {
      {{"koru3srv.ini"}, "KORU3SRV.INI", "koru3srv.ini"},
      {{"KORU3SRV.INI"}, "koru3srv.ini", "KORU3SRV.INI"},
      {{"Koru3Srv.Ini"}, "KORU3SRV.INI", "Koru3Srv.Ini"},
      {{"koru3srv.udb", "koru3srv.ini"}, "KORU3SRV.UDB", "koru3srv.udb"},
      {{"\xE4rger.txt"}, "\xC4RGER.TXT", "\xE4rger.txt"},  // accented letters fold as well
      // An exact match wins over a case-blind one.
      {{"koru3srv.ini", "KORU3SRV.INI"}, "KORU3SRV.INI", "KORU3SRV.INI"},
      {{"KORU3SRV.INI", "koru3srv.ini"}, "koru3srv.ini", "koru3srv.ini"},
      {{"KORU3SRV.INI", "koru3srv.ini", "Koru3srv.ini"}, "Koru3srv.ini", "Koru3srv.ini"},
      // Nothing that matches: the name as spelled.
      {{}, "KORU3SRV.INI", "KORU3SRV.INI"},
      {{"koru3srv.ini.bak", "koru3srv.in", "xkoru3srv.ini"}, "KORU3SRV.INI", "KORU3SRV.INI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Asked);
    TempFolder folder;
    for (const auto& name : c.Present) WriteFile(folder / name, name);
    // The whole path is compared, so the result must be the folder joined with the found spelling.
    EXPECT_EQ(FindInFolder(folder.Path(), c.Asked), folder / c.Found);
  }
}

TEST(FindInFolder, MissingFolderGivesTheNameAsSpelled) {
  TempFolder folder;
  // The trailing slash lets the file name be appended directly, as the expected value shows; the
  // folder is never created.
  const std::string missing = folder / "missing/";
  EXPECT_EQ(FindInFolder(missing, "KORU3SRV.UDB"), missing + "KORU3SRV.UDB");
}

TEST(ProgramDir, IsTheFolderOfTheRunningExecutable) {
  const std::string dir = ProgramDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_EQ(dir.front(), '/');
  // The command this test was started with names the same executable.
  const auto started = std::filesystem::canonical(program_invocation_name);
  EXPECT_EQ(dir, started.parent_path().string() + "/");
}

}  // namespace
}  // namespace koru
