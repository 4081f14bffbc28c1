// Drives the protocol engine in one process: fake connections that keep the
// exact frames sent to them, a settable clock and a log that keeps its lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "act_user.h"
#include "connection.h"
#include "fake_connection.h"
#include "server_state.h"
#include "settings.h"

namespace koru::test {

class RecordingLog : public LogWriter {
 public:
  void WriteLog(std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

// A server message as received: code, sub, result and text.
struct Message {
  uint8_t code = 0;
  uint8_t sub = 0;
  uint8_t result = 0;
  std::string text;
  bool operator==(const Message&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Message& m);

// Builds the text of a message from fields joined by 0x01.
std::string Fields(std::initializer_list<std::string_view> fields);
// A room event's text: event sub byte, room, actor, actor colour, event text.
Message RoomEvent(uint8_t event, uint8_t sub, std::string_view room, std::string_view actor,
                  std::string_view actorColour, std::string_view text);

// The message a frame carries; a malformed frame fails the test.
Message ParseFrame(const Frame& frame);

// One client of the harness: its fake connection and its TActUser.
struct Client {
  std::unique_ptr<FakeConnection> connection;
  std::unique_ptr<TActUser> user;
  bool admitted = false;
  bool cleanedUp = false;

  // Takes the next message; fails the test when there is none.
  Message Next();
  // All messages not yet taken.
  std::vector<Message> TakeAll();
  bool Quiet() const { return connection->frames.empty(); }
  void Clear() { connection->frames.clear(); }
};

class EngineHarness {
 public:
  explicit EngineHarness(Settings settings = {}, std::string databasePath = "");
  ~EngineHarness();

  // A new connection from the address; runs the admission.
  Client& Connect(std::string_view address = "127.0.0.1", Door door = Door::Tcp);
  // A connection that logged in under the nickname, with its inbox emptied.
  Client& LoggedIn(std::string_view nickname, std::string_view address = "127.0.0.1",
                   std::string_view password = "");
  // Hands one message (code, sub, text) to the client's handler, then runs the
  // clean-up of every connection that was disconnected.
  void Send(Client& client, uint8_t code, uint8_t sub, std::string_view text = "");
  // The client's connection ends (the client closed it).
  void Close(Client& client);
  // Runs the clean-up of disconnected connections, as the transport would.
  void Settle();
  // Empties every client's inbox.
  void ClearAll();

  ServerState& state() { return *state_; }
  FakeClock clock;
  RecordingLog log;
  std::vector<std::string> consoleLines;

 private:
  std::unique_ptr<ServerState> state_;
  std::vector<std::unique_ptr<Client>> clients_;
  uint64_t nextSerial_ = 1;
};

uint32_t ParseAddress(std::string_view dotted);

inline constexpr std::string_view kAbc = "-937220471";  // digest of the password "abc"
inline constexpr int32_t kAbcDigest = -937220471;

// A registered user's record, registered on a fixed earlier day.
struct RecordFields {
  int32_t digest = kAbcDigest;
  int32_t colour = 0;
  bool chatOP = false;
  bool enabled = true;
};
UserRecord Registered(std::string_view nickname, RecordFields fields = {});
// A server operator's record, password digest 0.
UserRecord ChatOperator(std::string_view nickname);

// Entries of the server's user list, and a personal notice, as received.
Message UserListed(std::string_view nickname, std::string_view colour, char letter);
Message UserUnlisted(std::string_view nickname);
Message Notice(uint8_t kind, std::string_view sender, std::string_view colour, std::string_view text);
// The room of that name (any letter case); nothing when there is none.
TRoom* FindRoom(EngineHarness& h, std::string_view name);
void Join(EngineHarness& h, Client& client, std::string_view room);
// A new connection logs in as "newcomer" and enters the room; what it is told
// there: "nickname letter" of every member present and last of itself, in the
// order received. Everyone else hears of it as of any newcomer.
std::vector<std::string> RosterOnEntry(EngineHarness& h, std::string_view room);

}  // namespace koru::test
