#include "redis_link.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <charconv>

#include "redis_command.h"

namespace koru::cluster {

bool ParseRedisAddress(std::string_view text, RedisAddress& address) {
  address = RedisAddress{};
  if (text.empty()) return false;
  if (text[0] == '/') {
    address.SocketPath = std::string(text);
    return true;
  }
  const auto colon = text.rfind(':');
  address.Host = std::string(text.substr(0, colon));
  if (colon != std::string_view::npos) {
    const std::string_view port = text.substr(colon + 1);
    int value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value <= 0 || value > 65535) return false;
    address.Port = value;
  }
  return !address.Host.empty();
}

std::vector<std::string> AuthCommand(const RedisAddress& address) {
  if (address.Password.empty()) return {};
  if (address.User.empty()) return {"AUTH", address.Password};
  return {"AUTH", address.User, address.Password};
}

// hiredis asks for read and write readiness through these hooks; each becomes
// one wait on the socket at a time, and the wait hands the event back to
// hiredis as long as it still wants it. The descriptor stays hiredis's: it is
// released, never closed, when hiredis cleans up.
struct RedisLink::Watch : std::enable_shared_from_this<RedisLink::Watch> {
  Watch(asio::io_context& io, redisAsyncContext* c) : socket(io, c->c.fd), context(c) {}

  void Arm(bool read) {
    bool& armed = read ? readArmed : writeArmed;
    if (armed || !context) return;
    armed = true;
    const auto kind =
        read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
    socket.async_wait(kind, [self = shared_from_this(), read](const error_code& error) {
      (read ? self->readArmed : self->writeArmed) = false;
      if (error || !self->context || !(read ? self->reading : self->writing)) return;
      if (read) {
        redisAsyncHandleRead(self->context);
      } else {
        redisAsyncHandleWrite(self->context);
      }
      // hiredis may have freed the context in there (cleanup clears it).
      if (self->context && (read ? self->reading : self->writing)) self->Arm(read);
    });
  }

  static Watch& Of(void* data) { return *static_cast<std::shared_ptr<Watch>*>(data)->get(); }
  static void AddRead(void* data) {
    Watch& w = Of(data);
    w.reading = true;
    w.Arm(true);
  }
  static void DelRead(void* data) { Of(data).reading = false; }
  static void AddWrite(void* data) {
    Watch& w = Of(data);
    w.writing = true;
    w.Arm(false);
  }
  static void DelWrite(void* data) { Of(data).writing = false; }
  static void Cleanup(void* data) {
    auto* holder = static_cast<std::shared_ptr<Watch>*>(data);
    Watch& w = *holder->get();
    w.context = nullptr;
    w.reading = w.writing = false;
    error_code ignored;
    w.socket.cancel(ignored);
    w.socket.release();
    delete holder;  // the pending waits keep the watch alive until they have run
  }

  asio::posix::stream_descriptor socket;
  redisAsyncContext* context;
  bool reading = false, writing = false;
  bool readArmed = false, writeArmed = false;
};

RedisLink::RedisLink(asio::io_context& io, RedisAddress address) : io_(io), address_(std::move(address)) {}

RedisLink::~RedisLink() {
  ended_ = nullptr;
  if (context_) {
    context_->data = nullptr;
    redisAsyncFree(context_);
  }
}

bool RedisLink::Open(std::function<void()> ended) {
  if (context_) return true;
  redisAsyncContext* c = address_.SocketPath.empty() ? redisAsyncConnect(address_.Host.c_str(), address_.Port)
                                                     : redisAsyncConnectUnix(address_.SocketPath.c_str());
  if (!c) return false;
  if (c->err) {
    redisAsyncFree(c);
    return false;
  }
  ended_ = std::move(ended);
  context_ = c;
  c->data = this;
  watch_ = std::make_shared<Watch>(io_, c);
  c->ev.data = new std::shared_ptr<Watch>(watch_);
  c->ev.addRead = &Watch::AddRead;
  c->ev.delRead = &Watch::DelRead;
  c->ev.addWrite = &Watch::AddWrite;
  c->ev.delWrite = &Watch::DelWrite;
  c->ev.cleanup = &Watch::Cleanup;
  redisAsyncSetConnectCallback(c, [](const redisAsyncContext* context, int status) {
    if (status != REDIS_OK) OnDisconnect(context, status);
  });
  redisAsyncSetDisconnectCallback(c, &RedisLink::OnDisconnect);
  // A non-blocking connect finishes when the socket becomes writable.
  Watch::AddWrite(c->ev.data);
  // Queued first, so it goes out before any command of the owner.
  if (const auto auth = AuthCommand(address_); !auth.empty()) {
    Command(auth, [this, c](redisReply* reply) {
      if (!reply || reply->type != REDIS_REPLY_ERROR || context_ != c) return;
      refusal_ = std::string(reply->str, reply->len);
      redisAsyncDisconnect(c);  // after this callback; the owner hears of the end
    });
  }
  return true;
}

void RedisLink::OnDisconnect(const redisAsyncContext* context, int) {
  auto* link = static_cast<RedisLink*>(context->data);
  if (!link || link->context_ != context) return;
  link->context_ = nullptr;
  // Never back into the owner from inside hiredis: the end is news for the next turn.
  if (auto ended = std::move(link->ended_)) asio::post(link->io_, std::move(ended));
  link->ended_ = nullptr;
}

void RedisLink::OnReply(redisAsyncContext* context, void* reply, void* privdata) {
  std::unique_ptr<ReplyHandler> handler(static_cast<ReplyHandler*>(privdata));
  if (auto* link = static_cast<RedisLink*>(context->data)) --link->waiting_;
  (*handler)(static_cast<redisReply*>(reply));
}

bool RedisLink::Command(const std::vector<std::string>& args, ReplyHandler handler) {
  if (!context_) return false;
  CommandWords words(args);
  auto* owned = new ReplyHandler(std::move(handler));
  if (redisAsyncCommandArgv(context_, &RedisLink::OnReply, owned, words.Count(), words.Words(),
                            words.Lengths()) != REDIS_OK) {
    delete owned;
    return false;
  }
  ++waiting_;
  return true;
}

bool RedisLink::Formatted(const std::string& command, ReplyHandler handler) {
  if (!context_) return false;
  auto* owned = new ReplyHandler(std::move(handler));
  if (redisAsyncFormattedCommand(context_, &RedisLink::OnReply, owned, command.data(), command.size()) !=
      REDIS_OK) {
    delete owned;
    return false;
  }
  ++waiting_;
  return true;
}

std::string FormatCommand(const std::vector<std::string_view>& args) {
  CommandWords words(args);
  char* command = nullptr;
  const int length = redisFormatCommandArgv(&command, words.Count(), words.Words(), words.Lengths());
  if (length < 0 || !command) return {};
  std::string text(command, static_cast<std::size_t>(length));
  redisFreeCommand(command);
  return text;
}

void RedisLink::Close() {
  if (!context_) return;
  redisAsyncContext* c = context_;
  context_ = nullptr;
  if (auto ended = std::move(ended_)) asio::post(io_, std::move(ended));
  ended_ = nullptr;
  redisAsyncFree(c);  // waiting commands get nullptr (at once, or after the callback now running)
}

}  // namespace koru::cluster
