// The dialects of the room relays in bench/peers/ and of no protocol at all.
// The relays take one text message per request; the WebSocket links send
// each line that a dialect appends as a message of its own and hand back each
// message that arrives as one line.
#include <cstring>

#include "dialect.h"

namespace korubench {
namespace {

// Calls `each` with every complete line at the front of data; the bytes used.
template <class Each>
std::size_t ForEachLine(std::string_view data, Each&& each) {
  std::size_t used = 0;
  while (used < data.size()) {
    const std::size_t end = data.find('\n', used);
    if (end == std::string_view::npos) break;
    each(data.substr(used, end - used));
    used = end + 1;
  }
  return used;
}

// Skips n words (each ended by a space) of line; empty when it has fewer.
std::string_view AfterWords(std::string_view line, int n) {
  for (int i = 0; i < n; ++i) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return {};
    line.remove_prefix(space + 1);
  }
  return line;
}

// bench/peers/ws_relay.js: "login NICK", "join ROOM", "say ROOM TEXT";
// answers "welcome NICK", "joined ROOM", and "text ROOM NICK TEXT" to every member.
class RelayDialect final : public Dialect {
 public:
  std::string_view Name() const override { return "relay"; }
  bool GreetsFirst() const override { return false; }
  void AppendLogin(std::string& out, std::string_view nickname) const override {
    out.append("login ").append(nickname).push_back('\n');
  }
  void AppendJoin(std::string& out, std::string_view room) const override {
    out.append("join ").append(room).push_back('\n');
  }
  void AppendRoomText(std::string& out, std::string_view room, std::string_view text) const override {
    out.append("say ").append(room).append(" ").append(text).push_back('\n');
  }
  void AppendPong(std::string&, std::string_view) const override {}
  std::string RoomName(int n) const override { return "room" + std::to_string(n); }
  std::string WebSocketPath() const override { return "/"; }
  bool TextMessages() const override { return true; }

  std::size_t Parse(std::string_view data, EventSink& sink) const override {
    return ForEachLine(data, [&](std::string_view line) {
      const std::string_view verb = line.substr(0, line.find(' '));
      if (verb == "text")
        sink.OnEvent({EventKind::RoomText, AfterWords(line, 3)});
      else if (verb == "welcome")
        sink.OnEvent({EventKind::LoggedIn, {}});
      else if (verb == "joined")
        sink.OnEvent({EventKind::Joined, {}});
      else
        sink.OnEvent({});
    });
  }
};

// bench/peers/socketio_chat.js, in Engine.IO packets over WebSocket: "40"
// opens the default namespace (answered "40{...}", the greeting), "42[...]"
// carries an event as a JSON array, the server's ping "2" is answered "3".
// Names and texts of the load are letters and digits: nothing to escape.
class SocketIoDialect final : public Dialect {
 public:
  std::string_view Name() const override { return "socketio"; }
  bool GreetsFirst() const override { return true; }
  void AppendOpening(std::string& out) const override { out.append("40\n"); }
  void AppendLogin(std::string& out, std::string_view nickname) const override {
    out.append("42[\"login\",\"").append(nickname).append("\"]\n");
  }
  void AppendJoin(std::string& out, std::string_view room) const override {
    out.append("42[\"join\",\"").append(room).append("\"]\n");
  }
  void AppendRoomText(std::string& out, std::string_view room, std::string_view text) const override {
    out.append("42[\"say\",\"").append(room).append("\",\"").append(text).append("\"]\n");
  }
  void AppendPong(std::string& out, std::string_view) const override { out.append("3\n"); }
  std::string RoomName(int n) const override { return "room" + std::to_string(n); }
  std::string WebSocketPath() const override { return "/socket.io/?EIO=4&transport=websocket"; }
  bool TextMessages() const override { return true; }

  std::size_t Parse(std::string_view data, EventSink& sink) const override {
    return ForEachLine(data, [&](std::string_view packet) { sink.OnEvent(Classify(packet)); });
  }

 private:
  static Event Classify(std::string_view packet) {
    if (packet == "2") return {EventKind::Ping, {}};
    if (packet == "1" || packet.starts_with("41")) return {EventKind::Disconnected, {}};
    if (packet.starts_with("44")) return {EventKind::LoginRefused, packet.substr(2)};  // namespace refused
    if (packet.starts_with("40")) return {EventKind::Greeting, {}};
    if (!packet.starts_with("42[\"")) return {};
    packet.remove_prefix(4);
    const std::string_view name = packet.substr(0, packet.find('"'));
    if (name == "welcome") return {EventKind::LoggedIn, {}};
    if (name == "joined") return {EventKind::Joined, {}};
    if (name != "text" || !packet.ends_with("\"]")) return {};
    // ["text","ROOM","NICK","TEXT"]: the text is the last string.
    packet.remove_suffix(2);
    const std::size_t open = packet.rfind('"');
    if (open == std::string_view::npos) return {};
    return {EventKind::RoomText, packet.substr(open + 1)};
  }
};

// No protocol: for the transport alone (TLS handshakes, idle TLS connections
// of a server that speaks no chat). Nothing is sent, nothing expected.
class BareDialect final : public Dialect {
 public:
  std::string_view Name() const override { return "none"; }
  bool GreetsFirst() const override { return false; }
  bool LoggedInOnConnect() const override { return true; }
  void AppendLogin(std::string&, std::string_view) const override {}
  void AppendJoin(std::string&, std::string_view) const override {}
  void AppendRoomText(std::string&, std::string_view, std::string_view) const override {}
  void AppendPong(std::string&, std::string_view) const override {}
  std::string RoomName(int n) const override { return std::to_string(n); }
  std::size_t Parse(std::string_view data, EventSink&) const override { return data.size(); }
};

}  // namespace

std::unique_ptr<Dialect> MakeRelayDialect() {
  return std::make_unique<RelayDialect>();
}
std::unique_ptr<Dialect> MakeSocketIoDialect() {
  return std::make_unique<SocketIoDialect>();
}
std::unique_ptr<Dialect> MakeBareDialect() {
  return std::make_unique<BareDialect>();
}

}  // namespace korubench
