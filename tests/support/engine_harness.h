// Drives the protocol engine in one process: fake connections that record the
// exact bytes sent to them, a settable clock and a log that keeps its lines.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "act_user.h"
#include "connection.h"
#include "server_state.h"
#include "settings.h"

namespace koru::test {

class FakeClock : public Clock {
 public:
  OleDate Now() const override { return now; }
  void AdvanceMinutes(double minutes) { now += minutes / 1440.0; }
  void AdvanceSeconds(double seconds) { now += seconds / 86400.0; }
  OleDate now = 46000.5;  // a fixed day at noon
};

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

class FakeConnection : public Connection {
 public:
  FakeConnection(uint32_t address, uint64_t serial) : address_(address), serial_(serial) {}
  void Send(const Frame& frame) override;
  void Disconnect() override { disconnected = true; }
  uint32_t PeerAddress() const override { return address_; }
  uint64_t Serial() const override { return serial_; }
  void WaitForRecords(uint64_t ticket) override { recordWaits.push_back(ticket); }

  std::string bytes;            // everything sent, 0x1F included
  std::vector<uint64_t> recordWaits;  // tickets of record writes the connection was told to wait for
  std::deque<Message> inbox;    // not yet taken by the test
  bool disconnected = false;

 private:
  uint32_t address_;
  uint64_t serial_;
};

// Keeps the very frames it is sent, for users built outside the harness (to
// see that one event is one shared frame, or to place a connection in chosen
// storage).
class FrameRecorder : public Connection {
 public:
  FrameRecorder(uint32_t address, uint64_t serial) : address_(address), serial_(serial) {}
  void Send(const Frame& frame) override { frames.push_back(frame); }
  void Disconnect() override {}
  uint32_t PeerAddress() const override { return address_; }
  uint64_t Serial() const override { return serial_; }
  std::vector<Frame> frames;

 private:
  uint32_t address_;
  uint64_t serial_;
};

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
  bool Quiet() const { return connection->inbox.empty(); }
  void Clear() { connection->inbox.clear(); }
};

class EngineHarness {
 public:
  explicit EngineHarness(Settings settings = {}, std::string databasePath = "");
  ~EngineHarness();

  // A new connection from the address; runs the admission.
  Client& Connect(std::string_view address = "127.0.0.1");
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

}  // namespace koru::test
