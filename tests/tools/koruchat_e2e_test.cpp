// koruchat against the real koru3srv: a server restart drops the connection;
// the client comes back by itself, logs in again as the same registered user
// (with the password digest it kept) and enters its room again. Over TLS it
// chats like over the plain port, and refuses a certificate it can't trust,
// saying why; the certificates are made by openssl for each test. Also:
// the current room kept across a restart, the end of a script, a peer that is
// no chat server, an exit code per final disconnection, and on a
// pseudo-terminal the windows, their activity list, Alt+N, the bell and logs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "password_digest.h"
#include "server_process.h"
#include "test_certificates.h"
#include "user_record.h"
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

  // The end of the input, as at the end of a piped script.
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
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

// After a reconnect the room the user talked in stays
// the current one, not the room entered last.
TEST(KoruchatEndToEnd, KeepsTheCurrentRoomAcrossAReconnect) {
  ServerProcess server;
  server.WriteIni();
  ASSERT_TRUE(server.Start());

  ChatProcess chat(server.port());
  chat.Type("/nick amy\n/join Lobby\n/join Den\n/room Lobby\n");
  ASSERT_TRUE(chat.WaitFor("Talking in Lobby now.")) << chat.output();

  ASSERT_EQ(server.Stop(SIGTERM), 0);
  ASSERT_TRUE(chat.WaitFor("Trying again in")) << chat.output();
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(chat.WaitFor("[Den] You are in as", 2)) << chat.output();

  TestClient bob(server.port());
  ASSERT_TRUE(bob.Login("bob"));
  bob.Send(MsgJoinRoom, 0, "Lobby");
  ASSERT_TRUE(bob.WaitFor(MsgJoinRoom).has_value());
  chat.Type("still in the lobby\n");
  auto said = bob.WaitFor(MsgRoomEvent, EvtRoomText);
  ASSERT_TRUE(said.has_value()) << chat.output();
  EXPECT_NE(said->text.find("still in the lobby"), std::string::npos) << *said;
}

