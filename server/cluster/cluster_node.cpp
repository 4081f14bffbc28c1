#include "cluster_node.h"

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <algorithm>

#include "cluster_join.h"
#include "cluster_scripts.h"
#include "cluster_snapshot.h"
#include "wire.h"

namespace koru::cluster {
namespace {

std::string Text(const redisReply* reply) {
  return std::string(reply->str, reply->len);
}

}  // namespace

ClusterNode::ClusterNode(asio::io_context& io, SessionHub& hub, ServerState& state, ClusterClock& clock,
                         RedisAddress address, std::string nodeName, std::string member)
    : io_(io),
      hub_(hub),
      state_(state),
      clock_(clock),
      address_(std::move(address)),
      nodeName_(std::move(nodeName)),
      member_(std::move(member)),
      incarnation_(1),
      heartbeatTimer_(io),
      reconnectTimer_(io) {}

ClusterNode::~ClusterNode() {
  *alive_ = false;
  heartbeatTimer_.cancel();
  reconnectTimer_.cancel();
}

std::string ClusterNode::MemberName(const std::string& nodeName, unsigned incarnation) {
  // Unique over restarts of the node: its name, the process, the time and a count.
  return nodeName + "/" + std::to_string(::getpid()) + "." +
         std::to_string(static_cast<long long>(OleDateNow() * 86400000.0) % 100000000) + "." +
         std::to_string(incarnation);
}

void ClusterNode::NewMember() {
  member_ = MemberName(nodeName_, ++incarnation_);
}

bool ClusterNode::Restore(const std::string& state, const std::string& from) {
  lastId_ = from;
  if (state.empty()) return true;  // before the first snapshot: the log from its start
  if (!LoadChatState(state, state_, serials_, users_, applying_)) return false;
  for (const auto& [serial, user] : users_) serialOf_[{user.Member, user.Connection}] = serial;
  return true;
}

void ClusterNode::Start() {
  Connect();
}

void ClusterNode::Connect() {
  writer_ = std::make_unique<RedisLink>(io_, address_);
  reader_ = std::make_unique<RedisLink>(io_, address_);
  const std::weak_ptr<bool> alive = alive_;
  const auto broken = [this, alive] {
    if (const auto a = alive.lock(); a && *a) Lost();
  };
  if (!writer_->Open(broken) || !reader_->Open(broken)) {
    writer_.reset();
    reader_.reset();
    return ScheduleReconnect();
  }
  lastAnswer_ = std::chrono::steady_clock::now();
  heartbeatWaiting_ = false;
  connected_ = true;
  registered_ = false;  // the log is read once the heartbeat holds this member's position
  if (!lostMember_.empty()) {
    Entry gone;
    gone.Kind = EntryKind::Gone;
    gone.Member = member_;
    gone.Time = OleDateNow();
    gone.Data = std::exchange(lostMember_, std::string());
    Append(gone);
  }
  Heartbeat();
}

void ClusterNode::ScheduleReconnect() {
  reconnectTimer_.expires_after(kReconnectInterval);
  reconnectTimer_.async_wait([this](const error_code& error) {
    if (!error && !leaving_) Connect();
  });
}

void ClusterNode::Append(const Entry& entry) {
  if (!writer_) return;
  writer_->Command(AppendCommand(kLogStream, entry), [](redisReply*) {});
}

Entry ClusterNode::MakeEntry(EntryKind kind, const TUser* session) const {
  Entry entry;
  entry.Kind = kind;
  entry.Member = member_;
  entry.Connection = session ? session->Serial() : 0;
  entry.Address = session ? session->PeerAddress() : 0;
  entry.Time = OleDateNow();
  return entry;
}

void ClusterNode::Heartbeat() {
  if (leaving_) return;  // a heartbeat after the leave would make the member again
  const auto now = std::chrono::steady_clock::now();
  if (heartbeatWaiting_ && now - lastAnswer_ > kRedisPatience) return Lost();
  if (!heartbeatWaiting_ && writer_) {
    heartbeatWaiting_ = true;
    writer_->Command(
        {"EVAL", kHeartbeatScript, "6", kAliveKey, kLogStream, kPositionsKey, kSnapshotKey, kTrimmedKey,
         kSnapshotClaimKey, member_, std::to_string(kAliveTime.count()), TimeText(OleDateNow()), lastId_,
         std::to_string(kSnapshotEntries), std::to_string(kSnapshotAge.count()),
         std::to_string(kSnapshotSpacing.count()), std::to_string(kSnapshotLoopShare)},
        [this, member = member_](redisReply* reply) {
          if (reply) OnHeartbeat(reply, member == member_);
        });
  }
  heartbeatTimer_.expires_after(kHeartbeatInterval);
  heartbeatTimer_.async_wait([this](const error_code& error) {
    if (!error && connected_) Heartbeat();
  });
}

void ClusterNode::OnHeartbeat(redisReply* reply, bool current) {
  heartbeatWaiting_ = false;
  refusing_ = false;
  lastAnswer_ = std::chrono::steady_clock::now();
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3 ||
      reply->element[0]->type != REDIS_REPLY_STRING) {
    state_.Log.WriteLog("Cluster: heartbeat refused: " + (reply->type == REDIS_REPLY_ERROR
                                                              ? Text(reply)
                                                              : std::string("an unexpected answer")));
    return;
  }
  if (Text(reply->element[0]) == "behind") {
    // Not from inside hiredis's callback: the stop closes the links.
    return asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_)] {
      if (const auto a = alive.lock(); a && *a)
        Fatal(
            "the cluster's log no longer holds the entries after " + lastId_ +
            " (this node was cut off while the others went on); restart it to join from the newest snapshot");
    });
  }
  if (!current) return;  // sent by the incarnation before an eviction
  if (!registered_) {
    registered_ = true;
    if (!reading_) ReadLog();
  }
  if (reply->element[1]->type == REDIS_REPLY_INTEGER && reply->element[1]->integer == 1)
    WriteSnapshot(reply->element[2]->type == REDIS_REPLY_STRING ? Text(reply->element[2]) : std::string());
}

