/*
 * Turns the KORU protocol and a subset of IRC into bytes to send and back into Events. Engine
 * calls the Append methods to fill a connection's Out buffer, then hands each read to Parse. Parse
 * cuts off complete messages, by the KORU end byte or by IRC's '\n', and passes each to Classify.
 * Classify maps the message onto an EventKind and a Payload. Payloads are views into the bytes
 * given to Parse, so they last only while the sink's OnEvent runs.
 */
#include "dialect.h"

#include <cstring>

#include "wire.h"

namespace korubench {
namespace {

class KoruDialect final : public Dialect {
 public:
  std::string_view Name() const override { return "koru"; }
  bool GreetsFirst() const override { return true; }

  void AppendLogin(std::string& out, std::string_view nickname) const override {
    Append(out, koru::MsgLogin, 0, nickname, "");  // a guest: empty password digest
  }
  void AppendJoin(std::string& out, std::string_view room) const override {
    // Unlike Append, a join carries the room with no field separator and no second field.
    out.push_back(static_cast<char>(koru::MsgJoinRoom));
    out.push_back(0);
    out.append(room);
    out.push_back(koru::kMessageEnd);
  }
  void AppendRoomText(std::string& out, std::string_view room, std::string_view text) const override {
    Append(out, koru::MsgRoomText, 0, room, text);
  }
  // KORU's Classify never yields EventKind::Ping, so Engine has no reason to ask for a pong here;
  // it appends nothing.
  void AppendPong(std::string&, std::string_view) const override {}
  std::string RoomName(int n) const override { return "room" + std::to_string(n); }

  std::size_t Parse(std::string_view data, EventSink& sink) const override {
    const char* base = data.data();
    const char* end = base + data.size();
    const char* p = base;
    // The bytes after the last end byte are not consumed and are left for the caller to keep. For
    // example, two whole messages followed by half of a third return the length of the first two.
    while (p < end) {
      const char* stop =
          static_cast<const char*>(std::memchr(p, koru::kMessageEnd, static_cast<std::size_t>(end - p)));
      if (!stop) break;
      sink.OnEvent(Classify(std::string_view(p, static_cast<std::size_t>(stop - p))));
      p = stop + 1;
    }
    return static_cast<std::size_t>(p - base);
  }

 private:
  static void Append(std::string& out, uint8_t code, uint8_t sub, std::string_view a, std::string_view b) {
    out.push_back(static_cast<char>(code));
    out.push_back(static_cast<char>(sub));
    out.append(a);
    out.push_back(koru::kFieldSeparator);
    out.append(b);
    out.push_back(koru::kMessageEnd);
  }

  static Event Classify(std::string_view m) {
    // Anything shorter than code, sub and result bytes is EventKind::Other, which the caller
    // passes on and its handler can ignore.
    if (m.size() < 3) return {};
    const auto code = static_cast<uint8_t>(m[0]);
    const auto result = static_cast<uint8_t>(m[2]);
    switch (code) {
      case koru::MsgRoomEvent: {
        if (static_cast<uint8_t>(m[1]) != koru::EvtRoomText || m.size() < 4) return {};
        // Event sub byte, then room, actor and colour, each ended by 0x01.
        std::size_t pos = 4;
        // Three separators are skipped from the fifth byte on, so the payload is everything after
        // the third one. If any separator is missing, the message counts as Other rather than as a
        // text with a wrong payload.
        for (int field = 0; field < 3; ++field) {
          const std::size_t sep = m.find(koru::kFieldSeparator, pos);
          if (sep == std::string_view::npos) return {};
          pos = sep + 1;
        }
        return {EventKind::RoomText, m.substr(pos)};
      }
      case koru::MsgHello:
        // The greeting's payload is whatever follows the first three bytes.
        return {EventKind::Greeting, m.substr(3)};
      case koru::MsgLogin:
        return {result == koru::ResOk ? EventKind::LoggedIn : EventKind::LoginRefused, {}};
      case koru::MsgJoinRoom:
        return {result == koru::ResOk ? EventKind::Joined : EventKind::JoinRefused, m.substr(3)};
      case koru::MsgDisconnect:
        return {EventKind::Disconnected, {}};
      default:
        return {};
    }
  }
};

class IrcDialect final : public Dialect {
 public:
  std::string_view Name() const override { return "irc"; }
  bool GreetsFirst() const override { return false; }

  void AppendLogin(std::string& out, std::string_view nickname) const override {
    out.append("NICK ").append(nickname).append("\r\nUSER ").append(nickname).append(" 0 * :load\r\n");
  }
  void AppendJoin(std::string& out, std::string_view room) const override {
    out.append("JOIN ").append(room).append("\r\n");
  }
  void AppendRoomText(std::string& out, std::string_view room, std::string_view text) const override {
    out.append("PRIVMSG ").append(room).append(" :").append(text).append("\r\n");
  }
  void AppendPong(std::string& out, std::string_view token) const override {
    out.append("PONG :").append(token).append("\r\n");
  }
  std::string RoomName(int n) const override { return "#room" + std::to_string(n); }

  // Lines end at '\n', with an optional '\r' removed. For example, "PING :x\r\nPRI" yields one
  // Ping with token "x" and returns 9, and "PRI" waits for the next read.
  std::size_t Parse(std::string_view data, EventSink& sink) const override {
    const char* base = data.data();
    const char* end = base + data.size();
    const char* p = base;
    while (p < end) {
      const char* stop = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (!stop) break;
      std::string_view line(p, static_cast<std::size_t>(stop - p));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      sink.OnEvent(Classify(line));
      p = stop + 1;
    }
    return static_cast<std::size_t>(p - base);
  }

 private:
  static Event Classify(std::string_view line) {
    // [":" prefix " "] command [" " params] [" :" trailing]
    if (!line.empty() && line[0] == ':') {
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos) return {};
      line.remove_prefix(space + 1);
    }
    const std::size_t space = line.find(' ');
    const std::string_view command = line.substr(0, space);
    const std::string_view params =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    // If the parameters start with ':', all of them are the trailing part. Otherwise the trailing
    // part is whatever follows the first " :", and with neither it is empty.
    auto trailing = [&]() -> std::string_view {
      if (!params.empty() && params[0] == ':') return params.substr(1);
      const std::size_t t = params.find(" :");
      return t == std::string_view::npos ? std::string_view() : params.substr(t + 2);
    };
    if (command == "PRIVMSG") return {EventKind::RoomText, trailing()};
    if (command == "PING") {
      std::string_view token = trailing();
      // "PING abc" has no trailing part, so the bare parameters "abc" become the token to echo in
      // the PONG.
      return {EventKind::Ping, token.empty() ? params : token};
    }
    if (command == "001") return {EventKind::LoggedIn, {}};
    if (command == "366") return {EventKind::Joined, {}};
    if (command == "ERROR") return {EventKind::Disconnected, trailing()};
    // Refusals of NICK (431 to 437) and of JOIN (403, 405, 471 to 477).
    if (command.size() == 3 && command[0] == '4') {
      if (command >= "431" && command <= "437") return {EventKind::LoginRefused, trailing()};
      if (command == "403" || command == "405" || (command >= "471" && command <= "477"))
        return {EventKind::JoinRefused, trailing()};
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Dialect> MakeKoruDialect() {
  return std::make_unique<KoruDialect>();
}
std::unique_ptr<Dialect> MakeIrcDialect() {
  return std::make_unique<IrcDialect>();
}

}  // namespace korubench
