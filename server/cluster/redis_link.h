// One connection to Redis driven by the server's event loop: hiredis does the
// protocol, and its read and write hooks become waits on the socket through
// Asio. Nothing here blocks the loop, apart from the name look-up of a host
// name at connect time (use an address or a socket path to avoid it).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "asio_loop.h"

struct redisAsyncContext;
struct redisReply;

namespace koru::cluster {

// Where Redis is: "host:port", "host" (port 6379), or a unix socket path (starts with '/').
// With a password every link authenticates first (AUTH [user] password); the
// password is never put into a log line or an error text.
struct RedisAddress {
  std::string Host;
  int Port = 6379;
  std::string SocketPath;
  std::string User;      // a Redis ACL user; empty: the default user
  std::string Password;  // empty: no AUTH
};
// The AUTH command of the address; empty when it has no password.
std::vector<std::string> AuthCommand(const RedisAddress& address);
// Nothing when the text names no address.
bool ParseRedisAddress(std::string_view text, RedisAddress& address);
// A command in Redis's protocol, ready for RedisLink::Formatted: may be made
// on any thread (a large one away from the loop).
std::string FormatCommand(const std::vector<std::string_view>& args);

class RedisLink {
 public:
  // The reply, or nullptr when the link ended before it came.
  using ReplyHandler = std::function<void(redisReply*)>;

  RedisLink(asio::io_context& io, RedisAddress address);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  // Starts connecting; false when hiredis could not even start. The handler
  // runs once when the link ends (an error, or Close); commands still waiting
  // get nullptr replies first.
  bool Open(std::function<void()> ended);
  // Queues a command (binary-safe arguments); false when the link is not open.
  bool Command(const std::vector<std::string>& args, ReplyHandler handler);
  // Queues a command already in Redis's protocol (FormatCommand made it).
  bool Formatted(const std::string& command, ReplyHandler handler);
  // Ends the link; waiting commands get nullptr.
  void Close();
  bool IsOpen() const { return context_ != nullptr; }
  // Redis's answer when it refused the credentials (the link then ends); empty otherwise.
  const std::string& Refusal() const { return refusal_; }
  // Commands sent whose replies have not come yet.
  std::size_t Waiting() const { return waiting_; }

 private:
  struct Watch;
  static void OnDisconnect(const redisAsyncContext* context, int status);
  static void OnReply(redisAsyncContext* context, void* reply, void* privdata);

  asio::io_context& io_;
  RedisAddress address_;
  redisAsyncContext* context_ = nullptr;
  std::shared_ptr<Watch> watch_;
  std::function<void()> ended_;
  std::size_t waiting_ = 0;
  std::string refusal_;
};

}  // namespace koru::cluster
