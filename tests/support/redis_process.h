// A redis-server of the test's own: a free loopback port, its data in a
// temporary folder, every write on disk before it answers (so a restart from
// its own files loses nothing it acknowledged).
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "server_process.h"

namespace koru::test {

class RedisProcess {
 public:
  // settings: more of redis-server's command line (e.g. "--requirepass", "secret").
  explicit RedisProcess(const std::vector<std::string>& settings = {});
  // Starts (or starts again, from the files of the earlier run); true when ready.
  bool Start();
  int Stop(int signal = SIGTERM) { return process_.Stop(signal); }
  void Signal(int signal) const;  // SIGSTOP, SIGCONT
  uint16_t port() const { return process_.port(); }
  // The [Cluster] section of a node called name that uses this Redis.
  std::string ClusterSection(const std::string& name) const;

 private:
  ServerProcess process_{
      ServerProcess::OtherProgram{}};  // its folder holds the data; the command is redis-server
};

}  // namespace koru::test
