/*
 * Parses the shared command line into a CommandLine value and turns its --home folder into the
 * paths the programs use; parsing stops at the first error it records.
 */
#include "command_line.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string_view>

#include "program_folder.h"

namespace koru {
namespace {

// realpath makes the folder absolute and resolves links; the trailing slash lets ResolveInHome
// join names by plain concatenation.
void SetHome(CommandLine& line, std::string_view dir) {
  if (dir.empty()) {
    line.Error = "--home needs a folder";
    return;
  }
  const std::string given(dir);
  char resolved[PATH_MAX];
  struct stat st {};
  if (!realpath(given.c_str(), resolved) || stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    line.Error = "--home: " + given + " is not a folder";
    return;
  }
  line.Home = resolved;
  if (line.Home.back() != '/') line.Home += '/';
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv, bool keepSingleDash, bool serverOptions) {
  CommandLine line;
  for (int i = 1; i < argc && line.Error.empty(); ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      line.Help = true;
    } else if (arg == "--version") {
      line.Version = true;
    } else if (arg == "--home") {
      if (i + 1 >= argc) {
        line.Error = "--home needs a folder";
      } else {
        SetHome(line, argv[++i]);
      }
    } else if (arg.starts_with("--home=")) {
      SetHome(line, arg.substr(7));
    } else if (serverOptions && arg == "--web-port") {
      char* end = nullptr;
      // With no value left, port is -1 and end stays null, so the check below reports the error; a
      // value such as "80x" fails on *end.
      const long port = i + 1 < argc ? std::strtol(argv[++i], &end, 10) : -1;
      if (end == nullptr || end == argv[i] || *end != '\0' || port < 0 || port > 65535) {
        line.Error = "--web-port needs a port number from 0 to 65535";
      } else {
        line.WebPort = static_cast<int>(port);
      }
    } else if (keepSingleDash && arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
      line.Rest.emplace_back(arg);
      // A toolkit option's value travels with it ("-platform offscreen").
      if (i + 1 < argc && argv[i + 1][0] != '-') line.Rest.emplace_back(argv[++i]);
    } else if (arg.starts_with("-")) {
      line.Error = "unknown option " + std::string(arg);
    } else {
      line.Error = "unexpected argument " + std::string(arg);
    }
  }
  return line;
}

std::string DataFolder(const CommandLine& line) {
  return line.Home.empty() ? ProgramDir() : line.Home;
}

std::string ResolveInHome(const CommandLine& line, const std::string& name) {
  // Absolute names, empty names and runs without --home pass through unchanged.
  if (name.empty() || name.front() == '/' || line.Home.empty()) return name;
  return line.Home + name;
}

}  // namespace koru
