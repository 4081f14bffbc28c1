/*
 * Joins a node to the cluster at start-up. It connects to Redis under a time limit, authenticates
 * and pings, then runs the join script in a single EVAL that carries this node's users file. The
 * script's three answers are the id to read on from, the snapshot's chat state and the cluster's
 * user database. Unless the node's own file came back unchanged, that database replaces the file
 * in one step. Every failure returns with Error set and Ok false, and the unique_ptr frees the
 * Redis context on each path.
 */
#include "cluster_join.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "cluster_entry.h"
#include "cluster_scripts.h"
#include "redis_command.h"

namespace koru::cluster {
namespace {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaced in one step: a temporary file beside it, flushed, renamed over it.
bool ReplaceFile(const std::string& path, const std::string& bytes) {
  // The fixed name beside the target keeps the rename on one filesystem. O_TRUNC empties a file
  // left over from an earlier failed attempt.
  const std::string temporary = path + ".cluster-seed";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  // close runs even after a failed or short write, and its own failure also fails the replacement.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = std::rename(temporary.c_str(), path.c_str()) == 0;
  // On any failure the old file stays as it was.
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace

JoinResult JoinCluster(const RedisAddress& address, const std::string& nodeName, const std::string& member,
                       const std::string& usersFile, std::chrono::milliseconds timeout) {
  JoinResult result;
  timeval limit{};
  // The milliseconds are split into a timeval: 2500 ms gives 2 s and 500000 µs.
  limit.tv_sec = timeout.count() / 1000;
  limit.tv_usec = (timeout.count() % 1000) * 1000;
  std::unique_ptr<redisContext, void (*)(redisContext*)> c(
      address.SocketPath.empty() ? redisConnectWithTimeout(address.Host.c_str(), address.Port, limit)
                                 : redisConnectUnixWithTimeout(address.SocketPath.c_str(), limit),
      redisFree);
  if (!c || c->err) {
    result.Error = c ? c->errstr : "out of memory";
    return result;
  }
  // After the connect, the same limit also bounds each command's wait for its answer.
  redisSetTimeout(c.get(), limit);
  // Credentials first, then a PING: a Redis that wants a password says so
  // here, before it refuses the long join command for another reason.
  if (const auto auth = AuthCommand(address); !auth.empty()) {
    const RedisReply reply = RunRedisCommand(c.get(), auth);
    if (!reply || reply->type == REDIS_REPLY_ERROR) {
      result.Error = "it refused this node's [Cluster] User and Password: " +
                     (reply ? std::string(reply->str, reply->len) : std::string(c->errstr));
      return result;
    }
  }
  if (const RedisReply pong = RunRedisCommand(c.get(), {"PING"}); !pong || pong->type == REDIS_REPLY_ERROR) {
    result.Error = pong ? std::string(pong->str, pong->len) : std::string(c->errstr);
    if (pong && result.Error.starts_with("NOAUTH"))
      result.Error = "it asks for a password ([Cluster] Password, and User for an ACL user): " + result.Error;
    return result;
  }
  const std::string own = ReadWholeFile(usersFile);
  const std::string lease = std::to_string(kJoinLease.count());
  // "5" counts the keys. Everything after them goes to the script as arguments: the file's bytes,
  // the member, the lease in milliseconds, the node name and the current time.
  const std::vector<std::string> args = {
      "EVAL", kJoinScript, "5",   kSeedKey, kSnapshotKey,          kAliveKey, kPositionsKey, kLogStream,
      own,    member,      lease, nodeName, TimeText(OleDateNow())};
  const RedisReply reply = RunRedisCommand(c.get(), args);
  if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) {
    result.Error =
        reply && reply->type == REDIS_REPLY_ERROR ? reply->str : (c->err ? c->errstr : "no answer");
    return result;
  }
  const auto text = [&](std::size_t i) {
    const redisReply* item = reply->element[i];
    // A non-string element, such as nil, reads as empty, so no snapshot gives an empty State.
    return item->type == REDIS_REPLY_STRING ? std::string(item->str, item->len) : std::string();
  };
  result.From = text(0);
  result.State = text(1);
  const std::string users = text(2);
  // When there is no snapshot and the returned database is byte for byte this node's own, the file
  // is left untouched.
  result.Seeded = result.State.empty() && users == own;
  if (!result.Seeded && !ReplaceFile(usersFile, users)) {
    result.Error = "could not write the cluster's user database to " + usersFile;
    return result;
  }
  result.Ok = true;
  return result;
}

}  // namespace koru::cluster
