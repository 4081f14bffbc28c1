// koru3srv: start-up, the housekeeping pass once a minute, the certificate
// check on SIGUSR1, the log's reopening on SIGUSR2, and the orderly shutdown
// on SIGINT, SIGTERM or SIGHUP.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "asio_loop.h"
#include "certificate_store.h"
#include "cluster_clock.h"
#include "cluster_join.h"
#include "cluster_node.h"
#include "command_line.h"
#include "console_output.h"
#include "housekeeping.h"
#include "profile_file.h"
#include "program_folder.h"
#include "server_log.h"
#include "server_state.h"
#include "session_hub.h"
#include "settings.h"
#include "start_report.h"
#include "tcp_listener.h"
#include "tls_footprint.h"
#include "tls_listener.h"
#include "web_listener.h"
#include "welcome_text.h"
#include "wire.h"

#ifndef KORU_SUPPORT_ADDRESS
#define KORU_SUPPORT_ADDRESS "https://koru.example.org/issues"
#endif
#ifndef KORU_VERSION
#define KORU_VERSION "0"
#endif

namespace koru {
namespace {

constexpr auto kHousekeepingInterval = std::chrono::seconds(60);
constexpr auto kShutdownDeadline = std::chrono::milliseconds(2500);  // the process ends within 3 s
constexpr auto kShutdownPoll = std::chrono::milliseconds(10);

// A process may hold as many connections as the system lets it.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Each TLS connection takes and gives back buffers of about 17 KiB on every
// read and write; without slack at the top of the heap the allocator hands
// those pages to the system and faults them in again each time. The minute's
// housekeeping still returns free memory (malloc_trim).
void KeepHeapSlack() {
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_TOP_PAD, 4 << 20);
}

void WriteOnlineUsersFile(const ServerState& state) {
  const std::string& name = state.Config.CuiFile;
  if (name.empty()) return;
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    PrintLine("WARNING: Could not write to CUI file at " + name);
    return;
  }
  const std::string text = OnlineUsersText(state);
  if (!text.empty() && ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    PrintLine("WARNING: Could not write to CUI file at " + name);
  ::close(fd);
}

// A changed certificate is taken for new connections; what the check has to
// say goes to the console and the log.
void CheckCertificates(CertificateStore* certificates, CertificateStore::Trigger trigger,
                       ServerState& state) {
  if (!certificates) return;
  const std::string line = certificates->Check(trigger);
  if (line.empty()) return;
  PrintLine(line);
  state.Log.WriteLog(line);
}

class Housekeeping {
 public:
  Housekeeping(asio::io_context& io, ServerState& state, CertificateStore* certificates)
      : timer_(io), state_(state), certificates_(certificates) {}
  void Run() {
    IdleSweep(state_);
    DropExpiredBans(state_);
    WriteOnlineUsersFile(state_);
    CheckCertificates(certificates_, CertificateStore::Trigger::Housekeeping, state_);
    // A login storm leaves the allocator holding what the announcements took
    // on their way out; give the free pages back to the system.
    malloc_trim(0);
    timer_.expires_after(kHousekeepingInterval);
    timer_.async_wait([this](const error_code& error) {
      if (!error) Run();
    });
  }
  void Stop() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  ServerState& state_;
  CertificateStore* certificates_;
};

// The summaries of repetitive log lines left out are written as their
// windows end, even when no line of their kind comes after.
class SuppressedLinesTimer {
 public:
  SuppressedLinesTimer(asio::io_context& io, FileLog& log) : timer_(io), log_(log) { Wait(); }
  void Stop() { timer_.cancel(); }

 private:
  void Wait() {
    timer_.expires_after(std::chrono::seconds(LogRateLimit::kWindowSeconds));
    timer_.async_wait([this](const error_code& error) {
      if (error) return;
      log_.WriteSuppressed();
      Wait();
    });
  }
  asio::steady_timer timer_;
  FileLog& log_;
};

// SIGUSR1 checks the certificate at once (a renewal's deploy hook sends it).
class ReloadSignal {
 public:
  ReloadSignal(asio::io_context& io, ServerState& state, CertificateStore* certificates)
      : signals_(io, SIGUSR1), state_(state), certificates_(certificates) {
    Wait();
  }
  void Stop() { signals_.cancel(); }