void ClusterNode::WriteSnapshot(const std::string& storedDigest) {
  if (preparation_.Busy()) return;  // the one before is still on its way
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  // Between two entries: the state is the one after lastId_ on every node.
  std::string chat = SaveChatState(state_, serials_, users_, lastStateBytes_);
  lastStateBytes_ = chat.size();
  // The users file is copied only when it may have changed since this node
  // last took its digest, or when the stored snapshot's is another.
  const UsersMark mark = MarkOf(state_.RegisteredUsers);
  const bool known = mark == imageMark_ && !imageDigest_.empty() && imageDigest_ == storedDigest;
  std::string image = known ? std::string() : UserFileImage(state_.RegisteredUsers);
  const auto held = Clock::now() - began;
  preparation_.Start(
      lastId_, std::move(chat), std::move(image), known ? imageDigest_ : std::string(), storedDigest,
      std::chrono::duration_cast<std::chrono::milliseconds>(held),
      [this, id = lastId_, mark, held](SnapshotPreparation::Prepared prepared) {
        imageMark_ = mark;
        imageDigest_ = prepared.Digest;
        if (!writer_ || leaving_) return;
        const auto queued = Clock::now();
        const std::string sizes =
            std::to_string(prepared.StateBytes) + " bytes of chat state and " +
            (prepared.ImageSent ? std::to_string(prepared.ImageBytes) + " bytes of users file"
                                : std::string("the users file unchanged"));
        const auto sent = std::make_shared<Clock::time_point>();
        writer_->Formatted(prepared.Command, [this, id, sizes, held, queued, sent,
                                              beside = prepared.Took](redisReply* reply) {
          if (!reply) return;
          if (reply->type == REDIS_REPLY_ERROR)
            return state_.Log.WriteLog("Cluster: writing a snapshot failed: " + Text(reply));
          if (reply->type != REDIS_REPLY_INTEGER || reply->integer != 1) return;
          const auto ms = [](Clock::duration d) {
            return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
          };
          // How long the loop was held, how long the thread beside it took, and
          // how long Redis took: a snapshot of a large chat must not stall this node.
          state_.Log.WriteLog("Cluster: wrote the snapshot at " + id + ": " + sizes + ", " +
                              ms(held + (*sent - queued)) + " ms on this node's loop, " + ms(beside) +
                              " ms beside it, " + ms(Clock::now() - *sent) + " ms until Redis had it");
        });
        *sent = Clock::now();
      });
}

