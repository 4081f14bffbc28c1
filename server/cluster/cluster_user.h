// A user of the cluster as every node holds it: the engine's user and its
// connection, named by the node incarnation and the serial it has there.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "act_user.h"
#include "cluster_connection.h"

namespace koru::cluster {

struct ClusterUser {
  std::string Member;       // the node incarnation the connection lives on
  uint64_t Connection = 0;  // its serial there
  std::unique_ptr<ClusterConnection> Link;
  std::unique_ptr<TActUser> Engine;
};

// By the engine's serial: the order in which the log opened them.
using ClusterUsers = std::map<uint64_t, ClusterUser>;

}  // namespace koru::cluster
