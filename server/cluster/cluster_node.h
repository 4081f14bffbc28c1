// This node's part in a cluster: it writes every admission, request and end of
// its own connections to the cluster's log (a Redis Stream), reads the log in
// order and applies every entry to the engine, with the entry's time as the
// clock. Answers therefore go out when the request comes back applied, and
// every node's engine holds the same users, rooms and bans.
//
// Liveness: every node moves its deadline on (Redis's clock) with each
// heartbeat; the first node whose heartbeat finds another's deadline passed
// logs that node gone, and every node then ends that node's users. A node
// that starts logs the earlier runs of its own name gone at once. Without an
// answer from Redis for a while, this node tells its users the server shuts
// down, closes them, refuses new ones, and comes back as a new member once
// Redis answers again.
//
// Snapshots: now and then one node (the heartbeat script names it) writes the
// chat state after its last applied entry to Redis; a node that starts loads
// the newest and applies only the entries after it. The log is trimmed behind
// the newest snapshot and the position of every member, so that no running
// node misses an entry; a node whose entries were trimmed away (it was cut
// off for longer than that) stops, and joins again from a snapshot when started.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "act_user.h"
#include "asio_loop.h"
#include "cluster_clock.h"
#include "cluster_connection.h"
#include "cluster_entry.h"
#include "cluster_user.h"
#include "engine_gate.h"
#include "redis_link.h"
#include "server_state.h"
#include "session_hub.h"
#include "snapshot_preparation.h"

namespace koru::cluster {

inline constexpr auto kHeartbeatInterval = std::chrono::milliseconds(500);
inline constexpr auto kAliveTime = std::chrono::milliseconds(2000);  // a silent node counts as gone after it
inline constexpr auto kRedisPatience =
    std::chrono::milliseconds(2500);  // no answer for this long: Redis is lost
inline constexpr auto kReconnectInterval = std::chrono::milliseconds(1000);
// Requests of one connection logged but not applied yet: at this many, or
// this many bytes of them, its reading waits until half are back. The bytes
// bound what a flood still carries to others once its connection is closed
// (what is in the log is applied on every node): no more than a receiver may
// leave unread at any time (the output queue's soft bound).
inline constexpr std::size_t kMaxInFlight = 512;
inline constexpr std::size_t kMaxInFlightBytes = 1 << 20;
inline constexpr int kReadBatch = 512;  // entries per read of the log
// A snapshot is due once the log holds this many entries, or this long after
// the last one when entries came since; never more often than the spacing.
inline constexpr long long kSnapshotEntries = 10000;
inline constexpr auto kSnapshotAge = std::chrono::milliseconds(30000);
inline constexpr auto kSnapshotSpacing = std::chrono::milliseconds(5000);
// The spacing is at least this many times the time the last snapshot held its
// writer's loop: a large chat's snapshots take at most 1 % of a loop.
inline constexpr long long kSnapshotLoopShare = 100;

class ClusterNode final : public EngineGate {
 public:
  // member: this incarnation's name, as MemberName made it for the join.
  ClusterNode(asio::io_context& io, SessionHub& hub, ServerState& state, ClusterClock& clock,
              RedisAddress address, std::string nodeName, std::string member);
  ~ClusterNode() override;

  // The name of a node's incarnation: the node's, the process's and a count.
  static std::string MemberName(const std::string& nodeName, unsigned incarnation);

  // Takes the state the join brought: the snapshot's chat state, and the entry
  // the log is read on from. False when the snapshot cannot be read.
  bool Restore(const std::string& state, const std::string& from);
  // Connects and starts the heartbeat and the reading of the log.
  void Start();
  // Told once, with the reason, when this node cannot go on (the log no longer
  // holds entries it has not applied): the server stops.
  void OnFatal(std::function<void(const std::string&)> stop) { fatal_ = std::move(stop); }
  // An orderly stop: logs this node gone at once, so that the others end its
  // users without waiting for the key to expire. Done() tells when Redis took it.
  void Leave();
  bool Left() const { return left_; }

