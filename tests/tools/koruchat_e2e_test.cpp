// koruchat against the real koru3srv: a server restart drops the connection;
// the client comes back by itself, logs in again as the same registered user
// (with the password digest it kept) and enters its room again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "server_process.h"
#include "wire.h"

namespace koru::test {
namespace {

using Clock = std::chrono::steady_clock;

// koruchat with its input and output on pipes (no terminal: plain lines).
class ChatProcess {
 public:
  explicit ChatProcess(uint16_t port) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    const char* dir = std::getenv("KORU_BIN_DIR");
    const std::string program = std::string(dir ? dir : ".") + "/koruchat";
    const std::string portText = std::to_string(port);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      execl(program.c_str(), "koruchat", "127.0.0.1", portText.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~ChatProcess() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void Type(const std::string& lines) {
    ASSERT_EQ(write(in_, lines.data(), lines.size()), ssize_t(lines.size()));
  }

  // Reads until the output holds `text` for the count-th time, or the time is up.
  bool WaitFor(const std::string& text, int count = 1, std::chrono::milliseconds timeout = 15s) {
    const auto deadline = Clock::now() + timeout;
    while (Occurrences(text) < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // The exit code once it ended within the time, else -1.
  int WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(20000);
    }
    return -1;
  }

  const std::string& output() const { return output_; }

 private:
  int Occurrences(const std::string& text) const {
    int n = 0;
    for (std::size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) ++n;
    return n;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
};

TEST(KoruchatEndToEnd, ComesBackAfterARestartAsTheSameUserInTheSameRoom) {
  ServerProcess server;
  server.WriteIni();
  ASSERT_TRUE(server.Start());

  ChatProcess chat(server.port());
  chat.Type("/nick amy\n/register secret\n/join Pub\n");
  ASSERT_TRUE(chat.WaitFor("[Pub] You are in as owner")) << chat.output();
  ASSERT_TRUE(chat.WaitFor("registered; you are logged in with it")) << chat.output();

  ASSERT_EQ(server.Stop(SIGTERM), 0);
  ASSERT_TRUE(chat.WaitFor("Trying again in")) << chat.output();
  ASSERT_TRUE(server.Start());

  // Logged in with the registered name's digest: a wrong one would be refused.
  ASSERT_TRUE(chat.WaitFor("You are logged in as amy (registered")) << chat.output();
  ASSERT_TRUE(chat.WaitFor("[Pub] You are in as", 2)) << chat.output();

  TestClient bob(server.port());
  ASSERT_TRUE(bob.Login("bob"));
  bob.Send(MsgJoinRoom, 0, "Pub");
  auto present = bob.WaitFor(MsgRoomEvent, EvtMemberPresent);
  ASSERT_TRUE(present.has_value());
  EXPECT_NE(present->text.find("Pub\x01"
                               "amy\x01"),
            std::string::npos)
      << *present;

  chat.Type("hello bob\n");
  auto said = bob.WaitFor(MsgRoomEvent, EvtRoomText);
  ASSERT_TRUE(said.has_value());
  EXPECT_NE(said->text.find("hello bob"), std::string::npos) << *said;

  chat.Type("/quit\n");
  EXPECT_EQ(chat.WaitExit(5s), 0);
}

}  // namespace
}  // namespace koru::test
