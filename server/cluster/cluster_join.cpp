#include "cluster_join.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

namespace koru::cluster {
namespace {

// The seed is set once, by whichever node comes first; everybody gets it back.
constexpr const char* kSeedScript = R"(
if redis.call('EXISTS', KEYS[1]) == 0 then
  redis.call('SET', KEYS[1], ARGV[1])
end
return redis.call('GET', KEYS[1])
)";

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaced in one step: a temporary file beside it, flushed, renamed over it.
bool ReplaceFile(const std::string& path, const std::string& bytes) {
  const std::string temporary = path + ".cluster-seed";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace

JoinResult JoinCluster(const RedisAddress& address, const std::string& usersFile,
                       std::chrono::milliseconds timeout) {
  JoinResult result;
  timeval limit{};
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
  redisSetTimeout(c.get(), limit);
  const std::string own = ReadWholeFile(usersFile);
  const char* argv[] = {"EVAL", kSeedScript, "1", kSeedKey, own.data()};
  const std::size_t lengths[] = {4, std::char_traits<char>::length(kSeedScript), 1,
                                 std::char_traits<char>::length(kSeedKey), own.size()};
  std::unique_ptr<redisReply, void (*)(redisReply*)> reply(
      static_cast<redisReply*>(redisCommandArgv(c.get(), 5, argv, lengths)),
      [](redisReply* r) { freeReplyObject(r); });
  if (!reply || reply->type != REDIS_REPLY_STRING) {
    result.Error =
        reply && reply->type == REDIS_REPLY_ERROR ? reply->str : (c->err ? c->errstr : "no answer");
    return result;
  }
  const std::string seed(reply->str, reply->len);
  result.Seeded = seed == own;
  if (!result.Seeded && !ReplaceFile(usersFile, seed)) {
    result.Error = "could not write the cluster's user database to " + usersFile;
    return result;
  }
  result.Ok = true;
  return result;
}

}  // namespace koru::cluster
