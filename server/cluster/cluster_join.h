// A node's start in a cluster, before its event loop runs: it becomes a
// member and takes the cluster's state. Once nodes have written a snapshot,
// that is the newest snapshot (the chat and the registered users as they were
// after one entry of the log); before, the first node ever gives its user
// database as the cluster's seed, and every other node replaces its own with
// the seed and applies the log from its start. Blocking, with a time limit:
// it runs at start-up only, never on the loop.
#pragma once

#include <chrono>
#include <string>

#include "redis_link.h"

namespace koru::cluster {

struct JoinResult {
  bool Ok = false;
  std::string Error;         // when not Ok: what went wrong, for the console
  bool Seeded = false;       // this node's database became the cluster's seed
  std::string From = "0-0";  // the log's id the node reads on from
  std::string State;         // the snapshot's chat state; empty before the first snapshot
};

// The users file is replaced by the cluster's (the snapshot's or the seed's).
// Members of an earlier run of the node called nodeName are logged gone.
JoinResult JoinCluster(const RedisAddress& address, const std::string& nodeName, const std::string& member,
                       const std::string& usersFile, std::chrono::milliseconds timeout);

// The keys of the cluster in Redis.
inline constexpr const char* kLogStream = "koru:log";
inline constexpr const char* kSeedKey = "koru:seed";
inline constexpr const char* kAliveKey = "koru:alive";          // member: its deadline (ms, Redis's clock)
inline constexpr const char* kPositionsKey = "koru:positions";  // member: the last entry it applied
inline constexpr const char* kSnapshotKey = "koru:snapshot";    // id, state, users, digest, at
inline constexpr const char* kTrimmedKey = "koru:trimmed";      // the log holds no entry before it
inline constexpr const char* kSnapshotClaimKey = "koru:snapshot-claim";  // the node writing one now

// A joining node's key lives this long before its first heartbeat renews it.
inline constexpr auto kJoinLease = std::chrono::milliseconds(60000);

}  // namespace koru::cluster
