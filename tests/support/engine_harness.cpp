/*
 * Drives a ServerState in one process through clients the tests create. Connect builds a
 * FakeConnection and a TActUser for each client and runs admission. Send feeds raw code, sub and
 * text bytes to the user's HandleMessage, and replies are read back by parsing the frames the
 * connection kept. After each step Settle runs Cleanup once for every connection that has ended,
 * as the transport would. clients_ owns each Client on the heap, so references returned by Connect
 * stay valid while the harness lives.
 */
#include "engine_harness.h"

#include <arpa/inet.h>

#include <ostream>

#include "request_fields.h"
#include "room.h"
#include "wire.h"

namespace koru::test {

// Bytes below 0x20 and from 0x7F up print as \xHH, so separators and the end mark stay visible in
// failure output; byte 0x01 prints as \x01.
std::ostream& operator<<(std::ostream& out, const Message& m) {
  out << "{code " << int(m.code) << ", sub " << int(m.sub) << ", result " << int(m.result) << ", text \"";
  for (char c : m.text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) {
      static const char* hex = "0123456789ABCDEF";
      out << "\\x" << hex[b >> 4] << hex[b & 15];
    } else {
      out << c;
    }
  }
  return out << "\"}";
}

std::string Fields(std::initializer_list<std::string_view> fields) {
  std::string text;
  bool first = true;
  for (auto f : fields) {
    // The separator goes only between fields: {"a","b"} gives a, separator, b, and an empty list
    // gives an empty string.
    if (!first) text += kFieldSeparator;
    text += f;
    first = false;
  }
  return text;
}

Message RoomEvent(uint8_t event, uint8_t sub, std::string_view room, std::string_view actor,
                  std::string_view actorColour, std::string_view text) {
  // The event's sub byte is the first character of the text, ahead of the joined fields; the
  // message's own sub slot holds event, and result is 0.
  return Message{MsgRoomEvent, event, 0,
                 std::string(1, static_cast<char>(sub)) + Fields({room, actor, actorColour, text})};
}

uint32_t ParseAddress(std::string_view dotted) {
  in_addr a{};
  inet_pton(AF_INET, std::string(dotted).c_str(), &a);
  return ntohl(a.s_addr);
}

Message ParseFrame(const Frame& frame) {
  // A frame needs code, sub, result and the closing mark, so at least 4 bytes; the 255 placeholder
  // lets the test continue after the recorded failure.
  if (!frame || frame->size() < 4 || frame->back() != kMessageEnd) {
    ADD_FAILURE() << "a malformed frame";
    return Message{255, 255, 255, "<malformed>"};
  }
  const std::string& bytes = *frame;
  // The text is what lies between the three header bytes and the final end mark, so a 6-byte frame
  // gives 2 bytes of text.
  return Message{static_cast<uint8_t>(bytes[0]), static_cast<uint8_t>(bytes[1]),
                 static_cast<uint8_t>(bytes[2]), bytes.substr(3, bytes.size() - 4)};
}

Message Client::Next() {
  if (connection->frames.empty()) {
    ADD_FAILURE() << "expected a message, got none";
    return Message{255, 255, 255, "<none>"};
  }
  // Frames are taken from the front, so Next returns messages in the order they were sent.
  Message m = ParseFrame(connection->frames.front());
  connection->frames.pop_front();
  return m;
}

std::vector<Message> Client::TakeAll() {
  std::vector<Message> all;
  all.reserve(connection->frames.size());
  for (const Frame& frame : connection->frames) all.push_back(ParseFrame(frame));
  // Emptying the queue after parsing means a later Next sees only frames sent afterwards.
  connection->frames.clear();
  return all;
}
EngineHarness::EngineHarness(Settings settings, std::string databasePath) {
  // state_ is built in the body, once log and clock exist, because it is handed both.
  state_ = std::make_unique<ServerState>(std::move(settings), log, clock);
  state_->Print = [this](std::string_view line) { consoleLines.emplace_back(line); };
  // An empty path skips loading, so the registered-user store stays as ServerState built it.
  if (!databasePath.empty()) {
    EXPECT_EQ(state_->RegisteredUsers.Load(databasePath), RegisteredUsers::LoadResult::Ok);
  }
  state_->RegisteredUsers.SetFailureReporter(
      [this](std::string_view line) { consoleLines.emplace_back(line); });
  CreateSystemRooms(*state_);
}

EngineHarness::~EngineHarness() {
  // Every connection is marked ended so the Settle that follows runs Cleanup for each client not
  // yet cleaned up, before clients_ and state_ are destroyed.
  for (auto& c : clients_) c->connection->disconnected = true;
  Settle();
}

