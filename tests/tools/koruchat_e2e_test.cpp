// koruchat against the real koru3srv: a server restart drops the connection;
// the client comes back by itself, logs in again as the same registered user
// (with the password digest it kept) and enters its room again. Over TLS it
// chats like over the plain port, and refuses a certificate it can't trust,
// saying why; the certificates are made by openssl for each test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "server_process.h"
#include "test_certificates.h"
#include "wire.h"

namespace koru::test {
namespace {

using Clock = std::chrono::steady_clock;

// koruchat with its input and output on pipes (no terminal: plain lines).
class ChatProcess {
 public:
  explicit ChatProcess(uint16_t port)
      : ChatProcess(std::vector<std::string>{"127.0.0.1", std::to_string(port)}) {}
  explicit ChatProcess(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    const char* dir = std::getenv("KORU_BIN_DIR");
    const std::string program = std::string(dir ? dir : ".") + "/koruchat";
    args.insert(args.begin(), "koruchat");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      execv(program.c_str(), argv.data());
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

// Starts the server with a TLS listener on the certificate pair `name` of
// the test certificates (server, expired, wronghost, selfsigned); its port.
uint16_t StartTlsServer(ServerProcess& server, const std::string& name) {
  MakeTestCertificates(server.dir());
  const uint16_t tlsPort = FreeLoopbackPort();
  server.WriteIni("", "[TLS]\r\nPort=" + std::to_string(tlsPort) +
                          "\r\nBindTo=127.0.0.1\r\nCertificate=" + name + ".pem\r\nKey=" + name + ".key\r\n");
  EXPECT_TRUE(server.Start()) << server.output();
  return tlsPort;
}

class KoruchatTls : public ::testing::Test {
 protected:
  void StartServer(const std::string& name) { tlsPort = StartTlsServer(server, name); }
  std::string Ca() const { return server.dir() + "/ca.pem"; }
  ServerProcess server;
  uint16_t tlsPort = 0;
};

TEST_F(KoruchatTls, LogsInAndChatsOverTlsByAddressAndByName) {
  StartServer("server");
  TestClient bob(server.port());
  ASSERT_TRUE(bob.Login("bob"));
  bob.Send(MsgJoinRoom, 0, "Pub");
  ASSERT_EQ(bob.WaitFor(MsgJoinRoom)->result, ResOk);

  // By address: the certificate's IP entry is what is checked.
  ChatProcess amy({"--tls", "--ca", Ca(), "127.0.0.1", std::to_string(tlsPort)});
  ASSERT_TRUE(amy.WaitFor("the server's certificate is valid for 127.0.0.1.")) << amy.output();
  amy.Type("/nick amy\n/join Pub\nhello bob\n");
  ASSERT_TRUE(amy.WaitFor("You are logged in as amy")) << amy.output();
  const auto said = bob.WaitFor(MsgRoomEvent, EvtRoomText);
  ASSERT_TRUE(said.has_value());
  EXPECT_NE(said->text.find("hello bob"), std::string::npos) << *said;
  bob.Send(MsgRoomText, 0, "Pub\x01hello amy");
  EXPECT_TRUE(amy.WaitFor("hello amy")) << amy.output();

  // By name: the DNS entry, with the name sent in the handshake.
  ChatProcess cid({"--tls", "--ca", Ca(), "localhost", std::to_string(tlsPort)});
  ASSERT_TRUE(cid.WaitFor("the server's certificate is valid for localhost.")) << cid.output();
  cid.Type("/nick cid\n/join Pub\n");
  EXPECT_TRUE(cid.WaitFor("You are logged in as cid")) << cid.output();
  EXPECT_TRUE(bob.WaitFor(MsgRoomEvent, EvtJoined).has_value());

  amy.Type("/quit\n");
  EXPECT_EQ(amy.WaitExit(5s), 0);
}

TEST(KoruchatTlsRefusal, RefusesACertificateItCannotTrustAndSaysWhy) {
  struct Case {
    const char* pair;
    bool withCa;  // else the system's trust store, which knows nothing of the test CA
    bool plainPort;
    const char* reason;
  };
  const Case cases[] = {
      {"expired", true, false, "the server's certificate has expired"},
      {"wronghost", true, false, "the server's certificate is not for 127.0.0.1"},
      {"selfsigned", true, false, "the server's certificate is self-signed and not trusted"},
      {"server", false, false, "the server's certificate is not trusted"},
      {"server", true, true, "the TLS handshake failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pair) + (c.withCa ? " with the CA" : " with the system's store") +
                 (c.plainPort ? " on the plain port" : ""));
    ServerProcess server;  // one of the case's own, with the pair it shows
    const uint16_t tlsPort = StartTlsServer(server, c.pair);
    std::vector<std::string> args{"--tls"};
    if (c.withCa) args.insert(args.end(), {"--ca", server.dir() + "/ca.pem"});
    args.insert(args.end(), {"127.0.0.1", std::to_string(c.plainPort ? server.port() : tlsPort)});
    ChatProcess chat(args);
    EXPECT_TRUE(chat.WaitFor(std::string("koruchat: could not connect to 127.0.0.1:") +
                             std::to_string(c.plainPort ? server.port() : tlsPort) + ": " + c.reason))
        << chat.output();
    EXPECT_EQ(chat.WaitExit(5s), 1) << chat.output();
  }
}

TEST_F(KoruchatTls, InsecureConnectsToASelfSignedCertificateAndSaysSo) {
  StartServer("selfsigned");
  ChatProcess amy({"--tls", "--insecure", "127.0.0.1", std::to_string(tlsPort)});
  ASSERT_TRUE(amy.WaitFor("warning: --insecure")) << amy.output();
  ASSERT_TRUE(amy.WaitFor("the server's certificate was NOT checked")) << amy.output();
  amy.Type("/nick amy\n");
  EXPECT_TRUE(amy.WaitFor("You are logged in as amy")) << amy.output();
}

}  // namespace
}  // namespace koru::test
