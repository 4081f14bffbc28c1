// A command's words as hiredis's argv calls take them (binary-safe: each
// with its length), and the blocking form of a command, for the start-up
// before the loop runs and for tools.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct redisContext;
struct redisReply;

namespace koru::cluster {

class CommandWords {
 public:
  template <typename Text>
  explicit CommandWords(const std::vector<Text>& args) {
    words_.reserve(args.size());
    lengths_.reserve(args.size());
    for (const auto& arg : args) {
      words_.push_back(arg.data());
      lengths_.push_back(arg.size());
    }
  }
  int Count() const { return static_cast<int>(words_.size()); }
  const char** Words() { return words_.data(); }
  const std::size_t* Lengths() const { return lengths_.data(); }

 private:
  std::vector<const char*> words_;
  std::vector<std::size_t> lengths_;
};

struct FreeRedisReply {
  void operator()(redisReply* reply) const;
};
using RedisReply = std::unique_ptr<redisReply, FreeRedisReply>;

// One command on a blocking connection; nothing when the connection failed.
RedisReply RunRedisCommand(redisContext* c, const std::vector<std::string>& args);

}  // namespace koru::cluster