 private:
  void Wait() {
    signals_.async_wait([this](const error_code& error, int) {
      if (error) return;
      CheckCertificates(certificates_, CertificateStore::Trigger::Signal, state_);
      Wait();
    });
  }
  asio::signal_set signals_;
  ServerState& state_;
  CertificateStore* certificates_;
};

// A node's name in its cluster: the setting, or the host name.
std::string NodeName(const Settings& config) {
  if (!config.ClusterNode.empty()) return config.ClusterNode;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return "node";
  return host;
}

// A node of a cluster takes the cluster's registered users before it opens
// its user database; false (with the console's lines) when it cannot.
bool JoinClusterAtStart(const Settings& config, const std::string& usersFile, const std::string& member,
                        cluster::RedisAddress& redis, cluster::JoinResult& joined) {
  if (!cluster::ParseRedisAddress(config.ClusterRedis, redis)) {
    PrintLine("FATAL ERROR: [Cluster] Redis=" + config.ClusterRedis +
              " names no Redis server (host:port or a socket path).");
    return false;
  }
  redis.User = config.ClusterUser;
  redis.Password = config.ClusterPassword;  // never printed: the lines below name the address only
  PrintLine("Joining the cluster at " + config.ClusterRedis + " as " + NodeName(config));
  joined = cluster::JoinCluster(redis, NodeName(config), member, usersFile, std::chrono::seconds(5));
  if (!joined.Ok) {
    PrintLine("FATAL ERROR: The cluster's Redis at " + config.ClusterRedis +
              " could not be used: " + joined.Error);
    return false;
  }
  if (!joined.State.empty()) PrintLine("Joined the cluster from the snapshot at " + joined.From);
  return true;
}

// SIGUSR2 reopens the log file (logrotate's postrotate sends it after renaming
// the file): the lines after it go to a new file of the same name.
class LogReopenSignal {
 public:
  LogReopenSignal(asio::io_context& io, FileLog& log) : signals_(io, SIGUSR2), log_(log) { Wait(); }
  void Stop() { signals_.cancel(); }

