// The engine's two seams faked for tests and fuzz targets: a connection that
// keeps the very frames it is sent, and a clock that moves only when told.
// Needs no test framework, so fuzz targets use it as the tests do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "connection.h"

namespace koru::test {

class FakeClock : public Clock {
 public:
  OleDate Now() const override { return now; }
  void AdvanceMinutes(double minutes) { now += minutes / 1440.0; }
  void AdvanceSeconds(double seconds) { now += seconds / 86400.0; }
  OleDate now = 46000.5;  // a fixed day at noon
};

class FakeConnection : public Connection {
 public:
  FakeConnection(uint32_t address, uint64_t serial) : address_(address), serial_(serial) {}
  // Keeps the frame unless the connection is ending (as the transport, which
  // sends nothing after Disconnect). Like the transport, a send that passes
  // the bound, or the send closeOnSend names, marks the connection for a hard
  // close in the middle of whatever handler sent it: what it holds is dropped
  // and so is every later send; the harness cleans up at the end of the turn.
  void Send(const Frame& frame) override;
  void Disconnect() override { disconnected = true; }
  // Ended one way or the other: the clean-up is due.
  bool Ended() const { return disconnected || closed; }
  // Bytes held (frames sent and not yet taken).
  std::size_t HeldBytes() const;
  uint32_t PeerAddress() const override { return address_; }
  uint64_t Serial() const override { return serial_; }
  void WaitForRecords(uint64_t ticket) override { recordWaits.push_back(ticket); }
  void HoldAnswers(double seconds) override { holds.push_back(seconds); }
  void ChargeWork(uint32_t units) override { charged += units; }

  std::deque<Frame> frames;         // sent and not yet taken; one event is one frame shared by its receivers
  std::size_t malformedFrames = 0;  // frames without code, sub, result and the closing 0x1F
  std::vector<uint64_t> recordWaits;  // tickets of record writes the connection was told to wait for
  std::vector<double> holds;          // seconds its answers were held back, in order
  uint64_t charged = 0;               // work units charged on top of the requests' own costs
  bool disconnected = false;
  std::size_t bound = 0;  // bytes the frames held may reach; 0: no bound
  int closeOnSend = 0;    // marks the connection closed on this send from now (1: the next); 0: never
  bool closed = false;    // marked for a hard close

 private:
  uint32_t address_;
  uint64_t serial_;
};

}  // namespace koru::test