Client& EngineHarness::Connect(std::string_view address, Door door) {
  auto client = std::make_unique<Client>();
  // Serials start at 1 and rise by one for each connection, in connect order.
  client->connection = std::make_unique<FakeConnection>(ParseAddress(address), nextSerial_++);
  client->connection->SetEntryDoor(door);
  client->user = std::make_unique<TActUser>(*state_, *client->connection);
  client->admitted = client->user->Admit();
  // A refused admission disconnects at once; the Settle below runs its Cleanup, and the client
  // stays in clients_ with admitted false.
  if (!client->admitted) client->connection->Disconnect();
  clients_.push_back(std::move(client));
  Settle();
  return *clients_.back();
}

Client& EngineHarness::LoggedIn(std::string_view nickname, std::string_view address,
                                std::string_view password) {
  Client& c = Connect(address);
  Send(c, MsgLogin, 0, std::string(nickname) + kFieldSeparator + std::string(password));
  // This empties every client's inbox, not just this one; a refused login is only recorded as a
  // failure and c is still returned.
  ClearAll();
  EXPECT_EQ(c.user->Nickname, nickname) << "login of " << nickname << " refused";
  return c;
}

void EngineHarness::Send(Client& client, uint8_t code, uint8_t sub, std::string_view text) {
  std::string message;
  // The input is the code byte, the sub byte, then the text, with no result byte or end mark.
  message += static_cast<char>(code);
  message += static_cast<char>(sub);
  message += text;
  client.user->HandleMessage(message);
  Settle();
}

void EngineHarness::Close(Client& client) {
  client.connection->Disconnect();
  Settle();
}

void EngineHarness::Settle() {
  for (auto& c : clients_) {
    // cleanedUp keeps Cleanup from running twice for one client across repeated Settle calls.
    if (c->connection->Ended() && !c->cleanedUp) {
      c->cleanedUp = true;
      c->user->Cleanup();
    }
  }
}

void EngineHarness::ClearAll() {
  for (auto& c : clients_) c->Clear();
}

UserRecord Registered(std::string_view nickname, RecordFields fields) {
  UserRecord r;
  r.SetNickname(nickname);
  r.SetPasswordDigest(fields.digest);
  r.SetColour(fields.colour);
  r.SetEnabled(fields.enabled);
  r.SetChatOP(fields.chatOP);
  r.SetRegisteredSince(45000.25);
  return r;
}

UserRecord ChatOperator(std::string_view nickname) {
  return Registered(nickname, {.digest = 0, .chatOP = true});
}

Message UserListed(std::string_view nickname, std::string_view colour, char letter) {
  return Message{MsgUserList, SubListed, ResOk, Fields({nickname, colour, std::string(1, letter)})};
}

Message UserUnlisted(std::string_view nickname) {
  return Message{MsgUserList, SubUnlisted, ResOk, std::string(nickname)};
}

Message Notice(uint8_t kind, std::string_view sender, std::string_view colour, std::string_view text) {
  // A personal notice's text starts with a zero byte ahead of its fields.
  return Message{MsgPersonal, kind, ResOk, std::string(1, '\0') + Fields({sender, colour, text})};
}

TRoom* FindRoom(EngineHarness& h, std::string_view name) {
  const auto it = h.state().Rooms.Find(name);
  return it == h.state().Rooms.end() ? nullptr : it->Value.get();
}

void Join(EngineHarness& h, Client& client, std::string_view room) {
  h.Send(client, MsgJoinRoom, 0, room);
}

std::vector<std::string> RosterOnEntry(EngineHarness& h, std::string_view room) {
  Client& newcomer = h.Connect("10.255.255.254");
  // The newcomer logs in with an empty password, and its login replies are dropped so that only
  // the join replies are scanned.
  h.Send(newcomer, MsgLogin, 0, Fields({"newcomer", ""}));
  newcomer.Clear();
  Join(h, newcomer, room);
  std::vector<std::string> roster;
  for (const Message& m : newcomer.TakeAll()) {
    if (m.code != MsgRoomEvent || (m.sub != EvtMemberPresent && m.sub != EvtJoined)) continue;
    // The event's sub byte, then room, nickname, colour and letter.
    const auto f = SplitFields<4>(std::string_view(m.text).substr(1));
    // f[1] is the nickname and f[3] the letter, so "ann" with letter x gives "ann x".
    roster.push_back(std::string(f[1]) + " " + std::string(f[3]));
  }
  return roster;
}

}  // namespace koru::test
