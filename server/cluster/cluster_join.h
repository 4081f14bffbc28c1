// A node's start in a cluster, before its event loop runs: the registered
// users of the cluster. The first node ever gives its user database as the
// cluster's seed; every other node replaces its own with the seed and then
// applies the whole log, which holds every change since. Blocking, with a
// time limit: it runs at start-up only, never on the loop.
#pragma once

#include <chrono>
#include <string>

#include "redis_link.h"

namespace koru::cluster {

struct JoinResult {
  bool Ok = false;
  std::string Error;    // when not Ok: what went wrong, for the console
  bool Seeded = false;  // this node's database became the cluster's seed
};

JoinResult JoinCluster(const RedisAddress& address, const std::string& usersFile,
                       std::chrono::milliseconds timeout);

// The keys of the cluster in Redis.
inline constexpr const char* kLogStream = "koru:log";
inline constexpr const char* kSeedKey = "koru:seed";
inline constexpr const char* kMembersKey = "koru:members";
inline constexpr const char* kAlivePrefix = "koru:alive:";

}  // namespace koru::cluster
