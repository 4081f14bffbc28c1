// The snapshot command made beside the loop: the users file's digest, and the
// file sent along only when it differs from the stored snapshot's.
#include "snapshot_preparation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cluster_snapshot.h"

namespace koru::cluster {
namespace {

struct Case {
  const char* what;
  std::string image;  // empty: unchanged since the known digest
  std::string known;
  std::string stored;
  bool sent;
};

TEST(SnapshotPreparation, SendsTheUsersFileOnlyWhenItDiffersFromTheStoredOne) {
  const std::string image = std::string(466, 'a') + std::string(466, '\0') + std::string(466, 'b');
  const std::string digest = ImageDigest(image);
  const std::string none;  // a cluster without registered users
  const Case cases[] = {
      {"a users file the snapshot does not hold", image, "", "", true},
      {"an empty users file the snapshot does not hold", none, "", "", true},
      {"the users file the snapshot holds", image, "", digest, false},
      {"unchanged since its digest was taken", "", digest, digest, false},
      {"never an empty file for one that changed", "", digest, "another", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    // The loop waits for the thread's result as a node's loop would.
    auto work = asio::make_work_guard(io);
    SnapshotPreparation preparation(io);
    std::optional<SnapshotPreparation::Prepared> got;
    preparation.Start("17-3", "the chat state", c.image, c.known, c.stored, std::chrono::milliseconds(42),
                      [&](SnapshotPreparation::Prepared prepared) { got = std::move(prepared); });
    EXPECT_TRUE(preparation.Busy());
    for (int i = 0; i < 500 && !got; ++i) io.run_for(std::chrono::milliseconds(10));  // at most 5 s
    ASSERT_TRUE(got);
    EXPECT_FALSE(preparation.Busy());
    EXPECT_EQ(got->Digest, c.image.empty() && c.known.empty() ? ImageDigest(none) : digest);
    EXPECT_EQ(got->ImageSent, c.sent);
    EXPECT_EQ(got->StateBytes, std::string("the chat state").size());
    EXPECT_TRUE(got->Command.starts_with("*11\r\n$4\r\nEVAL\r\n")) << got->Command.substr(0, 20);
    EXPECT_NE(got->Command.find("$4\r\n17-3\r\n$14\r\nthe chat state\r\n"), std::string::npos);
    // The last three arguments: the users file (or nothing), whether it was
    // sent, and how long taking it held the loop.
    const auto bulk = [](const std::string& text) {
      return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
    };
    EXPECT_TRUE(got->Command.ends_with(bulk(c.sent ? c.image : "") + bulk(c.sent ? "1" : "0") + bulk("42")));
  }
}

}  // namespace
}  // namespace koru::cluster
