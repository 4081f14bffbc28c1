/*
 * Provides the cluster tests' helpers for clients and for the test's Redis. Every Redis call opens
 * its own hiredis connection with a five-second limit, runs one command and frees the connection;
 * the reply is read either as a number or as a flat list of texts. Client helpers connect from
 * chosen loopback addresses, read what a newcomer is told, and join rooms. Chatter fills the log
 * through room texts, and LogTrimmedBelow polls Redis until the nodes have cut the log short.
 */
#include "cluster_fixture.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "redis_command.h"
#include "wire.h"

namespace koru::test {
namespace {

// The unique_ptr frees the connection on every path. A failed connect yields a null reply, which
// becomes -1 in RedisNumber and an empty list in RedisTexts.
cluster::RedisReply RedisCommand(const RedisProcess& redis, const std::vector<std::string>& args) {
  const timeval limit{5, 0};
  std::unique_ptr<redisContext, void (*)(redisContext*)> c(
      redisConnectWithTimeout("127.0.0.1", redis.port(), limit), redisFree);
  if (!c || c->err) return nullptr;
  return cluster::RunRedisCommand(c.get(), args);
}

// Walks the reply depth first and keeps only string and status replies, skipping integers and
// nils. An XRANGE reply is therefore flattened to id, field, value, field, value…
void CollectTexts(const redisReply* reply, std::vector<std::string>& texts) {
  if (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS) {
    texts.emplace_back(reply->str, reply->len);
  } else if (reply->type == REDIS_REPLY_ARRAY) {
    for (std::size_t i = 0; i < reply->elements; ++i) CollectTexts(reply->element[i], texts);
  }
}

}  // namespace

std::unique_ptr<TestClient> Connect(uint16_t port, int addressByte) {
  auto client = std::make_unique<TestClient>();
  // A failed connect is recorded, but the client is still returned, so the caller's next step
  // fails as well.
  EXPECT_TRUE(client->Connect(port, "127.0.0." + std::to_string(addressByte)));
  return client;
}

std::pair<std::string, std::string> Overview(uint16_t port) {
  TestClient client(port);
  EXPECT_EQ(client.Next().code, MsgHello);
  client.Send(MsgHello, 0);
  const auto rooms = client.WaitFor(MsgServerInfo, InfoRooms);
  const auto users = client.WaitFor(MsgServerInfo, InfoUsers);
  return {users ? users->text : "<none>", rooms ? rooms->text : "<none>"};
}

std::set<std::string> Items(const std::string& text) {
  std::set<std::string> items;
  std::size_t start = 0;
  // Each item ends with kItemEnd. Any text after the last kItemEnd is not kept.
  for (std::size_t end; (end = text.find(kItemEnd, start)) != std::string::npos; start = end + 1)
    items.insert(text.substr(start, end - start));
  return items;
}
std::set<std::string> UserItems(std::initializer_list<std::string_view> nicknames) {
  std::set<std::string> items;
  for (auto nickname : nicknames) items.insert(Fields({nickname, "000000", "0"}));
  return items;
}

void JoinRoom(TestClient& client, std::string_view room) {
  client.Send(MsgJoinRoom, 0, room);
  const auto reply = client.WaitFor(MsgJoinRoom);
  // An ASSERT here only leaves JoinRoom; the calling test goes on running after a refused join.
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->result, ResOk) << *reply;
}

std::array<std::unique_ptr<TestClient>, 3> OneUserOnEachNode(Cluster& cluster) {
  const char* names[] = {"alice", "bob", "carol"};
  std::array<std::unique_ptr<TestClient>, 3> users;
  for (int i = 0; i < 3; ++i) {
    users[i] = Connect(cluster.port(i), i + 2);
    if (!users[i]->Login(names[i])) users[i].reset();
  }
  return users;
}

long long RedisNumber(const RedisProcess& redis, const std::vector<std::string>& args) {
  const cluster::RedisReply reply = RedisCommand(redis, args);
  if (!reply) return -1;
  // Text is read with atoll, so text that is not a number reads as 0, not -1.
  if (reply->type == REDIS_REPLY_INTEGER) return reply->integer;
  if (reply->type == REDIS_REPLY_STRING) return std::atoll(std::string(reply->str, reply->len).c_str());
  return -1;
}

std::vector<std::string> RedisTexts(const RedisProcess& redis, const std::vector<std::string>& args) {
  std::vector<std::string> texts;
  if (const cluster::RedisReply reply = RedisCommand(redis, args)) CollectTexts(reply.get(), texts);
  return texts;
}

void Chatter(TestClient& client, std::string_view room, int count) {
  constexpr int kBurst = 400;
  for (int sent = 0; sent < count; sent += kBurst) {
    const int burst = std::min(kBurst, count - sent);
    for (int i = 0; i < burst; ++i)
      client.Send(MsgRoomText, 0, std::string(room) + "\x01line " + std::to_string(sent + i));
    const std::string last = "line " + std::to_string(sent + burst - 1);
    bool echoed = false;
    // Reading up to ten events beyond the burst size leaves room for other room texts arriving
    // before the echo.
    for (int i = 0; i < burst + 10 && !echoed; ++i) {
      const auto event = client.WaitFor(MsgRoomEvent, EvtRoomText, 10s);
      ASSERT_TRUE(event) << "burst at " << sent;
      echoed = event->text.ends_with(last);
    }
    ASSERT_TRUE(echoed) << last;
  }
}

bool LogTrimmedBelow(const RedisProcess& redis, long long limit) {
  // A minute at most: a node busy beside other tests writes its snapshot late.
  for (int attempt = 0; attempt < 240; ++attempt) {
    const long long length = RedisNumber(redis, {"XLEN", "koru:log"});
    // A failed XLEN returns -1, which the length >= 0 check rejects. A short log only counts once
    // "koru:trimmed" exists, not just because little has been written yet.
    if (length >= 0 && length < limit && RedisNumber(redis, {"EXISTS", "koru:trimmed"}) == 1) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

std::string Whois(uint16_t port, std::string_view nickname) {
  TestClient client(port);
  // The viewer's nickname includes the port, so Whois calls on different nodes of one cluster log
  // in under different nicknames.
  EXPECT_TRUE(client.Login("viewer" + std::to_string(port)));
  client.Send(MsgWhois, 0, nickname);
  const auto whois = client.WaitFor(MsgWhois);
  return whois ? whois->text : "<none>";
}

}  // namespace koru::test