  void Opened(TUser& session) override;
  void Received(TUser& session, std::string_view message) override;
  void Ended(TUser& session) override;

 private:
  using User = ClusterUser;
  using UserKey = std::pair<std::string, uint64_t>;

  void Connect();
  void Append(const Entry& entry);
  Entry MakeEntry(EntryKind kind, const TUser* session) const;
  void Heartbeat();
  // current: sent by this incarnation (not the one before an eviction).
  void OnHeartbeat(struct ::redisReply* reply, bool current);
  void WriteSnapshot(const std::string& storedDigest);
  void Fatal(const std::string& reason);
  void ReadLog();
  void OnLogRead(struct ::redisReply* reply);
  void Apply(const Entry& entry);
  void ApplyOpen(const Entry& entry);
  void ApplyRequest(const Entry& entry);
  void EndUser(std::map<uint64_t, User>::iterator user);
  void ApplyGone(const std::string& member);
  // Redis has not answered in time, or a link broke.
  void Lost();
  // The log says this node is gone (it was silent too long): its users are
  // ended everywhere, so it says goodbye to them and comes back as a new member.
  void Evicted();
  void CloseLocalSessions();
  void NewMember();
  void ScheduleReconnect();
  // After the leave: no more heartbeats or reads.
  void CloseLinks();
  void EndOwnUsers();

  asio::io_context& io_;
  SessionHub& hub_;
  ServerState& state_;
  ClusterClock& clock_;
  RedisAddress address_;
  std::string nodeName_;
  std::string member_;  // this incarnation: the node's name and a number of this run
  unsigned incarnation_ = 0;
  std::unique_ptr<RedisLink> writer_;  // appends and heartbeats, in order
  std::unique_ptr<RedisLink> reader_;  // the blocking reads of the log
  asio::steady_timer heartbeatTimer_;
  asio::steady_timer reconnectTimer_;
  std::chrono::steady_clock::time_point lastAnswer_;
  bool heartbeatWaiting_ = false;
  bool connected_ = false;  // both links open
  bool refusing_ =
      false;  // Redis was lost and has not answered a heartbeat since: new connections are refused
  bool leaving_ = false, left_ = false;
  bool applying_ = false;
  bool registered_ = false;  // the heartbeat holds this member's position: the log may be read
  bool reading_ = false;     // a read of the log is waiting for its answer
  bool behind_ = false;      // the log was trimmed past what this node applied: it stops
  std::function<void(const std::string&)> fatal_;
  std::string lastId_ = "0-0";      // the last entry applied
  std::string lostMember_;          // the incarnation to log gone once Redis answers again
  uint64_t serials_ = 0;            // connections the log has opened: the engine's serial of the next
  std::map<uint64_t, User> users_;  // by serial: the order in which the log opened them
  std::map<UserKey, uint64_t> serialOf_;
  std::unordered_map<uint64_t, std::weak_ptr<TUser>> sessions_;  // this node's, by the session's serial
  struct InFlight {
    std::size_t Requests = 0, Bytes = 0;
  };
  std::unordered_map<uint64_t, InFlight> inFlight_;            // by the session's serial
  std::unordered_map<uint64_t, std::shared_ptr<TUser>> held_;  // reading held: kept alive by the node
  // The users file as of the digest this node last took: unchanged while no
  // record was written since (a write's ticket, what is on disk, the slots).
  struct UsersMark {
    uint64_t Ticket = 0, Durable = 0;
    std::size_t Slots = 0;
    bool operator==(const UsersMark&) const = default;
  };
  static UsersMark MarkOf(const RegisteredUsers& users) {
    return {users.LastTicket(), users.Durable(), users.SlotCount()};
  }
  UsersMark imageMark_;
  std::size_t lastStateBytes_ = 0;  // the chat state of the last snapshot taken
  std::string imageDigest_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  SnapshotPreparation preparation_{io_};  // last: its thread ends before the rest goes
};

}  // namespace koru::cluster
