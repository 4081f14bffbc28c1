/*
 * Runs the server binary as a child process for end-to-end tests and talks to it over loopback
 * TCP. ServerProcess picks a port once, writes the ini file and other files into its temporary
 * folder, forks and execs the binary with stdout and stderr on one non-blocking pipe, and gathers
 * that output in output_ while it waits for a ready line, an exit or a log entry. WriteIni writes
 * the port chosen at construction, so it belongs before Start; Spawn may run again in the same
 * folder after a stop. TestClient frames requests as code, sub, text and an end byte, and splits
 * the received stream at the end byte into Message values. Any partial tail stays in buffer_ for
 * the next Receive.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "redis_process.h"
#include "wire.h"

namespace koru::test {
namespace {

using Clock = std::chrono::steady_clock;

// The folder comes from KORU_BIN_DIR, or is the current directory when the variable is unset; an
// empty value gives "/koru3srv".
std::string ServerBinary() {
  const char* dir = std::getenv("KORU_BIN_DIR");
  return std::string(dir ? dir : ".") + "/koru3srv";
}

// Clamped at 0 once the deadline has passed, so poll gets a zero wait rather than a negative one,
// which would mean waiting for ever.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

namespace {

// True when a loopback socket can bind the port at this moment; the socket is closed at once, so
// the port was free but is not held.
bool Bindable(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

// The first port the kernel hands out for outgoing connections.
int EphemeralStart() {
  // The file holds a low and a high bound, and only the low one is read. A missing file gives 0,
  // which leaves no room below 10000, so FreeLoopbackPort falls back to the kernel's choice.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low ? low : 0;
}

}  // namespace

// A port below the kernel's range for outgoing connections: a port from that
// range may be taken by another test's client between this choice and the
// server's bind, as tests run side by side. Chosen at random so that tests
// running at once rarely try the same one; taken ones are passed over.
uint16_t FreeLoopbackPort() {
  constexpr int kLowest = 10000;
  const int below = EphemeralStart();
  // There must be at least 1000 ports between 10000 and the range start. For example, a start of
  // 32768 gives candidates 10000 to 32767; with less room the random search is skipped.
  if (below - kLowest >= 1000) {
    // Seeded once per process and mixed with the pid, so test processes started together draw
    // different sequences.
    static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    static std::set<uint16_t> given;  // a port handed out may not be bound yet
    std::uniform_int_distribution<int> port(kLowest, below - 1);
    for (int tries = 0; tries < 200; ++tries) {
      const auto candidate = static_cast<uint16_t>(port(pick));
      // Both checks must pass; after 200 misses the code takes the kernel's choice below.
      if (!given.contains(candidate) && Bindable(candidate)) {
        given.insert(candidate);
        return candidate;
      }
    }
  }
  // A machine without room below its range: the kernel's choice.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address asks the kernel for any free port, and getsockname reads back
  // which one it gave. Such a port lies in the outgoing range, which is the risk the search above
  // avoids.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The port stays fixed for the object's life, so a restart in the same folder keeps it. The copy
// gets owner read, write and execute so that Spawn can exec it from the folder.
ServerProcess::ServerProcess() : port_(FreeLoopbackPort()) {
  std::filesystem::copy_file(ServerBinary(), dir_ + "koru3srv");
  std::filesystem::permissions(dir_ + "koru3srv", std::filesystem::perms::owner_all);
}

// Spawn still execs the folder's copy unless SetCommand named a binary, and a failed exec ends the
// child with 127.
ServerProcess::ServerProcess(OtherProgram) : port_(FreeLoopbackPort()) {}

// A server still running is killed and reaped, so no stray process outlives the test. folder_ is
// the first member, so it is destroyed last, after this body and after redis_.
ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
}

void ServerProcess::WriteIni(std::string_view generalKeys, std::string_view sections) {
  // Every line ends in CR LF. [General] comes first so that generalKeys, appended straight after,
  // fall inside it.
  std::string ini = "[General]\r\nPort=" + std::to_string(port_) + "\r\nBindTo=127.0.0.1\r\n";
  ini += generalKeys;
  // Every test client comes from the loopback address: the limits per address
  // are off unless a test sets them, so that tests of other things may open
  // many connections quickly and register many names.
  std::string perAddress;
  for (const char* key :
       {"Connections per address=0", "Connection rate per address=0", "Registrations per address=0"}) {
    // The name is the key up to and including '=', for example "Connections per address=". A test
    // that sets that key anywhere in sections keeps its own value, and the default is left out.
    const std::string_view name = std::string_view(key).substr(0, std::string_view(key).find('=') + 1);
    if (sections.find(name) == std::string_view::npos) perAddress += std::string(key) + "\r\n";
  }
  std::string rest(sections);
  // The remaining defaults go just after an existing [Limits] header so that they join that
  // section. Without one, a new [Limits] section is appended, but only when a default is left to
  // write.
  const std::string_view limits = "[Limits]\r\n";
  if (const auto at = rest.find(limits); at != std::string::npos)
    rest.insert(at + limits.size(), perAddress);
  else if (!perAddress.empty())
    rest += std::string(limits) + perAddress;
  ini += rest;
  // This runs only when the variable is set and the test wrote no cluster section. The Redis
  // process starts on the first such call and is reused by later WriteIni calls on the same
  // object.
  if (std::getenv("KORU_TEST_AS_CLUSTER") && sections.find("[Cluster]") == std::string_view::npos) {
    if (!redis_) {
      // Nothing here stops Redis: what it writes need not reach the disk
      // before it answers, and every request of the suite then waits less.
      redis_ = std::make_shared<RedisProcess>(std::vector<std::string>{"--appendfsync", "no"});
      // A failed start is recorded as a test failure, but the cluster section is still written.
      EXPECT_TRUE(redis_->Start());
    }
    ini += redis_->ClusterSection("solo");
  }
  WriteFile("koru3srv.ini", ini);
}

void ServerProcess::WriteFile(std::string_view name, std::string_view bytes) const {
  // trunc replaces earlier content, and binary mode writes CR LF bytes unchanged.
  std::ofstream out(dir_ + std::string(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ServerProcess::ReadFile(std::string_view name) const {
  std::ifstream in(dir_ + std::string(name), std::ios::binary);
  std::ostringstream s;
  // A file that could not be opened gives an empty string.
  s << in.rdbuf();
  return s.str();
}

bool ServerProcess::FileExists(std::string_view name) const {
  return std::filesystem::exists(dir_ + std::string(name));
}

std::string ServerProcess::LogText() const {
  // The log is found by the start of its file name. The first match in directory order is read,
  // and no match gives an empty string.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    const std::string name = entry.path().filename();
    if (name.rfind("KORU 3-Server Logfile - ", 0) == 0) return ReadFile(name);
  }
  return "";
}

bool ServerProcess::WaitForLog(std::string_view text, int times, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::string log = LogText();
    int found = 0;
    // Counting stops at times and resumes one byte past each hit, so overlapping matches count:
    // "aa" is found twice in "aaa". The whole log is read again on every 50 ms turn.
    for (auto at = log.find(text); at != std::string::npos && found < times; at = log.find(text, at + 1))
      ++found;
    if (found >= times) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

void ServerProcess::Spawn() {
  // A restart in the same folder: the output is that of the new run.
  if (outFd_ >= 0) close(outFd_);
  outFd_ = -1;
  output_.clear();
  int pipeFds[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd program. The child's dup2 copies onto stdout
  // and stderr do not carry that flag, so only those two stay open to the pipe. A failed ASSERT_EQ
  // returns from Spawn before fork.
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    // The child runs in workDir_ when SetCommand gave one, otherwise in the test folder. Every
    // failed step before exec, and a failed execv, ends the child with 127; _exit skips the atexit
    // handlers and stream flushes copied from the test process.
    if (chdir(workDir_.empty() ? dir_.c_str() : workDir_.c_str()) != 0) _exit(127);
    if (descriptorLimit_ > 0) {
      const rlimit limit{descriptorLimit_, descriptorLimit_};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    }
    if (fileSizeLimit_ > 0) {
      const rlimit limit{fileSizeLimit_, fileSizeLimit_};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    const std::string binary = binary_.empty() ? dir_ + "koru3srv" : binary_;
    // argv[0] is the binary path, and execv takes mutable char pointers, hence the const_cast and
    // data(). The list must end with nullptr.
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (auto& arg : args_) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  // The parent closes its write end, so a read returns 0 once the server and its children have all
  // closed theirs. Non-blocking reads let ReadOutput drain the pipe without stalling.
  close(pipeFds[1]);
  outFd_ = pipeFds[0];
  fcntl(outFd_, F_SETFL, O_NONBLOCK);
}

void ServerProcess::ReadOutput(std::chrono::milliseconds wait) {
  if (outFd_ < 0) return;
  pollfd p{outFd_, POLLIN, 0};
  // Waits at most wait for the first bytes, then reads until the pipe is empty or closed. Either
  // case ends the loop with n <= 0.
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(outFd_, buffer, sizeof buffer);
    if (n <= 0) return;
    output_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Drains what is already in the pipe, without waiting, before returning.
const std::string& ServerProcess::output() {
  ReadOutput(0ms);
  return output_;
}

bool ServerProcess::Start(std::chrono::milliseconds timeout, std::string_view ready) {
  Spawn();
  return WaitForOutput(ready, timeout);
}

bool ServerProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Text already present returns true even with no time left. Each turn waits up to 50 ms for
  // output, or less near the deadline, then checks whether the child has ended. If it has, the
  // rest of the output is read and the result is whether the text made it in. pid_ becomes -1, so
  // the destructor and later waits leave the reaped child alone.
  while (output_.find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    ReadOutput(std::chrono::milliseconds(std::min(50, RemainingMs(deadline))));
    int status;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      ReadOutput(0ms);
      return output_.find(text) != std::string::npos;
    }
  }
  return true;
}

int ServerProcess::RunToExit(std::chrono::milliseconds timeout) {
  Spawn();
  return WaitExit(timeout);
}

// Polls waitpid without blocking and reads output in 10 ms slices meanwhile, so the child is not
// stalled by a full pipe. A normal exit gives its code; a death by signal gives 128 plus the
// signal, for example 137 for SIGKILL (9). -1 means the child is still running at the deadline, or
// there is none.
int ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (pid_ > 0) {
    int status;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      ReadOutput(20ms);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) return -1;
    ReadOutput(10ms);
  }
  return -1;
}

int ServerProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  // Nothing running: no signal is sent and the result is -1.
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  return WaitExit(timeout);
}

TestClient::~TestClient() {
  Close();
}

// Any earlier connection is closed first. Binding to from with port 0 sets the source address and
// lets the kernel pick the port, so a test can connect from a second loopback address. SO_RCVBUF
// is set before connect because the window offered is agreed during the handshake.
bool TestClient::Connect(uint16_t port, std::string_view from, int receiveBuffer) {
  Close();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, std::string(from).c_str(), &source.sin_addr);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Clears the buffer and the end flag as well, so the same object can Connect again.
void TestClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  buffer_.clear();
  eof_ = false;
}

void TestClient::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, and the loop sends the rest. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of SIGPIPE, and that error is recorded as a test
    // failure.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "send failed";
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TestClient::Send(uint8_t code, uint8_t sub, std::string_view text) {
  std::string message;
  message += static_cast<char>(code);
  message += static_cast<char>(sub);
  message += text;
  message += kMessageEnd;
  SendRaw(message);
}

// One poll and at most one recv of up to 64 KiB. It returns false on timeout, and also on a recv
// of 0 or an error; that end of stream is remembered, so later calls return false at once.
bool TestClient::Fill(std::chrono::milliseconds timeout) {
  if (eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char chunk[65536];
  const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Messages from the server carry a result byte after code and sub. A frame shorter than three
// bytes before the end byte comes back whole in text, with code 255. The end byte is removed with
// its frame, and bytes after it wait for the next call.
std::optional<Message> TestClient::Receive(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto end = buffer_.find(kMessageEnd);
    if (end != std::string::npos) {
      Message m;
      if (end >= 3) {
        m.code = static_cast<uint8_t>(buffer_[0]);
        m.sub = static_cast<uint8_t>(buffer_[1]);
        m.result = static_cast<uint8_t>(buffer_[2]);
        m.text = buffer_.substr(3, end - 3);
      } else {
        m.code = 255;
        m.text = buffer_.substr(0, end);
      }
      buffer_.erase(0, end + 1);
      return m;
    }
    // Each Fill waits only for the time left, so a run of partial chunks cannot stretch past the
    // timeout.
    if (!Fill(std::chrono::milliseconds(RemainingMs(deadline)))) return std::nullopt;
  }
}

Message TestClient::Next(std::chrono::milliseconds timeout) {
  if (auto m = Receive(timeout)) return *m;
  ADD_FAILURE() << "expected a message from the server, got none";
  return Message{255, 255, 255, "<none>"};
}

std::optional<Message> TestClient::WaitFor(uint8_t code, std::optional<uint8_t> sub,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The timeout covers the whole search, and messages that don't match are lost.
  while (auto m = Receive(std::chrono::milliseconds(RemainingMs(deadline)))) {
    if (m->code == code && (!sub || m->sub == *sub)) return m;
  }
  return std::nullopt;
}

bool TestClient::Quiet(std::chrono::milliseconds time) {
  // A message that does arrive is consumed.
  return !Receive(time);
}

bool TestClient::ClosedByServer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Data already buffered or still arriving is thrown away; only the end of stream counts.
  buffer_.clear();
  while (!eof_) {
    if (Clock::now() >= deadline) return false;
    if (Fill(std::chrono::milliseconds(RemainingMs(deadline)))) buffer_.clear();
  }
  return true;
}

bool TestClient::ClosedWithoutReading(std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    tcp_info info{};
    socklen_t size = sizeof info;
    // TCP_INFO gives the kernel's state for this socket. CLOSE_WAIT means the server's FIN has
    // arrived, and CLOSE means the connection is gone, for example after a reset. Nothing is read,
    // so the receive window stays as full as the test made it.
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        (info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_CLOSE_WAIT))
      return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool TestClient::Login(std::string_view nickname, std::string_view password) {
  const auto greeting = Receive();
  if (!greeting || greeting->code != MsgHello) return false;
  // Nickname and password are joined by kFieldSeparator. WaitFor skips any other messages sent in
  // between.
  Send(MsgLogin, 0, std::string(nickname) + kFieldSeparator + std::string(password));
  const auto reply = WaitFor(MsgLogin);
  return reply && reply->result == ResOk;
}

}  // namespace koru::test
