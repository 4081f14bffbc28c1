// The transport's bounds without sockets: the output a connection may hold,
// the server-wide budget and who goes first when it is passed, the input
// buffer's capacity, and the token bucket that paces requests.
#include "flow_control.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "message_buffer.h"
#include "request_cost.h"
#include "wire.h"

namespace koru::test {
namespace {

struct Holder : ByteBudget::Member {
  explicit Holder(ByteBudget& budget, std::size_t bytes) : budget(budget) {
    budget.Join(*this);
    budget.Charge(*this, bytes);
  }
  void DropForBudget() override {
    dropped = true;
    budget.Hold(*this, 0);
  }
  ByteBudget& budget;
  bool dropped = false;
};

TEST(ByteBudget, OverTheLimitTheBiggestHoldersGoFirstUntilTheRestFits) {
  ByteBudget budget(1000);
  std::vector<std::unique_ptr<Holder>> holders;
  for (std::size_t bytes : {100, 400, 50, 300, 250})
    holders.push_back(std::make_unique<Holder>(budget, bytes));
  EXPECT_TRUE(budget.Over());  // 1100
  EXPECT_EQ(budget.Enforce(), 1u);
  EXPECT_TRUE(holders[1]->dropped);  // the 400 alone brings it to 700
  for (std::size_t i : {0, 2, 3, 4}) EXPECT_FALSE(holders[i]->dropped);
  EXPECT_EQ(budget.Total(), 700u);
  EXPECT_EQ(budget.Enforce(), 0u);
  ByteBudget unlimited(0);
  Holder big(unlimited, 1u << 30);
  EXPECT_FALSE(unlimited.Over());
}

Frame Bytes(std::size_t n) {
  return std::make_shared<const std::string>(n, 'x');
}

// The bound counts what waits behind the frame being sent, from the moment it
// is queued; one frame larger than the bound may go out alone.
TEST(OutputQueue, CountsWhatWaitsAsItIsQueuedAndLetsOneLargeFrameAlone) {
  ByteBudget budget;
  Holder owner(budget, 0);
  OutputQueue queue(budget, owner);
  EXPECT_TRUE(queue.Push(Bytes(3 * kMaxOutputQueue)));  // alone: goes out to a reader
  EXPECT_TRUE(queue.Push(Bytes(kMaxOutputQueue)));      // waits behind it, at the bound
  EXPECT_FALSE(queue.Push(Bytes(1)));                   // one byte more
  EXPECT_EQ(budget.Total(), 4 * kMaxOutputQueue + 1);
  queue.Clear();

  // Behind a small answer still unsent, one oversize answer is not counted,
  // a second one is.
  EXPECT_TRUE(queue.Push(Bytes(100)));
  EXPECT_TRUE(queue.Push(Bytes(2 * kMaxOutputQueue)));
  EXPECT_TRUE(queue.Push(Bytes(1000)));
  EXPECT_FALSE(queue.Push(Bytes(2 * kMaxOutputQueue)));
  queue.Clear();
  EXPECT_TRUE(queue.Push(Bytes(3 * kMaxOutputQueue)));
  EXPECT_TRUE(queue.Push(Bytes(kMaxOutputQueue)));
  EXPECT_FALSE(queue.Push(Bytes(1)));

  // What the kernel takes is released, frame by frame and within a frame.
  iovec parts[4];
  std::size_t count = 0;
  EXPECT_EQ(queue.Gather(parts, 2, count), 4 * kMaxOutputQueue);
  EXPECT_EQ(count, 2u);
  queue.Consumed(3 * kMaxOutputQueue + 10);
  EXPECT_EQ(queue.HeldBytes(), kMaxOutputQueue - 9);
  EXPECT_EQ(queue.Gather(parts, 4, count), kMaxOutputQueue - 9);
  EXPECT_EQ(parts[0].iov_len, kMaxOutputQueue - 10);
  queue.Clear();
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(budget.Total(), 0u);
}

// A flood without end bytes never makes the buffer reserve more than the
// bound, and a message of exactly the bound's length less its end byte still fits.
TEST(MessageBuffer, NeverHoldsOrReservesMoreThanTheBound) {
  MessageBuffer in;
  const std::string chunk(1000, 'a');
  while (in.Room() > 0) in.Append(chunk.data(), std::min(chunk.size(), in.Room()));
  EXPECT_EQ(in.Pending(), kMaxUnfinishedMessage);
  EXPECT_LE(in.Capacity(), kMaxUnfinishedMessage);
  EXPECT_TRUE(in.Full());
  EXPECT_FALSE(in.Append("b", 1));

  MessageBuffer whole;
  const std::string message(kMaxUnfinishedMessage - 1, 'm');
  EXPECT_TRUE(whole.Append(message.data(), message.size()));
  EXPECT_TRUE(whole.Append(&kMessageEnd, 1));
  EXPECT_FALSE(whole.Full());
  EXPECT_EQ(whole.Next()->size(), message.size());
  whole.Compact();
  EXPECT_EQ(whole.Capacity(), 15u);  // given back (the empty string's own room)
}

TEST(RequestPacer, TakesWhileTheBucketHoldsAndTellsHowLongToWait) {
  using namespace std::chrono_literals;
  RequestPacer::Rate rate{true, 1000, 2000};
  RequestPacer pacer(rate);
  RequestPacer::Clock::time_point now{1s};
  RequestPacer::Clock::duration wait{};
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(pacer.TryTake(250, now, wait)) << i;  // the burst
  EXPECT_FALSE(pacer.TryTake(250, now, wait));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(wait), 250ms);
  EXPECT_TRUE(pacer.TryTake(250, now + 250ms, wait));  // refilled at 1000 a second
  EXPECT_FALSE(pacer.TryTake(1, now + 250ms, wait));
  // A cost above the burst is taken from a full bucket, leaving it in debt.
  EXPECT_TRUE(pacer.TryTake(5000, now + 10s, wait));
  EXPECT_FALSE(pacer.TryTake(1, now + 12s, wait));
  EXPECT_TRUE(pacer.TryTake(1, now + 13s + 2ms, wait));
  rate.enabled = false;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(pacer.TryTake(10000, now, wait));
}

TEST(RequestCost, RequestsThatReachEveryoneOrTheDiskCostMore) {
  const auto cost = [](uint8_t code, uint8_t sub, std::size_t textSize) {
    return RequestCost(std::string{static_cast<char>(code), static_cast<char>(sub)} +
                       std::string(textSize, 't'));
  };
  EXPECT_EQ(cost(MsgRoomText, 0, 100), kCostPlain);
  EXPECT_EQ(cost(MsgRoomText, 0, 64 * 1024), kCostPlain + 64);
  EXPECT_EQ(cost(MsgLogin, 0, 10), kCostLoginOrHello);
  EXPECT_EQ(cost(MsgHello, 0, 0), kCostLoginOrHello);
  EXPECT_EQ(cost(MsgAccount, SubRegister, 10), kCostRegistration);
  EXPECT_EQ(cost(MsgAccount, SubChangeProfile, 10), kCostAccount);
  EXPECT_EQ(cost(MsgRoomSettings, 0, 7), kCostBroadcast);
  EXPECT_EQ(cost(MsgJoinRoom, 0, 5), kCostRoomChange);
  EXPECT_EQ(RequestCost(""), kCostPlain);
}

}  // namespace
}  // namespace koru::test
