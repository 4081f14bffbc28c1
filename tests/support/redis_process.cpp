/*
 * Runs a private redis-server through ServerProcess on that process's port and folder. Every write
 * is appended and synced before Redis answers, snapshots are off, and the log goes to standard
 * output. Tests get the port and a config section that points a node at this Redis.
 */
#include "redis_process.h"

#include <signal.h>

namespace koru::test {

RedisProcess::RedisProcess(const std::vector<std::string>& settings) {
  std::vector<std::string> args = {"--port",        std::to_string(process_.port()),
                                   "--bind",        "127.0.0.1",
                                   "--dir",         process_.dir(),
                                   "--appendonly",  "yes",
                                   "--appendfsync", "always",
                                   "--save",        "",
                                   "--daemonize",   "no",
                                   "--logfile",     ""};
  // Caller settings come after the defaults on the command line.
  args.insert(args.end(), settings.begin(), settings.end());
  process_.SetCommand("/usr/bin/redis-server", args, process_.dir());
}

bool RedisProcess::Start() {
  // Waits up to 10 seconds for the ready line in the server's output.
  return process_.Start(10s, "Ready to accept connections");
}

void RedisProcess::Signal(int signal) const {
  // Sends only when pid is positive, since kill with 0 or a negative pid targets process groups.
  if (process_.pid() > 0) ::kill(process_.pid(), signal);
}

std::string RedisProcess::ClusterSection(const std::string& name) const {
  return "[Cluster]\r\nRedis=127.0.0.1:" + std::to_string(port()) + "\r\nNode=" + name + "\r\n";
}

}  // namespace koru::test
