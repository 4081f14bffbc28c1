// koru3srv: start-up, the housekeeping pass once a minute, and the orderly
// shutdown on SIGINT, SIGTERM or SIGHUP.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "asio_loop.h"
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <ctime>
#include <string>

#include "console_output.h"
#include "housekeeping.h"
#include "profile_file.h"
#include "program_folder.h"
#include "server_log.h"
#include "server_state.h"
#include "settings.h"
#include "transport.h"
#include "web_listener.h"
#include "welcome_text.h"
#include "wire.h"

#ifndef KORU_SUPPORT_ADDRESS
#define KORU_SUPPORT_ADDRESS "support@example.invalid"
#endif

namespace koru {
namespace {

constexpr auto kHousekeepingInterval = std::chrono::seconds(60);
// After this the loop is stopped whether or not every connection has drained.
constexpr auto kShutdownDeadline = std::chrono::milliseconds(2500);  // the process ends within 3 s
// Drain check interval: at most about 250 checks within the deadline.
constexpr auto kShutdownPoll = std::chrono::milliseconds(10);

// A process may hold as many connections as the system lets it.
void RaiseDescriptorLimit() {
  rlimit limit{};
  // Raises the soft limit to the hard one; if this fails the server keeps running with the soft
  // limit.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void WriteOnlineUsersFile(const ServerState& state) {
  const std::string& name = state.Config.CuiFile;
  if (name.empty()) return;
  // Truncated and rewritten whole on each pass; an empty text leaves an empty file.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    PrintLine("WARNING: Could not write to CUI file at " + name);
    return;
  }
  const std::string text = OnlineUsersText(state);
  // A short write warns; the descriptor is closed either way.
  if (!text.empty() && ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    PrintLine("WARNING: Could not write to CUI file at " + name);
  ::close(fd);
}

// Run does one pass and rearms the timer, whose callback calls Run again, so passes repeat every
// minute. Stop cancels the wait, whose callback then gets an error and does not rearm.
class Housekeeping {
 public:
  Housekeeping(asio::io_context& io, ServerState& state) : timer_(io), state_(state) {}
  void Run() {
    IdleSweep(state_);
    DropExpiredBans(state_);
    WriteOnlineUsersFile(state_);
    timer_.expires_after(kHousekeepingInterval);
    timer_.async_wait([this](const error_code& error) {
      if (!error) Run();
    });
  }
  void Stop() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  ServerState& state_;
};

constexpr std::string_view kUsage =
    "Usage: koru3srv [--web-port PORT]\n"
    "  --web-port PORT  serve the web chat on this port (overrides [Web] Port; 0: off)\n";

int Run(std::optional<int> webPort) {
  const std::string dir = ProgramDir();
  const std::time_t started = std::time(nullptr);
  std::tm startTime{};
  localtime_r(&started, &startTime);
  // The log file's name comes from the local start time.
  FileLog log(dir + LogFileName(startTime));

  PrintLine("KORU 3-Server (Build " + std::to_string(kBuildNumber) + ")");
  PrintLine("Linux port - free software, no warranty");
  PrintLine("");

  PrintLine("Reading configuration");
  SystemClock clock;
  ServerState state(ReadSettings(ProfileFile::Load(FindInFolder(dir, "KORU3SRV.INI"))), log, clock);
  state.SupportAddress = KORU_SUPPORT_ADDRESS;

  if (auto welcome = LoadWelcomeText(FindInFolder(dir, "WELCOME.TXT"))) {
    state.WelcomeText = std::move(*welcome);
  } else {
    PrintLine("WARNING: The welcome message file " + dir + "welcome.txt couldn't be read.");
  }

  // Either load failure is fatal and the process exits with 1 before anything listens.
  switch (state.RegisteredUsers.Load(FindInFolder(dir, "KORU3SRV.UDB"))) {
    case RegisteredUsers::LoadResult::Ok:
      break;
    case RegisteredUsers::LoadResult::CannotOpen:
      PrintLine("FATAL ERROR: It was not possible to create/open the userdatabase.");
      return 1;
    case RegisteredUsers::LoadResult::Corrupt:
      PrintLine("FATAL ERROR: The user database appears to be corrupt.");
      PrintLine("             Please contact vantel's support at " + state.SupportAddress + ".");
      return 1;
  }

  RaiseDescriptorLimit();
  // Ignored so that writing to a closed socket returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  // One thread runs every handler, the one calling io.run below.
  asio::io_context io(1);
  TServer listener(io, state);
  if (const auto error = listener.Listen(static_cast<uint16_t>(state.Config.Port & 0xFFFF), state.Config.BindTo)) {
    PrintLine("Chatserver could not be started (Errorcode: " + std::to_string(error.value()) + ")");
    return 1;
  }
  listener.Start();
  std::unique_ptr<WebListener> webListener;
  // May leave webListener empty; the shutdown code checks it before use.
  if (!StartWebListener(io, state, webPort, webListener)) return 1;
  // The first housekeeping pass comes before the running line, so whoever
  // waits for that line finds the online-users file in place.
  Housekeeping housekeeping(io, state);
  housekeeping.Run();
  PrintLine("Chatserver is running");

  asio::steady_timer shutdownTimer(io);
  // Takes itself as self to reschedule. Each call stops the loop once every listener has drained
  // or the deadline has passed, else checks again in 10 ms.
  const auto waitForFarewells = [&](auto&& self, std::chrono::steady_clock::time_point deadline) -> void {
    if ((listener.AllDrained() && (!webListener || webListener->AllDrained())) || std::chrono::steady_clock::now() >= deadline) return io.stop();
    shutdownTimer.expires_after(kShutdownPoll);
    shutdownTimer.async_wait([&, self, deadline](const error_code&) { self(self, deadline); });
  };

  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([&](const error_code& error, int) {
    if (error) return;
    PrintLine("Shutting down");
    // Removed first, so the online-users file does not outlive the running server.
    if (!state.Config.CuiFile.empty()) ::unlink(state.Config.CuiFile.c_str());
    housekeeping.Stop();
    listener.Stop();
    if (webListener) webListener->Stop();
    // Sent after the timer and the listeners are stopped; the drain wait that follows gives the
    // farewells up to 2.5 s.
    SayFarewell(state);
    waitForFarewells(waitForFarewells, std::chrono::steady_clock::now() + kShutdownDeadline);
  });

  // Returns once waitForFarewells calls io.stop; the exit code is then 0.
  io.run();
  return 0;
}

}  // namespace
}  // namespace koru

int main(int argc, char** argv) {
  std::optional<int> webPort;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // "--web-port" without a value, or any other argument, takes the else branch; only "--help"
    // prints to stdout and exits with 0.
    if (arg == "--web-port" && i + 1 < argc) {
      char* end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      // Trailing characters or a value outside 0 to 65535 exit with 2, e.g. "80x" fails while
      // "8080" gives 8080.
      if (*end != '\0' || port < 0 || port > 65535) {
        std::fputs(koru::kUsage.data(), stderr);
        return 2;
      }
      webPort = static_cast<int>(port);
    } else {
      std::fputs(koru::kUsage.data(), arg == "--help" ? stdout : stderr);
      return arg == "--help" ? 0 : 2;
    }
  }
  // webPort stays empty unless the option was given.
  return koru::Run(webPort);
}
