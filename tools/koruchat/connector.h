// A TCP connection attempt that never blocks the terminal: each address of the
// host is tried in turn, and the whole attempt has a deadline.
#pragma once

#include <netdb.h>

#include <chrono>
#include <string>

namespace koru::chat {

class Connector {
 public:
  enum class State { Idle, InProgress, Connected, Failed };

  Connector() = default;
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Starts an attempt; the state says how it went so far.
  State Start(const std::string& host, const std::string& port, std::chrono::steady_clock::duration timeout);
  // To call when the socket is writable or the deadline passed.
  State Continue();

  State state() const { return state_; }
  // The socket to wait on for writability while in progress.
  int fd() const { return fd_; }
  std::chrono::steady_clock::time_point Deadline() const { return deadline_; }
  // Why it failed, in words.
  const std::string& Error() const { return error_; }
  // Hands over the connected socket.
  int Release();

 private:
  State TryFrom(addrinfo* a);
  void Fail(std::string error);
  void CloseSocket();

  State state_ = State::Idle;
  addrinfo* addresses_ = nullptr;
  addrinfo* next_ = nullptr;
  int fd_ = -1;
  std::chrono::steady_clock::time_point deadline_{};
  std::string error_;
};

}  // namespace koru::chat