// Several servers (the nodes of a cluster): the client uses the first that
// answers, and when that one dies it goes on with the next, in its room.
TEST(KoruchatEndToEnd, GoesOnWithTheNextServerOfItsListWhenOneDies) {
  ServerProcess unused, first, second;  // unused is never started: its port refuses
  for (ServerProcess* server : {&first, &second}) {
    server->WriteIni();
    ASSERT_TRUE(server->Start());
  }
  const auto at = [](const ServerProcess& server) { return "127.0.0.1:" + std::to_string(server.port()); };
  ChatProcess chat({at(unused) + "," + at(first) + "," + at(second)});
  chat.Type("/nick amy\n/join Pub\n");
  ASSERT_TRUE(chat.WaitFor("[Pub] You are in as owner")) << chat.output();
  EXPECT_TRUE(chat.WaitFor("Could not connect to " + at(unused))) << chat.output();
  TestClient bob(first.port());
  ASSERT_TRUE(bob.Login("bob"));
  bob.Send(MsgWhois, 0, "amy");
  EXPECT_EQ(bob.WaitFor(MsgWhois)->result, ResOk);  // amy is on the first server that answered

  ASSERT_EQ(first.Stop(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(chat.WaitFor("Connecting to " + at(second))) << chat.output();
  ASSERT_TRUE(chat.WaitFor("[Pub] You are in as", 2)) << chat.output();
  TestClient carol(second.port());
  ASSERT_TRUE(carol.Login("carol"));
  carol.Send(MsgJoinRoom, 0, "Pub");
  ASSERT_TRUE(carol.WaitFor(MsgJoinRoom).has_value());
  chat.Type("on the second one now\n");
  const auto said = carol.WaitFor(MsgRoomEvent, EvtRoomText);
  ASSERT_TRUE(said.has_value()) << chat.output();
  EXPECT_NE(said->text.find("on the second one now"), std::string::npos) << *said;
}

// The end of a piped script ends the client once what it
// sent is answered (a profile change takes two round trips).
TEST(KoruchatEndToEnd, EndOfInputEndsTheClientOnceAnswered) {
  ServerProcess server;
  server.WriteIni();
  ASSERT_TRUE(server.Start());

  ChatProcess chat(server.port());
  chat.Type("/nick amy\n/register secret\n/join Pub\nhello\n/passwd secret other");  // no last newline
  chat.CloseInput();
  EXPECT_EQ(chat.WaitExit(10s), 0) << chat.output();
  chat.WaitFor("Password changed.", 1, 2s);
  EXPECT_NE(chat.output().find("[Pub] You are in as owner"), std::string::npos) << chat.output();
  EXPECT_NE(chat.output().find("Password changed."), std::string::npos) << chat.output();

  // The new password is the one the server keeps.
  TestClient check(server.port());
  EXPECT_TRUE(check.Login("amy", koru::chat::PasswordDigestText("other")));
}

// In a script, /unregister waits for the answer to the
// /register before it.
TEST(KoruchatEndToEnd, AScriptRegistersAndUnregistersInTurn) {
  ServerProcess server;
  server.WriteIni();
  ASSERT_TRUE(server.Start());
  ChatProcess chat(server.port());
  chat.Type("/nick amy\n/register secret\n/unregister secret\n");
  chat.CloseInput();
  EXPECT_EQ(chat.WaitExit(10s), 0) << chat.output();
  chat.WaitFor("deleted", 1, 2s);
  EXPECT_NE(chat.output().find("Your registration is deleted"), std::string::npos) << chat.output();
  EXPECT_EQ(chat.output().find("logged in as a guest"), std::string::npos) << chat.output();
}

// A peer that is no chat server ends the client with one
// line saying what it probably is, and exit code 3.
TEST(KoruchatEndToEnd, SaysWhatAPeerIsWhenItIsNoChatServer) {
  ServerProcess server;
  MakeTestCertificates(server.dir());
  const uint16_t tlsPort = FreeLoopbackPort();
  const uint16_t webPort = FreeLoopbackPort();
  server.WriteIni("",
                  "[TLS]\r\nPort=" + std::to_string(tlsPort) +
                      "\r\nBindTo=127.0.0.1\r\nCertificate=server.pem\r\nKey=server.key\r\n[Web]\r\nPort=" +
                      std::to_string(webPort) + "\r\nBindTo=127.0.0.1\r\n");
  ASSERT_TRUE(server.Start()) << server.output();

  // A listener that accepts and says nothing.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  socklen_t length = sizeof address;
  getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  const uint16_t silentPort = ntohs(address.sin_port);

  struct Case {
    uint16_t port;
    std::string says;
  };
  const Case cases[] = {
      {tlsPort, "speaks TLS: add --tls"},
      {webPort, "speaks HTTP"},
      {silentPort, "is not a KORU chat server (it sent no greeting)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    ChatProcess chat(std::vector<std::string>{"127.0.0.1", std::to_string(c.port)});
    EXPECT_TRUE(chat.WaitFor("koruchat: 127.0.0.1 port " + std::to_string(c.port) + " " + c.says, 1, 15s))
        << chat.output();
    EXPECT_EQ(chat.WaitExit(5s), 3) << chat.output();
    EXPECT_EQ(chat.output().find("Trying again"), std::string::npos) << chat.output();
  }
  close(silent);
}

constexpr std::string_view kAbc = "-937220471";  // digest of the password "abc"

// The end of a connection that the client does not take
// up again has an exit code of its own.
TEST(KoruchatEndToEnd, EachFinalDisconnectionHasItsExitCode) {
  UserRecord sysop;
  sysop.SetNickname("Sysop");
  sysop.SetPasswordDigest(-937220471);
  sysop.SetEnabled(true);
  sysop.SetChatOP(true);
  sysop.SetRegisteredSince(45000.5);
  const std::string sysopRecord(reinterpret_cast<const char*>(sysop.bytes().data()), kUserRecordSize);

  struct Case {
    std::string name;
    std::string users;        // [Users] keys
    std::string kickMinutes;  // "" no kick; else the sysop kicks with this ban
    int code;
  };
  const Case cases[] = {
      {"IP list", "IPList=D127.*.*.*\r\n", "", 5},
      {"kick", "", "0", 6},
      {"kick with a ban", "", "5", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    server.WriteIni("", c.users.empty() ? "" : "[Users]\r\n" + c.users);
    server.WriteFile("koru3srv.udb", sysopRecord);
    ASSERT_TRUE(server.Start()) << server.output();
    ChatProcess chat(server.port());
    if (c.kickMinutes.empty()) {
      EXPECT_EQ(chat.WaitExit(10s), c.code) << chat.output();
      continue;
    }
    chat.Type("/nick amy\n");
    ASSERT_TRUE(chat.WaitFor("You are logged in as amy")) << chat.output();
    TestClient op(server.port());
    ASSERT_TRUE(op.Login("Sysop", kAbc));
    op.Send(MsgKickUser, 0, c.kickMinutes == "0" ? "amy" : "amy\x01" + c.kickMinutes);
    EXPECT_EQ(chat.WaitExit(10s), c.code) << chat.output();
    if (c.kickMinutes != "0") {
      // Banned for a while: the next start is refused with a code of its own.
      ChatProcess again(server.port());
      EXPECT_EQ(again.WaitExit(10s), 4) << again.output();
    }
  }
}

// koruchat on a pseudo-terminal, as a user at a terminal has it.
class TerminalChat {
 public:
  TerminalChat(uint16_t port, const std::string& home) {
    const char* dir = std::getenv("KORU_BIN_DIR");
    const std::string program = std::string(dir ? dir : ".") + "/koruchat";
    winsize size{30, 120, 0, 0};
    pid_ = forkpty(&fd_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      setenv("HOME", home.c_str(), 1);
      setenv("TERM", "xterm", 1);
      unsetenv("XDG_DATA_HOME");
      execl(program.c_str(), "koruchat", "--log", "127.0.0.1", std::to_string(port).c_str(), nullptr);
      _exit(127);
    }
  }
  ~TerminalChat() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  void Type(const std::string& keys) {
    ASSERT_EQ(write(fd_, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  // Reads until the screen output since the last mark holds the text.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (output_.find(text, mark_) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    mark_ = output_.find(text, mark_) + text.size();
    return true;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
  std::size_t mark_ = 0;
};

// On a terminal, the lines of another room wait in its
// window, the prompt's activity list names it (! for a mention), Alt+1 shows
// them; a mention rings the bell; --log writes each room's file.
TEST(KoruchatTerminal, WindowsActivityAltNumberBellAndLogs) {
  ServerProcess server;
  server.WriteIni();
  ASSERT_TRUE(server.Start());
  TempFolder home;
  TerminalChat amy(server.port(), home.Dir());
  ASSERT_TRUE(amy.WaitFor("Log in with")) << amy.output();
  amy.Type("/nick amy\r");
  ASSERT_TRUE(amy.WaitFor("You are logged in as amy")) << amy.output();
  amy.Type("/join Lobby\r");
  ASSERT_TRUE(amy.WaitFor("[1:Lobby] amy> ")) << amy.output();
  amy.Type("/join Den\r");
  ASSERT_TRUE(amy.WaitFor("[2:Den] amy> ")) << amy.output();

  TestClient bob(server.port());
  ASSERT_TRUE(bob.Login("bob"));
  bob.Send(MsgJoinRoom, 0, "Lobby");
  ASSERT_TRUE(bob.WaitFor(MsgJoinRoom).has_value());
  bob.Send(MsgRoomText, 0, "Lobby\x01hello amy");
  ASSERT_TRUE(amy.WaitFor("\a")) << amy.output();  // a mention rings, though held
  ASSERT_TRUE(amy.WaitFor("[2:Den] amy [Act: 1!]> ")) << amy.output();
  EXPECT_EQ(amy.output().find("<bob> hello amy"), std::string::npos) << amy.output();

  amy.Type(
      "\x1b"
      "1");  // Alt+1
  ASSERT_TRUE(amy.WaitFor("--- 2 new lines in Lobby ---")) << amy.output();
  ASSERT_TRUE(amy.WaitFor("[Lobby] <bob> hello amy")) << amy.output();
  ASSERT_TRUE(amy.WaitFor("[1:Lobby] amy> ")) << amy.output();
  amy.Type("/quit\r");

  std::string log;
  for (int i = 0; i < 50 && log.find("hello amy") == std::string::npos; ++i) {
    std::ifstream file(home.Path(".local/share/koruchat/logs/Lobby.log"));
    log.assign(std::istreambuf_iterator<char>(file), {});
    usleep(100000);
  }
  EXPECT_NE(log.find("[Lobby] <bob> hello amy"), std::string::npos) << log;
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