 private:
  void Wait() {
    signals_.async_wait([this](const error_code& error, int) {
      if (error) return;
      log_.Reopen();
      log_.WriteLog("Log file reopened (SIGUSR2)");
      Wait();
    });
  }
  asio::signal_set signals_;
  FileLog& log_;
};

// Names in the three BindTo settings resolved to addresses; false (and the
// lines printed) when one does not resolve. Only the doors in use count.
bool ResolveBindAddresses(Settings& config, bool web, const std::string& iniPath) {
  struct Entry {
    std::string* value;
    const char* section;
    bool used;
  };
  for (const Entry& entry : {Entry{&config.BindTo, "General", true}, Entry{&config.WebBindTo, "Web", web},
                             Entry{&config.TlsBindTo, "TLS", (config.TlsPort & 0xFFFF) != 0}}) {
    if (!entry.used) continue;
    std::string problem;
    const auto address = ResolveBindTo(*entry.value, entry.section, problem);
    if (!address) {
      PrintLine("Chatserver could not be started");
      PrintLine("Reason: " + problem + " in " + iniPath);
      return false;
    }
    *entry.value = *address;
  }
  return true;
}

constexpr const char* kUsage =
    "Usage: koru3srv [--home DIR] [--web-port PORT] [--help] [--version]\n"
    "The KORU chat server. It reads koru3srv.ini, welcome.txt and koru3srv.udb from its\n"
    "data folder, writes its log files there (or to [General] Log file), and runs until\n"
    "SIGINT, SIGTERM or SIGHUP. SIGUSR1 makes it read a renewed TLS certificate and key\n"
    "at once; SIGUSR2 makes it reopen its log file (after logrotate renamed it).\n"
    "\n"
    "  --home DIR       the data folder (default: the folder of the koru3srv executable)\n"
    "  --web-port PORT  serve the web chat on this port (overrides [Web] Port; 0: off)\n"
    "  --help           print this help and exit\n"
    "  --version        print the version and exit\n";

int Run(const CommandLine& commandLine) {
  // Past a file size limit a write fails with EFBIG, which the user database
  // and the log handle, instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  const std::string dir = DataFolder(commandLine);
  const std::time_t started = std::time(nullptr);
  std::tm startTime{};
  localtime_r(&started, &startTime);

  PrintLine("KORU 3-Server (Build " + std::to_string(kBuildNumber) + ")");
  PrintLine("Linux port - free software, no warranty");
  PrintLine("");

  PrintLine("Reading configuration");
  SystemClock clock;
  cluster::ClusterClock clusterClock;  // the engine's clock on a node of a cluster
  const std::string iniPath = FindInFolder(dir, "KORU3SRV.INI");
  Settings settings = ReadSettings(ProfileFile::Load(iniPath));
  const bool clustered = !settings.ClusterRedis.empty();
  // [General] Log file names one file for every run (rotated by logrotate);
  // without it each run writes a file of its own named by its start.
  FileLog log(settings.LogFile.empty()          ? dir + LogFileName(startTime)
              : settings.LogFile.front() == '/' ? settings.LogFile
                                                : dir + settings.LogFile);
  ServerState state(std::move(settings), log, clustered ? static_cast<Clock&>(clusterClock) : clock);
  state.Config.CuiFile = ResolveInHome(commandLine, state.Config.CuiFile);
  state.SupportAddress = KORU_SUPPORT_ADDRESS;
  // Past the size the file is rotated (path.1 ...), never left unwritten.
  log.SetSizeLimit(static_cast<uint64_t>(state.Config.LogSizeMiB) << 20);

  // The welcome text is optional: without the file clients get none, which
  // a normal start says without a warning; a file that can't be read warns.
  const std::string welcomePath = FindInFolder(dir, "WELCOME.TXT");
  if (auto welcome = LoadWelcomeText(welcomePath)) {
    state.WelcomeText = std::move(*welcome);
  } else if (::access(welcomePath.c_str(), F_OK) != 0 && errno == ENOENT) {
    PrintLine("No welcome message (no file " + dir + "welcome.txt)");
  } else {
    PrintLine("WARNING: The welcome message file " + dir + "welcome.txt couldn't be read.");
  }

  cluster::RedisAddress redis;
  cluster::JoinResult joined;
  const std::string member = cluster::ClusterNode::MemberName(NodeName(state.Config), 1);
  if (clustered &&
      !JoinClusterAtStart(state.Config, FindInFolder(dir, "KORU3SRV.UDB"), member, redis, joined))
    return 1;

  switch (state.RegisteredUsers.Load(FindInFolder(dir, "KORU3SRV.UDB"))) {
    case RegisteredUsers::LoadResult::Ok:
      break;
    case RegisteredUsers::LoadResult::CannotOpen:
      PrintLine("FATAL ERROR: It was not possible to create/open the userdatabase.");
      return 1;
  }

  RaiseDescriptorLimit();
  KeepHeapSlack();
  std::signal(SIGPIPE, SIG_IGN);
  // A user record that could not be written is said once on the console and
  // in the log, not once per record.
  state.RegisteredUsers.SetFailureReporter([&log](std::string_view line) {
    PrintLine(line);
    log.WriteLog(line);
  });

  asio::io_context io(1);
  // The log lines of one loop turn reach the file together, before the turn ends.
  log.SetFlushScheduler([&io, &log] { asio::post(io, [&log] { log.Flush(); }); });
  state.RegisteredUsers.UseWriterThread(
      [&io](std::function<void()> done) { asio::post(io, std::move(done)); });
  SessionHub hub(io, state);
  TServer listener(hub);
  std::unique_ptr<cluster::ClusterNode> node;
  bool failed = false;
  if (clustered) {
    node = std::make_unique<cluster::ClusterNode>(io, hub, state, clusterClock, redis, NodeName(state.Config),
                                                  member);
    if (!node->Restore(joined.State, joined.From)) {
      PrintLine("FATAL ERROR: The cluster's snapshot could not be read (written by another version?)");
      return 1;
    }
    // A node that can no longer follow the log stops as on SIGTERM, with a failure code.
    node->OnFatal([&failed](const std::string&) {
      failed = true;
      ::raise(SIGTERM);
    });
    hub.SetGate(node.get());
    node->Start();
  }
  if (!ResolveBindAddresses(state.Config, WebListenerPort(state.Config, commandLine.WebPort) != 0, iniPath))
    return 1;
  // Every door is bound before any listens: a start that fails on the last
  // door leaves nobody waiting in the backlog of the first.
  const auto port = static_cast<uint16_t>(state.Config.Port & 0xFFFF);
  if (const auto error = listener.Bind(port, state.Config.BindTo)) {
    PrintLine(DoorFailureText("Chatserver", error, port, state.Config.BindTo, "General", iniPath));
    return 1;
  }
  std::unique_ptr<CertificateStore> certificates;
  const bool webTls = state.Config.WebTls && WebListenerPort(state.Config, commandLine.WebPort) != 0;
  if (!LoadCertificates(state.Config, webTls, dir, certificates)) return 1;
  std::unique_ptr<WebListener> webListener;
  if (!BindWebListener(hub, commandLine.WebPort, certificates.get(), iniPath, webListener)) return 1;
  std::unique_ptr<TlsListener> tlsListener;
  if (!BindTlsListener(hub, certificates.get(), iniPath, tlsListener)) return 1;
  if (const auto error = listener.Open()) {
    PrintLine(DoorFailureText("Chatserver", error, port, state.Config.BindTo, "General", iniPath));
    return 1;
  }
  PrintLine(ListeningLine(listener.LocalEndpoint(), DoorKind::Chat));
  if (webListener && !OpenWebListener(*webListener, state.Config, iniPath)) return 1;
  if (tlsListener && !OpenTlsListener(*tlsListener, state.Config, iniPath)) return 1;
  listener.Start();
  // The first housekeeping pass comes before the running line, so whoever
  // waits for that line finds the online-users file in place.
  Housekeeping housekeeping(io, state, certificates.get());
  housekeeping.Run();
  ReloadSignal reloadSignal(io, state, certificates.get());
  LogReopenSignal logReopenSignal(io, log);
  SuppressedLinesTimer suppressedLines(io, log);
  std::string doors = ListeningLine(listener.LocalEndpoint(), DoorKind::Chat).substr(13);
  if (tlsListener) doors += ", " + ListeningLine(tlsListener->LocalEndpoint(), DoorKind::ChatTls).substr(13);
  if (webListener)
    doors +=
        ", " + ListeningLine(webListener->LocalEndpoint(), DoorKind::Web, state.Config.WebTls).substr(13);
  log.WriteLog("KORU 3-Server " KORU_VERSION " (Build " + std::to_string(kBuildNumber) + ") started in " +
               dir + " - listening on " + doors +
               (certificates ? " - TLS certificate " + certificates->Describe() : std::string()));
  PrintLine("Chatserver is running");

  asio::steady_timer shutdownTimer(io);
  const auto waitForFarewells = [&](auto&& self, std::chrono::steady_clock::time_point deadline) -> void {
    if ((hub.AllDrained() && (!node || node->Left())) || std::chrono::steady_clock::now() >= deadline)
      return io.stop();
    shutdownTimer.expires_after(kShutdownPoll);
    shutdownTimer.async_wait([&, self, deadline](const error_code&) { self(self, deadline); });
  };

  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  const auto onSignal = [&](auto&& self, const error_code& error, int signal) -> void {
    if (error) return;
    if (!hub.Admitting()) return io.stop();  // a second signal during the drain: end now
    PrintLine("Shutting down");
    log.WriteLog(std::string("KORU 3-Server stopping (") +
                 (signal == SIGINT   ? "SIGINT"
                  : signal == SIGHUP ? "SIGHUP"
                                     : "SIGTERM") +
                 ") - User connections: " + std::to_string(state.OnlineUsers.size()));
    if (!state.Config.CuiFile.empty()) ::unlink(state.Config.CuiFile.c_str());
    housekeeping.Stop();
    reloadSignal.Stop();
    logReopenSignal.Stop();
    suppressedLines.Stop();
    // Nothing is admitted from here on; handshakes under way end unanswered.
    hub.StopAdmitting();
    listener.Stop();
    if (webListener) webListener->Stop();
    if (tlsListener) tlsListener->Stop();
    hub.CloseHandshakes();
    if (node) node->Leave();  // the other nodes end this node's users at once
    SayFarewell(state);
    waitForFarewells(waitForFarewells, std::chrono::steady_clock::now() + kShutdownDeadline);
    signals.async_wait([&, self](const error_code& e, int n) { self(self, e, n); });
  };
  signals.async_wait([&](const error_code& e, int n) { onSignal(onSignal, e, n); });

  io.run();
  signals.cancel();
  state.RegisteredUsers.StopWriterThread();  // every acknowledged change is on disk
  // Nothing a connection points at may go before the connection: close what
  // is still open and let the loop run the cancelled handlers, which release
  // the last references, while the listener and the state still exist.
  hub.CloseSessions();
  io.restart();
  io.run();
  log.WriteSuppressed(true);
  log.WriteLog("KORU 3-Server stopped");
  log.SetFlushScheduler(nullptr);
  log.Flush();
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace koru

int main(int argc, char** argv) {
  // Before OpenSSL allocates anything: the memory limit counts what TLS holds.
  koru::CountTlsAllocations();
  const koru::CommandLine line = koru::ParseCommandLine(argc, argv, false, true);
  if (!line.Error.empty()) {
    std::cerr << "koru3srv: " << line.Error << "\n" << koru::kUsage;
    return 2;
  }
  if (line.Help) {
    std::cout << koru::kUsage;
    return 0;
  }
  if (line.Version) {
    std::cout << "koru3srv " KORU_VERSION " (KORU 3-Server, Build " << koru::kBuildNumber << ")\n";
    return 0;
  }
  return koru::Run(line);
}
