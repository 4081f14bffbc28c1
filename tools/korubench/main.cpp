// korubench: a load generator for chat servers on this machine. One thread, one
// event loop, thousands of loopback connections; every phase is bounded in time.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "dialect.h"
#include "options.h"
#include "scenarios.h"

int main(int argc, char** argv) {
  // Options are parsed from the arguments without the program name.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    // With no arguments, usage goes to stderr with status 2; with -h or --help, it goes to stdout
    // with status 0.
    std::fputs(korubench::UsageText().c_str(), args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const korubench::ParsedOptions parsed = korubench::ParseOptions(args);
  if (!parsed.Value) {
    std::fprintf(stderr, "korubench: %s\n%s", parsed.Error.c_str(), korubench::UsageText().c_str());
    return 2;
  }
  const korubench::Options& o = *parsed.Value;
  // A write to a peer that has gone away then returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Every connection is a descriptor: take the hard limit.
  rlimit limit{};
  // If getrlimit fails, the limit stays zeroed and the check below exits with status 2.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // The connect and storm scenarios need Connections + InFlight + 64 descriptors (10000 and 100
  // give 10164). The other scenarios need Rooms × Members + 64.
  const long needed = o.Kind == korubench::Scenario::Connect || o.Kind == korubench::Scenario::Storm
                          ? static_cast<long>(o.Connections) + o.InFlight + 64
                          : static_cast<long>(o.Rooms) * o.Members + 64;
  if (static_cast<long>(limit.rlim_cur) < needed) {
    std::fprintf(stderr, "korubench: %ld descriptors needed, the limit is %ld\n", needed,
                 static_cast<long>(limit.rlim_cur));
    return 2;
  }

  // KORU is the dialect both when asked for and for any Protocol value not listed.
  const auto dialect = [&] {
    switch (o.Speaks) {
      case korubench::Protocol::Irc:
        return korubench::MakeIrcDialect();
      case korubench::Protocol::Relay:
        return korubench::MakeRelayDialect();
      case korubench::Protocol::SocketIo:
        return korubench::MakeSocketIoDialect();
      case korubench::Protocol::None:
        return korubench::MakeBareDialect();
      case korubench::Protocol::Koru:
        break;
    }
    return korubench::MakeKoruDialect();
  }();
  try {
    // Each scenario's return value is the exit status. An exception, such as Engine's constructor
    // rejecting the address, gives status 1.
    switch (o.Kind) {
      case korubench::Scenario::Fanout:
        return korubench::RunFanout(o, *dialect);
      case korubench::Scenario::SlowReader:
        return korubench::RunSlowReader(o, *dialect);
      case korubench::Scenario::Connect:
        return korubench::RunConnect(o, *dialect);
      case korubench::Scenario::Storm:
        return korubench::RunStorm(o, *dialect);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korubench: %s\n", e.what());
    return 1;
  }
  // This is reached only when o.Kind matches no case.
  return 1;
}
