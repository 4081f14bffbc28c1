// korumgr: the management console of the chat server. It edits koru3srv.ini
// and koru3srv.udb in its data folder (its own folder, or --home DIR) while the
// server is stopped.
#include <QApplication>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "command_line.h"
#include "form_util.h"
#include "ipwin.h"
#include "mainwin.h"
#include "roomwin.h"
#include "urlwin.h"

#ifndef KORU_VERSION
#define KORU_VERSION "0"
#endif

namespace {

constexpr const char* kUsage =
    "Usage: korumgr [--home DIR] [--help] [--version] [Qt options]\n"
    "The Local KORU Management Console: edits koru3srv.ini and the user database\n"
    "koru3srv.udb of a stopped koru3srv.\n"
    "\n"
    "  --home DIR  the data folder (default: the folder of the korumgr executable)\n"
    "  --help      print this help and exit\n"
    "  --version   print the version and exit\n";

int UsageError(const std::string& error) {
  std::cerr << "korumgr: " << error << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const koru::CommandLine line = koru::ParseCommandLine(argc, argv, true);
  if (!line.Error.empty()) return UsageError(line.Error);
  if (line.Help) {
    std::cout << kUsage;
    return 0;
  }
  if (line.Version) {
    std::cout << "korumgr " KORU_VERSION "\n";
    return 0;
  }

  // Without a display Qt would abort with advice to reinstall: say in one
  // line what is missing instead. A platform chosen on purpose (offscreen,
  // vnc, -platform ...) is left to Qt.
  const bool platformChosen =
      std::getenv("QT_QPA_PLATFORM") ||
      std::any_of(line.Rest.begin(), line.Rest.end(), [](const std::string& a) { return a == "-platform"; });
  const auto set = [](const char* name) { return std::getenv(name) && *std::getenv(name); };
  if (!platformChosen && !set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
    std::cerr << "korumgr: needs a display (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                 "without one, koruadm(8) manages the registered users\n";
    return 1;
  }

  // Qt sees its own options only; whatever it does not take is an error.
  std::vector<std::string> kept{argv[0]};
  kept.insert(kept.end(), line.Rest.begin(), line.Rest.end());
  std::vector<char*> qtArgv;
  for (auto& arg : kept) qtArgv.push_back(arg.data());
  qtArgv.push_back(nullptr);
  int qtArgc = static_cast<int>(kept.size());
  QApplication app(qtArgc, qtArgv.data());
  if (qtArgc > 1) return UsageError("unknown option " + std::string(qtArgv[1]));
  QApplication::setApplicationName(koru::kApplicationTitle);

  koru::Tmainform mainform(koru::DataFolder(line));
  if (!mainform.Loaded()) return 1;  // the user database could not be used; the box has said why
  koru::Troomform roomform;
  koru::Turlform urlform;
  koru::Tipform ipform;
  mainform.SetDialogs(&roomform, &urlform, &ipform);

  mainform.show();
  return QApplication::exec();
}
