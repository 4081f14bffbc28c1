/*
 * Frees hiredis replies for RedisReply and runs one blocking command, with each argument passed by
 * length.
 */
#include "redis_command.h"

#include <hiredis/hiredis.h>

namespace koru::cluster {

void FreeRedisReply::operator()(redisReply* reply) const {
  freeReplyObject(reply);
}

RedisReply RunRedisCommand(redisContext* c, const std::vector<std::string>& args) {
  CommandWords words(args);
  return RedisReply(
      static_cast<redisReply*>(redisCommandArgv(c, words.Count(), words.Words(), words.Lengths())));
}

}  // namespace koru::cluster
