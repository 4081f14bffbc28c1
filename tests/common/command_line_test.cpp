/*
 * Tests ParseCommandLine through a helper that puts a program name in front of the arguments. It
 * checks that --home, given either way, turns into a canonical folder ending in a slash and
 * becomes the data folder. It also checks that single-dash toolkit options are passed on only when
 * asked, and that relative file names from the configuration are placed in the home folder.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_folder.h"
#include "support/temp_folder.h"

namespace koru {
namespace {

CommandLine Parse(std::vector<std::string> args, bool keepSingleDash = false) {
  std::vector<const char*> argv{"program"};
  // argv points into the strings of args, which Parse holds by value, so they stay alive for the
  // whole call.
  for (const auto& arg : args) argv.push_back(arg.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), keepSingleDash);
}

TEST(CommandLine, HomeIsAnAbsoluteFolderEndingInASlash) {
  test::TempFolder folder;
  // The temporary folder's path ends in a slash; bare drops it, so the loop covers the path with
  // and without it, the = form and a "./" inside.
  const std::string bare = folder.Path().substr(0, folder.Path().size() - 1);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--home", bare}, {"--home=" + bare}, {"--home", folder.Path()}, {"--home", bare + "/./"}}) {
    const CommandLine line = Parse(args);
    EXPECT_EQ(line.Error, "") << args.back();
    EXPECT_EQ(line.Home, std::filesystem::canonical(bare).string() + "/") << args.back();
    EXPECT_EQ(DataFolder(line), line.Home);
  }
  // A file is no folder.
  test::WriteFile(folder / "file", "x");
  // A path that is a file is refused through the Error string; no exception is involved.
  EXPECT_EQ(Parse({"--home", folder / "file"}).Error, "--home: " + (folder / "file") + " is not a folder");
  // Without --home the program folder is the data folder.
  EXPECT_EQ(DataFolder(Parse({})), ProgramDir());
}

TEST(CommandLine, ToolkitOptionsAreKeptOnlyWhenAsked) {
  // With keepSingleDash set, single-dash options go to Rest in their order while --version is
  // still parsed.
  const CommandLine kept = Parse({"-platform", "offscreen", "--version", "-reverse"}, true);
  EXPECT_EQ(kept.Error, "");
  EXPECT_TRUE(kept.Version);
  EXPECT_EQ(kept.Rest, (std::vector<std::string>{"-platform", "offscreen", "-reverse"}));
  EXPECT_EQ(Parse({"-platform", "offscreen"}).Error, "unknown option -platform");
  // Double-dash unknown options and bare words are errors even when single-dash options are kept.
  EXPECT_EQ(Parse({"--platform"}, true).Error, "unknown option --platform");
  EXPECT_EQ(Parse({"word"}, true).Error, "unexpected argument word");
}

TEST(CommandLine, RelativeFileNamesOfTheConfigurationLiveInHome) {
  CommandLine withHome;
  withHome.Home = "/var/lib/koru3srv/";
  EXPECT_EQ(ResolveInHome(withHome, "online.txt"), "/var/lib/koru3srv/online.txt");
  EXPECT_EQ(ResolveInHome(withHome, "/run/online.txt"), "/run/online.txt");
  // An empty name stays empty; it does not become the home folder.
  EXPECT_EQ(ResolveInHome(withHome, ""), "");
  // Without --home a relative name stays relative to the working directory.
  EXPECT_EQ(ResolveInHome(CommandLine{}, "online.txt"), "online.txt");
}

}  // namespace
}  // namespace koru
