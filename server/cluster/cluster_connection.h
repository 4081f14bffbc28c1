// The engine's connection of a user of the cluster. Every node holds one for
// every user: for a user connected here it passes sends and the disconnect to
// the real session; for a user of another node the sends go nowhere (that node
// delivers them). A disconnect made while an entry is applied is the same on
// every node and ends the user's part in the log: its later requests are skipped.
#pragma once

#include <cstdint>
#include <memory>

#include "chat_session.h"
#include "connection.h"

namespace koru::cluster {

class ClusterConnection final : public Connection {
 public:
  ClusterConnection(uint64_t serial, uint32_t address, std::weak_ptr<TUser> session, const bool& applying)
      : serial_(serial), address_(address), session_(std::move(session)), applying_(applying) {}

  void Send(const Frame& frame) override {
    if (const auto session = session_.lock()) session->Send(frame);
  }
  void Disconnect() override {
    // Outside an entry (this node's idle sweep or farewell) only a local user
    // is acted on; its node then logs the end for everyone.
    if (applying_) ending_ = true;
    if (const auto session = session_.lock()) session->Disconnect();
  }
  uint32_t PeerAddress() const override { return address_; }
  uint64_t Serial() const override { return serial_; }
  void WaitForRecords(uint64_t ticket) override {
    if (const auto session = session_.lock()) session->WaitForRecords(ticket);
  }
  // A wrong password's answer held back: only the node of the connection holds it.
  void HoldAnswers(double seconds) override {
    if (const auto session = session_.lock()) session->HoldAnswers(seconds);
  }
  // Fan-out found while the request was applied: the node of the connection paces it.
  void ChargeWork(uint32_t units) override {
    if (const auto session = session_.lock()) session->ChargeWork(units);
  }

  // News for every online user: a user of this node takes them from the
  // server's broadcaster as a single server's users do. A user of another
  // node needs none from here (its node tells it): it counts as taking them,
  // so that such news touch no object of another node's users.
  bool JoinBroadcasts() override {
    const auto session = session_.lock();
    return session ? session->JoinBroadcasts() : true;
  }
  void LeaveBroadcasts() override {
    if (const auto session = session_.lock()) session->LeaveBroadcasts();
  }

  std::shared_ptr<TUser> Session() const { return session_.lock(); }
  void Detach() { session_.reset(); }
  bool Ending() const { return ending_; }
  void SetEnding() { ending_ = true; }  // as a snapshot had it

 private:
  uint64_t serial_;  // the same on every node: the count of connections the log opened
  uint32_t address_;
  std::weak_ptr<TUser> session_;  // this node's session; nothing for a user of another node or after the end
  const bool& applying_;
  bool ending_ = false;
};

}  // namespace koru::cluster