void ClusterNode::Fatal(const std::string& reason) {
  if (leaving_) return;
  state_.Log.WriteLog("Cluster: this node stops: " + reason);
  state_.PrintLine("FATAL ERROR: Cluster: " + reason);
  registered_ = false;
  CloseLocalSessions();
  if (auto stop = std::move(fatal_)) stop(reason);
}

void ClusterNode::ReadLog() {
  if (!reader_ || !registered_ || leaving_) return;
  // Asked just before the read, on the same link: when the log was trimmed
  // past the entry read from (this node was counted gone and the others went
  // on), the read would skip entries without a sign; the node stops instead.
  reader_->Command({"GET", kTrimmedKey}, [this, from = lastId_](redisReply* reply) {
    if (!reply || reply->type != REDIS_REPLY_STRING || !IdBefore(from, Text(reply)) || behind_) return;
    behind_ = true;
    asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_), from] {
      if (const auto a = alive.lock(); a && *a)
        Fatal(
            "the cluster's log no longer holds the entries after " + from +
            " (this node was cut off while the others went on); restart it to join from the newest snapshot");
    });
  });
  reading_ = reader_->Command(
      {"XREAD", "COUNT", std::to_string(kReadBatch), "BLOCK", "1000", "STREAMS", kLogStream, lastId_},
      [this](redisReply* reply) {
        reading_ = false;
        if (reply && !behind_) OnLogRead(reply);
      });
}

void ClusterNode::OnLogRead(redisReply* reply) {
  if (reply->type == REDIS_REPLY_ERROR) {
    state_.Log.WriteLog("Cluster: reading the log failed: " + Text(reply));
    // Not from inside hiredis's callback: the links are replaced.
    return asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_)] {
      if (const auto a = alive.lock(); a && *a) Lost();
    });
  }
  // [[stream, [[id, [field, value, ...]], ...]]], or nil when the wait ran out.
  if (reply->type == REDIS_REPLY_ARRAY && reply->elements > 0 && reply->element[0]->elements == 2) {
    const redisReply* entries = reply->element[0]->element[1];
    for (std::size_t i = 0; i < entries->elements; ++i) {
      const redisReply* item = entries->element[i];
      if (item->type != REDIS_REPLY_ARRAY || item->elements != 2) continue;
      std::string id = Text(item->element[0]);
      std::vector<std::pair<std::string, std::string>> fields;
      const redisReply* list = item->element[1];
      for (std::size_t f = 0; f + 1 < list->elements; f += 2)
        fields.emplace_back(Text(list->element[f]), Text(list->element[f + 1]));
      lastId_ = id;
      if (const auto entry = ParseEntry(std::move(id), fields)) Apply(*entry);
      // Evicted: the rest is read again once the new member's position is held.
      if (!registered_) break;
    }
  }
  ReadLog();
}

