// The options the programs share: --home DIR (the data folder instead of the
// program folder), --help and --version.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace koru {

struct CommandLine {
  std::string Home;  // the data folder, absolute and ending in "/"; empty: the program folder
  bool Help = false;
  bool Version = false;
  std::optional<int> WebPort;     // --web-port PORT (the server only): overrides [Web] Port
  std::string Error;              // set when the line can't be used; the program prints usage and exits 2
  std::vector<std::string> Rest;  // arguments left for someone else (only when asked to keep them)
};

// Reads argv[1..]. "--home DIR" and "--home=DIR" name a folder that must
// exist. With keepSingleDash, arguments beginning with one "-" (a toolkit's
// own options such as "-platform") are kept in Rest; anything else unknown is
// an error. With serverOptions, "--web-port PORT" is taken too.
CommandLine ParseCommandLine(int argc, const char* const* argv, bool keepSingleDash = false,
                             bool serverOptions = false);

// The folder the program's files live in: the --home folder, or else the
// folder of the executable.
std::string DataFolder(const CommandLine& line);

// Where a file named in the configuration lives: an absolute name as it is; a
// relative one inside the --home folder when one was given, otherwise as the
// working directory finds it.
std::string ResolveInHome(const CommandLine& line, const std::string& name);

}  // namespace koru
