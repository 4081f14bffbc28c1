// End-to-end test support: the real koru3srv in a temporary folder of its own,
// on a free loopback port, and a client that speaks the wire protocol.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_harness.h"
#include "temp_folder.h"

namespace koru::test {

using namespace std::chrono_literals;

// A free TCP port on the loopback address.
uint16_t FreeLoopbackPort();

class ServerProcess {
 public:
  // Copies the built server into a fresh temporary folder.
  ServerProcess();
  // Another program (SetCommand) in a fresh temporary folder: nothing copied.
  struct OtherProgram {};
  explicit ServerProcess(OtherProgram);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Writes koru3srv.ini: [General] with the test's port and BindTo=127.0.0.1,
  // then the given General keys (CR LF lines), then the given other sections.
  // With KORU_TEST_AS_CLUSTER set in the environment, a server without a
  // [Cluster] section of its own becomes a one-node cluster on a redis-server
  // of its own (the end-to-end suite run against a cluster).
  void WriteIni(std::string_view generalKeys = "", std::string_view sections = "");
  void WriteFile(std::string_view name, std::string_view bytes) const;
  std::string ReadFile(std::string_view name) const;
  bool FileExists(std::string_view name) const;
  // The text of this run's log file (the only one in the folder), or empty.
  std::string LogText() const;
  // Waits until the log holds the text the given number of times (a line
  // reaches the file at the end of the server's loop turn, which may come
  // after what the client saw); false when the time is up.
  bool WaitForLog(std::string_view text, int times = 1, std::chrono::milliseconds timeout = 5s) const;

  // Starts the server and waits until it says it is running (true), or until
  // it ends or the time is up (false). After a stop it starts again in the
  // same folder, and output() holds the new run's lines only.
  // Another program (SetCommand) says it is ready with its own text.
  bool Start(std::chrono::milliseconds timeout = 10s, std::string_view ready = "Chatserver is running\n");
  // Starts a server that is expected to end by itself; its exit code, or -1.
  int RunToExit(std::chrono::milliseconds timeout = 10s);
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout = 5s);
  // Sends the signal and waits for the end; the exit code, or -1 when it did not end.
  int Stop(int signal, std::chrono::milliseconds timeout = 5s);
  int WaitExit(std::chrono::milliseconds timeout);
  // Sets the descriptor limit, soft and hard, of the server started next (in
  // the child before exec, so the server can't raise it again); 0: inherited.
  void SetDescriptorLimit(unsigned limit) { descriptorLimit_ = limit; }
  // Sets the largest file the server started next may write (RLIMIT_FSIZE,
  // soft and hard, in the child before exec): a small disk that fills up.
  // 0: inherited.
  void SetFileSizeLimit(uint64_t bytes) { fileSizeLimit_ = bytes; }
  // Runs the given binary with these arguments from the working directory
  // (in place of the copy in the folder, started there without arguments).
  void SetCommand(std::string binary, std::vector<std::string> args, std::string workDir) {
    binary_ = std::move(binary);
    args_ = std::move(args);
    workDir_ = std::move(workDir);
  }

  const std::string& output();  // everything the server printed so far
  const std::string& dir() const { return dir_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  void Spawn();
  void ReadOutput(std::chrono::milliseconds wait);

  TempFolder folder_;  // removed with everything in it after the process is gone
  std::string dir_ = folder_.Path();
  uint16_t port_;
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string output_;
  unsigned descriptorLimit_ = 0;
  uint64_t fileSizeLimit_ = 0;
  std::string binary_;  // empty: the copy in the folder
  std::vector<std::string> args_;
  std::string workDir_;
  std::shared_ptr<class RedisProcess> redis_;  // the one-node cluster's Redis
};

class TestClient {
 public:
  TestClient() = default;
  explicit TestClient(uint16_t port) { EXPECT_TRUE(Connect(port)); }
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Connects to the server on the loopback address from the given source
  // address. A receive buffer size above 0 is set before connecting (a small
  // window makes a client that stops reading back up quickly).
  bool Connect(uint16_t port, std::string_view from = "127.0.0.1", int receiveBuffer = 0);
  void SendRaw(std::string_view bytes);
  void Send(uint8_t code, uint8_t sub, std::string_view text = "");
  // The next message, or nothing when none arrives in time.
  std::optional<Message> Receive(std::chrono::milliseconds timeout = 5s);
  // The next message; fails the test when none arrives.
  Message Next(std::chrono::milliseconds timeout = 5s);
  // Reads until the message with this code (and sub) comes; the others are dropped.
  std::optional<Message> WaitFor(uint8_t code, std::optional<uint8_t> sub = std::nullopt,
                                 std::chrono::milliseconds timeout = 5s);
  // True when nothing arrives within the time.
  bool Quiet(std::chrono::milliseconds time = 200ms);
  // True when the server closes the connection within the time (messages before the close are dropped).
  bool ClosedByServer(std::chrono::milliseconds timeout = 5s);
  // The same without reading: the state of our side of the connection tells.
  // For a client that must stay one that reads nothing.
  bool ClosedWithoutReading(std::chrono::milliseconds timeout = 5s) const;
  // Receives the greeting and logs in; true when accepted.
  bool Login(std::string_view nickname, std::string_view password = "");
  void Close();
  int fd() const { return fd_; }

 private:
  bool Fill(std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace koru::test
