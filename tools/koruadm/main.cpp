// koruadm: registered users from the command line (see admin_command.h).
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "admin_command.h"
#include "command_line.h"
#include "program_folder.h"

#ifndef KORU_VERSION
#define KORU_VERSION "0"
#endif

namespace {

std::optional<std::string> ReadLine(bool echo) {
  termios saved{};
  const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal && !echo) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal && !echo) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// On a terminal: asked twice without echo; otherwise the first line of input.
std::optional<std::string> ReadPassword() {
  if (!isatty(STDIN_FILENO)) return ReadLine(true);
  std::cerr << "New password: " << std::flush;
  const auto first = ReadLine(false);
  if (!first) return std::nullopt;
  std::cerr << "Again: " << std::flush;
  const auto second = ReadLine(false);
  if (!second || *second != *first) {
    std::cerr << "koruadm: the two passwords differ\n";
    return std::nullopt;
  }
  return first;
}

}  // namespace

int main(int argc, char** argv) {
  // The command and its argument are no options: ParseCommandLine refuses
  // what it does not know, so they are taken apart here.
  std::vector<const char*> options{argv[0]};
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--home" && i + 1 < argc) {
      options.push_back(argv[i]);
      options.push_back(argv[++i]);
    } else if (arg.rfind("--", 0) == 0) {
      options.push_back(argv[i]);
    } else {
      args.push_back(arg);
    }
  }
  const koru::CommandLine parsed =
      koru::ParseCommandLine(static_cast<int>(options.size()), options.data(), false, false);
  if (!parsed.Error.empty()) {
    std::cerr << "koruadm: " << parsed.Error << "\n" << koru::kAdminUsageText;
    return koru::kAdminUsage;
  }
  if (parsed.Help) {
    std::cout << koru::kAdminUsageText;
    return 0;
  }
  if (parsed.Version) {
    std::cout << "koruadm " KORU_VERSION "\n";
    return 0;
  }
  // Without --home: the program's folder, or the package's data folder when
  // the program's folder holds no user database (koruadm in /usr/bin).
  std::string path = koru::FindInFolder(koru::DataFolder(parsed), "koru3srv.udb");
  if (parsed.Home.empty() && access(path.c_str(), F_OK) != 0 &&
      access("/var/lib/koru3srv/koru3srv.udb", F_OK) == 0)
    path = "/var/lib/koru3srv/koru3srv.udb";
  return koru::RunAdminCommand(args, path, {std::cout, std::cerr, ReadPassword});
}
