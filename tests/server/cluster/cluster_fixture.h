// What the end-to-end tests of a cluster share: a redis-server of the test's
// own with nodes named a, b, c..., clients of given nodes from addresses of
// their own, what a node tells a newcomer, and a look into the test's Redis.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "redis_process.h"
#include "server_process.h"

namespace koru::test {

struct Cluster {
  explicit Cluster(int count, std::string sections = "") : sections(std::move(sections)) {
    EXPECT_TRUE(redis.Start());
    for (int i = 0; i < count; ++i) AddNode();
  }
  // A node more, named by the next letter; started.
  ServerProcess& AddNode() {
    const char name = static_cast<char>('a' + nodes.size());
    nodes.push_back(std::make_unique<ServerProcess>());
    nodes.back()->WriteIni("", sections + redis.ClusterSection(std::string(1, name)));
    EXPECT_TRUE(nodes.back()->Start()) << nodes.back()->output();
    return *nodes.back();
  }
  uint16_t port(int node) const { return nodes[node]->port(); }
  std::string sections;
  RedisProcess redis;
  std::vector<std::unique_ptr<ServerProcess>> nodes;
};

// A client of a node, from a loopback address of its own (a ban of one
// client's address leaves the others alone).
std::unique_ptr<TestClient> Connect(uint16_t port, int addressByte);

// What a new client of the node is told of the users and rooms.
std::pair<std::string, std::string> Overview(uint16_t port);

// The entries of a user list, sorted: the list is in order of connection, and
// connections to different nodes reach the log in no order the test decides.
std::set<std::string> Items(const std::string& text);
std::set<std::string> UserItems(std::initializer_list<std::string_view> nicknames);

void JoinRoom(TestClient& client, std::string_view room);

// alice on node 0, bob on node 1 and carol on node 2, each from an address of
// its own and logged in; nothing for a user whose login failed.
std::array<std::unique_ptr<TestClient>, 3> OneUserOnEachNode(Cluster& cluster);

// One command to the test's Redis, answered by a number (an integer, or a
// text that reads as one); -1 when the answer is neither.
long long RedisNumber(const RedisProcess& redis, const std::vector<std::string>& args);
// One command to the test's Redis: every text of the answer, nested arrays
// read in order (a stream's entries as id, field, value, field, value...).
std::vector<std::string> RedisTexts(const RedisProcess& redis, const std::vector<std::string>& args);

// count room texts of the client to a room of its own (each an entry of the
// log), in bursts that the node lets one connection have in flight.
void Chatter(TestClient& client, std::string_view room, int count);

// The log holds fewer than limit entries, and has been trimmed, within a minute.
bool LogTrimmedBelow(const RedisProcess& redis, long long limit);

// What a client of the node is answered about a user.
std::string Whois(uint16_t port, std::string_view nickname);

}  // namespace koru::test
