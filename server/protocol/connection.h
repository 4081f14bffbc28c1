// What the protocol engine needs of a chat connection and of the clock. The
// engine knows no sockets: the server's transport implements Connection, and
// tests use a fake that records the bytes sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ole_date.h"

namespace koru {

// One server message as it goes on the wire, 0x1F included. A message for many
// receivers (a room event, a list update) is built once and shared.
using Frame = std::shared_ptr<const std::string>;

Frame MakeFrame(uint8_t code, uint8_t sub, uint8_t result, std::string_view text);

// The door a connection came in by, as the log names it.
enum class Door : uint8_t { Tcp, Tls, Web };
const char* DoorName(Door door);  // "tcp", "tls", "web"

class Connection {
 public:
  virtual ~Connection() = default;
  // Queues the frame; never blocks. Ignored once the connection is ending.
  virtual void Send(const Frame& frame) = 0;
  // Stops reading at once; what is queued still goes out before the close.
  // The clean-up of the connection runs later, never inside the caller.
  virtual void Disconnect() = 0;
  // The client's IPv4 address, host byte order.
  virtual uint32_t PeerAddress() const = 0;
  // A number that no other connection of this run has.
  virtual uint64_t Serial() const = 0;
  // The last request wrote user records that are not on disk yet: its answers
  // and the connection's next requests wait until the write with this ticket
  // is. Writes that finish before returning need nothing.
  virtual void WaitForRecords(uint64_t /*ticket*/) {}
  // The answer just about to be queued, and the connection's next requests,
  // wait this long; the rest of the server goes on meanwhile.
  virtual void HoldAnswers(double /*seconds*/) {}
  // The request just handled reached many others (every room its sender is
  // in): the sender's pacing takes these work units on top of its cost.
  virtual void ChargeWork(uint32_t /*units*/) {}
  // The connection's user has joined the online users: news for every online
  // user may reach it through the server's Broadcaster instead of one Send
  // each, in the same order among its other frames. True when it takes it so
  // from now on, until LeaveBroadcasts.
  virtual bool JoinBroadcasts() { return false; }
  virtual void LeaveBroadcasts() {}
  // The door it came in by: the plain chat port unless the listener that
  // accepted it says otherwise before its admission.
  Door EntryDoor() const { return door_; }
  void SetEntryDoor(Door door) { door_ = door; }

 private:
  Door door_ = Door::Tcp;
};

// Takes a frame for every connection that joined its broadcasts, once for all
// of them.
class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  virtual void Broadcast(const Frame& frame) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual OleDate Now() const = 0;
};

class SystemClock : public Clock {
 public:
  OleDate Now() const override { return OleDateNow(); }
};

// Dotted-decimal form of a host-order IPv4 address.
std::string DottedAddress(uint32_t address);

}  // namespace koru