void ClusterNode::Apply(const Entry& entry) {
  clock_.Fix(entry.Time);
  applying_ = true;
  switch (entry.Kind) {
    case EntryKind::Open:
      ApplyOpen(entry);
      break;
    case EntryKind::Request:
      ApplyRequest(entry);
      break;
    case EntryKind::End:
      if (const auto found = serialOf_.find({entry.Member, entry.Connection}); found != serialOf_.end())
        EndUser(users_.find(found->second));
      break;
    case EntryKind::Gone:
      ApplyGone(entry.Data);
      break;
  }
  applying_ = false;
  clock_.Release();
  if (entry.Kind == EntryKind::Gone && entry.Data == member_ && !leaving_) Evicted();
}

void ClusterNode::ApplyOpen(const Entry& entry) {
  const UserKey key{entry.Member, entry.Connection};
  if (serialOf_.count(key)) return;
  std::shared_ptr<TUser> session;
  if (entry.Member == member_) {
    if (const auto found = sessions_.find(entry.Connection); found != sessions_.end())
      session = found->second.lock();
  }
  const uint64_t serial = ++serials_;
  User& user = users_[serial];
  user.Member = entry.Member;
  user.Connection = entry.Connection;
  user.Link = std::make_unique<ClusterConnection>(serial, entry.Address, session, applying_);
  user.Engine = std::make_unique<TActUser>(state_, *user.Link);
  serialOf_[key] = serial;
  TUser* outer = hub_.Handling();
  hub_.SetHandling(session.get());
  if (!user.Engine->Admit()) user.Link->Disconnect();
  hub_.SetHandling(outer);
}

void ClusterNode::ApplyRequest(const Entry& entry) {
  if (entry.Member == member_) {
    if (const auto flight = inFlight_.find(entry.Connection); flight != inFlight_.end()) {
      InFlight& count = flight->second;
      count.Requests -= std::min<std::size_t>(count.Requests, 1);
      count.Bytes -= std::min(count.Bytes, entry.Data.size());
      const auto held = held_.find(entry.Connection);
      if (held != held_.end() && count.Requests <= kMaxInFlight / 2 && count.Bytes <= kMaxInFlightBytes / 2) {
        // Half of them back: a held connection reads on (outside this entry's handling).
        asio::post(io_, [session = std::move(held->second)] { session->ReleaseRequests(); });
        held_.erase(held);
      }
    }
  }
  const auto found = serialOf_.find({entry.Member, entry.Connection});
  if (found == serialOf_.end()) return;
  User& user = users_.at(found->second);
  if (user.Link->Ending()) return;  // ended by an earlier entry: as a session reads no more after Disconnect
  const auto session = user.Link->Session();
  TUser* outer = hub_.Handling();
  hub_.SetHandling(session.get());
  user.Engine->HandleMessage(entry.Data);
  hub_.SetHandling(outer);
}

void ClusterNode::EndUser(std::map<uint64_t, User>::iterator user) {
  if (user == users_.end()) return;
  user->second.Link->Detach();
  user->second.Engine->Cleanup();
  serialOf_.erase({user->second.Member, user->second.Connection});
  users_.erase(user);
}

void ClusterNode::ApplyGone(const std::string& member) {
  for (auto user = users_.begin(); user != users_.end();) {
    const auto next = std::next(user);
    if (user->second.Member == member) EndUser(user);
    user = next;
  }
}

void ClusterNode::Opened(TUser& session) {
  if (!connected_ || refusing_ || leaving_) {
    // Without Redis this node cannot serve the chat: the client is told so and
    // tries again (another node, or this one later).
    session.Send(MakeFrame(MsgDisconnect, 0, ResShutdown, ""));
    return session.Disconnect();
  }
  sessions_[session.Serial()] = session.weak_from_this();
  Append(MakeEntry(EntryKind::Open, &session));
}

void ClusterNode::Received(TUser& session, std::string_view message) {
  if (!sessions_.count(session.Serial())) return;
  Entry entry = MakeEntry(EntryKind::Request, &session);
  entry.Data = std::string(message);
  Append(entry);
  // A client may not pile up requests that the log has not given back yet:
  // its further requests wait unread, as a single server reads a client's
  // requests only as fast as it handles them.
  InFlight& count = inFlight_[session.Serial()];
  ++count.Requests;
  count.Bytes += message.size();
  if ((count.Requests >= kMaxInFlight || count.Bytes >= kMaxInFlightBytes) &&
      !held_.count(session.Serial())) {
    session.HoldRequests();
    // A session that reads nothing has no wait of its own that keeps it: the node does.
    held_.emplace(session.Serial(), session.shared_from_this());
  }
}

