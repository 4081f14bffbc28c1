// A node of a cluster whose Redis asks for a password ([Cluster] Password=,
// with User= for a Redis ACL user): the right credentials join, wrong or
// missing ones keep the node from starting with a line that says why and
// never shows the secret.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redis_process.h"
#include "server_process.h"

namespace koru::test {
namespace {

constexpr const char* kSecret = "Tr0ub4dor-and-3";
constexpr const char* kWrong = "not-the-right-one-42";

struct Credentials {
  const char* name;
  std::vector<std::string> redis;  // how the redis-server is started
  std::string keys;                // the node's [Cluster] User and Password lines
  bool joins;
  const char* says;  // on the console when it does not start
};

class ClusterPassword : public testing::TestWithParam<Credentials> {};

TEST_P(ClusterPassword, RightCredentialsJoinAndOthersStopTheStartWithoutShowingTheSecret) {
  const Credentials& c = GetParam();
  RedisProcess redis(c.redis);
  ASSERT_TRUE(redis.Start());
  ServerProcess node;
  node.WriteIni("", redis.ClusterSection("a") + c.keys);
  if (!c.joins) {
    EXPECT_EQ(node.RunToExit(), 1) << node.output();
    EXPECT_NE(node.output().find(c.says), std::string::npos) << node.output();
  } else {
    ASSERT_TRUE(node.Start()) << node.output();
    TestClient client(node.port());
    EXPECT_TRUE(client.Login("alice"));  // the log goes through Redis: the login is answered
  }
  for (const char* secret : {kSecret, kWrong}) {
    EXPECT_EQ(node.output().find(secret), std::string::npos) << node.output();
    EXPECT_EQ(node.LogText().find(secret), std::string::npos) << node.LogText();
  }
}

// How the redis-server asks for the secret.
const std::vector<std::string> kRequirePass = {"--requirepass", kSecret};
const std::vector<std::string> kAclUser = {"--user",  "koru", "on",   std::string(">") + kSecret,
                                           "~koru:*", "&*",   "+@all"};
// Only what the cluster's guide asks for: its keys, and the commands it names.
const std::vector<std::string> kLeastAclUser = {
    "--user",       "koru",     "on",          std::string(">") + kSecret,
    "~koru:*",      "&*",       "+@stream",    "+@scripting",
    "+@keyspace",   "+@string", "+@sortedset", "+@hash",
    "+@connection", "+time"};

// The node's [Cluster] lines for the credentials.
std::string Keys(const std::string& user, const std::string& password) {
  return (user.empty() ? "" : "User=" + user + "\r\n") + "Password=" + password + "\r\n";
}

constexpr const char* kRefused = "refused this node's [Cluster] User and Password";

INSTANTIATE_TEST_SUITE_P(
    Redis, ClusterPassword,
    testing::Values(Credentials{"RightPassword", kRequirePass, Keys("", kSecret), true, ""},
                    Credentials{"RightAclUser", kAclUser, Keys("koru", kSecret), true, ""},
                    Credentials{"LeastAclUser", kLeastAclUser, Keys("koru", kSecret), true, ""},
                    Credentials{"WrongPassword", kRequirePass, Keys("", kWrong), false, kRefused},
                    Credentials{"WrongAclUser", kAclUser, Keys("someone", kSecret), false, kRefused},
                    Credentials{"NoPassword", kRequirePass, "", false,
                                "it asks for a password ([Cluster] Password"}),
    [](const testing::TestParamInfo<Credentials>& info) { return info.param.name; });

}  // namespace
}  // namespace koru::test
