// The chat protocols the load generator speaks: the KORU protocol, enough IRC
// (NICK/USER, JOIN, PRIVMSG, PONG) to drive an IRC daemon the same way, the
// room relays of bench/peers/ (a ws relay, a Socket.IO chat) and no protocol
// at all (the transport's handshake is the whole "login").
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace korubench {

enum class EventKind {
  Greeting,      // the server admitted the connection (KORU: code 8)
  LoggedIn,      // login accepted (KORU: code 26 result 0; IRC: 001)
  LoginRefused,  // login refused (KORU: code 26 result > 0; IRC: 432, 433, ...)
  Joined,        // the own entry into a room is complete (KORU: code 0 result 0; IRC: 366)
  JoinRefused,   // entry refused (KORU: code 0 result > 0; IRC: 4xx on JOIN)
  RoomText,      // a room text delivered to this connection; Payload is the message text
  Ping,          // the server wants a PONG; Payload is its token
  Disconnected,  // the server says it ends the connection (KORU: code 15; IRC: ERROR)
  Other,
};

struct Event {
  EventKind Kind = EventKind::Other;
  std::string_view Payload;
};

class EventSink {
 public:
  virtual void OnEvent(const Event& event) = 0;

 protected:
  ~EventSink() = default;
};

class Dialect {
 public:
  virtual ~Dialect() = default;
  virtual std::string_view Name() const = 0;
  // KORU waits for the server's greeting before the login; IRC logs in at once.
  virtual bool GreetsFirst() const = 0;
  virtual void AppendLogin(std::string& out, std::string_view nickname) const = 0;
  virtual void AppendJoin(std::string& out, std::string_view room) const = 0;
  virtual void AppendRoomText(std::string& out, std::string_view room, std::string_view text) const = 0;
  virtual void AppendPong(std::string& out, std::string_view token) const = 0;
  // What a client says as soon as the transport is up, before anything else.
  virtual void AppendOpening(std::string&) const {}
  // No protocol: a connection counts as logged in once the transport is up.
  virtual bool LoggedInOnConnect() const { return false; }
  // Over WebSocket: the path of the upgrade request, and whether each
  // protocol message travels in a text message of its own (ended by '\n' in
  // what the dialect appends and parses) instead of binary messages of bytes.
  virtual std::string WebSocketPath() const { return "/chat"; }
  virtual bool TextMessages() const { return false; }
  // The name of room number n in this protocol.
  virtual std::string RoomName(int n) const = 0;
  // Hands every complete message at the front of `data` to the sink and returns
  // how many bytes they took; an unfinished message stays for the next read.
  virtual std::size_t Parse(std::string_view data, EventSink& sink) const = 0;
};

std::unique_ptr<Dialect> MakeKoruDialect();
std::unique_ptr<Dialect> MakeIrcDialect();
std::unique_ptr<Dialect> MakeRelayDialect();
std::unique_ptr<Dialect> MakeSocketIoDialect();
std::unique_ptr<Dialect> MakeBareDialect();

}  // namespace korubench