void ClusterNode::Ended(TUser& session) {
  if (!sessions_.erase(session.Serial())) return;
  inFlight_.erase(session.Serial());
  held_.erase(session.Serial());
  if (const auto found = serialOf_.find({member_, session.Serial()}); found != serialOf_.end())
    users_.at(found->second).Link->Detach();
  if (connected_ && !leaving_) Append(MakeEntry(EntryKind::End, &session));
}

void ClusterNode::CloseLocalSessions() {
  auto sessions = std::move(sessions_);
  sessions_.clear();
  inFlight_.clear();
  const auto held = std::move(held_);  // kept until they have been told
  held_.clear();
  for (auto& entry : users_)
    if (entry.second.Member == member_) entry.second.Link->Detach();
  const Frame farewell = MakeFrame(MsgDisconnect, 0, ResShutdown, "");
  for (auto& [serial, weak] : sessions) {
    if (const auto session = weak.lock()) {
      session->Send(farewell);
      session->Disconnect();
    }
  }
}

void ClusterNode::Lost() {
  if (!connected_) return;
  connected_ = false;
  refusing_ = true;
  for (const RedisLink* link : {writer_.get(), reader_.get()}) {
    if (link && !link->Refusal().empty()) {
      state_.Log.WriteLog("Cluster: Redis refused this node's [Cluster] User and Password: " +
                          link->Refusal());
      break;
    }
  }
  state_.Log.WriteLog("Cluster: Redis does not answer; this node's connections are closed until it does");
  state_.PrintLine("Cluster: lost Redis; closing this node's connections");
  heartbeatTimer_.cancel();
  writer_.reset();
  reader_.reset();
  CloseLocalSessions();
  lostMember_ = member_;
  NewMember();
  ScheduleReconnect();
}

void ClusterNode::Evicted() {
  state_.Log.WriteLog("Cluster: the cluster counted this node gone; its connections are closed");
  CloseLocalSessions();
  NewMember();
  registered_ = false;
}

void ClusterNode::Leave() {
  leaving_ = true;
  reconnectTimer_.cancel();
  if (!connected_ || !writer_) {
    left_ = true;
    return EndOwnUsers();
  }
  const std::weak_ptr<bool> alive = alive_;
  writer_->Command(
      {"EVAL", kLeaveScript, "3", kAliveKey, kLogStream, kPositionsKey, member_, TimeText(OleDateNow())},
      [this, alive](redisReply*) {
        if (const auto a = alive.lock(); !a || !*a) return;
        left_ = true;
        asio::post(io_, [this, alive] {
          if (const auto a = alive.lock(); a && *a) CloseLinks();
        });
      });
  // A Redis that does not answer the leave is not waited for beyond the patience.
  reconnectTimer_.expires_after(kRedisPatience);
  reconnectTimer_.async_wait([this](const error_code& error) {
    if (!error) CloseLinks();
  });
}

void ClusterNode::CloseLinks() {
  EndOwnUsers();
  // Nothing more to read or renew: the loop runs out of work and ends.
  connected_ = false;
  heartbeatTimer_.cancel();
  reconnectTimer_.cancel();
  writer_.reset();
  reader_.reset();
}

// A leaving node reads no more of the log, so the ends of its own users that
// are still on their way there, and the users still connected, would never be
// applied here: they end now, each with its clean-up and its log line, as every
// connection of a single server does when it stops.
void ClusterNode::EndOwnUsers() {
  if (!applying_) ApplyGone(member_);
}

}  // namespace koru::cluster
