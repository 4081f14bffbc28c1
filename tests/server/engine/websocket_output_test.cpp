// The plain WebSocket door's output on a socket that takes little at a time:
// every message whole, a header of its own before the queued frames, and the
// control frames that came meanwhile only between two messages.
#include "websocket_output.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connection.h"
#include "flow_control.h"

namespace koru {
namespace {

struct Owner : ByteBudget::Member {
  void DropForBudget() override {}
};

// A connected pair whose writing end takes only a few KiB at a time.
struct SocketPair {
  SocketPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // What the reading end holds now.
  std::string Drain() {
    std::string got;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
      got.append(buffer, static_cast<std::size_t>(n));
    return got;
  }
  int fds[2];
};

// The frames of a server's byte stream: unmasked and final, each whole.
std::vector<std::pair<int, std::string>> Frames(const std::string& bytes) {
  std::vector<std::pair<int, std::string>> frames;
  std::size_t at = 0;
  while (at < bytes.size()) {
    EXPECT_GE(bytes.size() - at, 2u);
    const auto first = static_cast<uint8_t>(bytes[at]);
    const auto second = static_cast<uint8_t>(bytes[at + 1]);
    EXPECT_EQ(first & 0xF0, 0x80) << "final, no extension bits, at " << at;
    EXPECT_EQ(second & 0x80, 0) << "unmasked, at " << at;
    uint64_t length = second & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
      length = (uint64_t{static_cast<uint8_t>(bytes[at + 2])} << 8) | static_cast<uint8_t>(bytes[at + 3]);
      header = 4;
    } else if (length == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<uint8_t>(bytes[at + 2 + i]);
      header = 10;
    }
    if (bytes.size() - at - header < length) {
      ADD_FAILURE() << "a frame cut short at " << at;
      break;
    }
    frames.emplace_back(first & 0x0F, bytes.substr(at + header, static_cast<std::size_t>(length)));
    at += header + static_cast<std::size_t>(length);
  }
  return frames;
}

TEST(WsOutput, MessagesStayWholeAndControlFramesWaitForTheirEnd) {
  SocketPair pair;
  ByteBudget budget;
  Owner owner;
  budget.Join(owner);
  NewsLog log;
  OutputQueue queue(budget, owner, log);
  WsOutput output;
  FdSink sink(pair.fds[0]);
  std::string expected;  // every queued byte, in order
  int next = 0;
  auto queueFrames = [&](int count) {
    for (int i = 0; i < count; ++i, ++next) {
      auto frame = std::make_shared<const std::string>(std::to_string(100000 + next) +
                                                       std::string(500, 'a' + next % 26));
      expected += *frame;
      queue.Push(frame);
    }
  };

  queueFrames(200);  // about 100 KB: far more than the socket takes at once
  EXPECT_EQ(output.WriteTo(sink, queue), WsOutput::Wrote::Blocked);
  // Mid-message: two pongs and more frames arrive; they must wait.
  output.AddControl(WsControlFrame(WsOpcode::Pong, "p1"));
  queueFrames(50);
  output.AddControl(WsControlFrame(WsOpcode::Pong, "p2"));
  EXPECT_TRUE(output.ControlWaiting());

  std::string received = pair.Drain();
  int writes = 1;
  for (; writes < 10000; ++writes) {
    const auto wrote = output.WriteTo(sink, queue);
    ASSERT_NE(wrote, WsOutput::Wrote::Failed);
    received += pair.Drain();
    if (wrote == WsOutput::Wrote::All) break;
  }
  received += pair.Drain();
  EXPECT_GT(writes, 2) << "the socket should have taken the output in many pieces";
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(output.ControlWaiting());

  // The first message whole, then both pongs, then the frames queued meanwhile.
  const auto frames = Frames(received);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].first, 0x2);
  EXPECT_EQ(frames[1], std::make_pair(0xA, std::string("p1")));
  EXPECT_EQ(frames[2], std::make_pair(0xA, std::string("p2")));
  EXPECT_EQ(frames[3].first, 0x2);
  EXPECT_EQ(frames[3].second.size(), 50u * 506u);
  EXPECT_EQ(frames[0].second + frames[3].second, expected);
  EXPECT_EQ(budget.Total(), 0u);  // the queue gave back everything it held
}

}  // namespace
}  // namespace koru
