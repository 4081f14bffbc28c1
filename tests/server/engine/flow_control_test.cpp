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

// What waits is counted behind the frame being sent, from the moment it is
// queued; one frame larger than the soft bound may go out alone.
TEST(OutputQueue, CountsWhatWaitsAsItIsQueuedAndLetsOneLargeFrameAlone) {
  ByteBudget budget;
  Holder owner(budget, 0);
  NewsLog log;
  OutputQueue queue(budget, owner, log);
  queue.Push(Bytes(3 * kMaxOutputQueue));  // alone: goes out to a reader
  EXPECT_EQ(queue.Waiting(), 0u);
  queue.Push(Bytes(kMaxOutputQueue));  // waits behind it
  queue.Push(Bytes(1));
  EXPECT_EQ(queue.Waiting(), kMaxOutputQueue + 1);
  EXPECT_EQ(budget.Total(), 4 * kMaxOutputQueue + 1);
  queue.Clear();

  // Behind a small answer still unsent, one oversize answer is not counted,
  // a second one is.
  queue.Push(Bytes(100));
  queue.Push(Bytes(2 * kMaxOutputQueue));
  queue.Push(Bytes(1000));
  EXPECT_EQ(queue.Waiting(), 1000u);
  queue.Push(Bytes(2 * kMaxOutputQueue));
  EXPECT_EQ(queue.Waiting(), 1000u + 2 * kMaxOutputQueue);
  queue.Clear();
  queue.Push(Bytes(3 * kMaxOutputQueue));
  queue.Push(Bytes(kMaxOutputQueue));
  queue.Push(Bytes(1));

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

std::string Sent(OutputQueue& queue) {
  iovec parts[64];
  std::size_t count = 0;
  std::string out;
  queue.Gather(parts, 64, count);
  for (std::size_t i = 0; i < count; ++i)
    out.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
  return out;
}

Frame News(uint8_t list, uint8_t sub, std::string_view entry) {
  return MakeFrame(list, sub, ResOk, entry);
}

// A change of a list entry replaces the same entry's change still waiting, in
// either form (listed, unlisted) and in the other list's name space not at
// all; other frames and the order of the rest stay. The same holds once the
// queue is long enough to index its news, and the frame whose first byte is
// out is never taken back.
TEST(OutputQueue, ListNewsKeepsOnlyTheLatestChangeOfEachEntry) {
  const std::string sep(1, kFieldSeparator);
  for (const int filler : {0, 40}) {
    SCOPED_TRACE(filler);
    ByteBudget budget;
    Holder owner(budget, 0);
    NewsLog log;
    OutputQueue queue(budget, owner, log);
    const Frame text = MakeFrame(MsgRoomText, 0, ResOk, "hi");
    queue.Push(text);
    for (int i = 0; i < filler; ++i) queue.Push(News(MsgRoomList, SubListed, "r" + std::to_string(i)));
    queue.Push(News(MsgRoomList, SubListed, "Den" + sep + "old topic"));
    queue.Push(News(MsgUserList, SubListed, "Den" + sep + "0"));  // a user named like the room
    queue.Push(News(MsgUserList, SubListed, "ann" + sep + "1"));
    queue.Push(text);
    queue.Push(News(MsgRoomList, SubListed, "Den" + sep + "new topic"));
    queue.Push(News(MsgUserList, SubUnlisted, "ann"));

    std::string expected = *text;
    for (int i = 0; i < filler; ++i) expected += *News(MsgRoomList, SubListed, "r" + std::to_string(i));
    expected += *News(MsgUserList, SubListed, "Den" + sep + "0") + *text +
                *News(MsgRoomList, SubListed, "Den" + sep + "new topic") +
                *News(MsgUserList, SubUnlisted, "ann");
    EXPECT_EQ(Sent(queue), expected);
    EXPECT_EQ(queue.HeldBytes(), expected.size());
    EXPECT_EQ(budget.Total(), expected.size());

    // The head is half sent: a later change of it is queued behind it.
    queue.Clear();
    const Frame first = News(MsgUserList, SubListed, "bob" + sep + "1");
    queue.Push(first);
    queue.Consumed(2);
    queue.Push(News(MsgUserList, SubListed, "bob" + sep + "2"));
    EXPECT_EQ(Sent(queue), first->substr(2) + *News(MsgUserList, SubListed, "bob" + sep + "2"));
    // A superseded head that was not started goes without a trace.
    queue.Clear();
    queue.Push(News(MsgUserList, SubListed, "cid" + sep + "1"));
    queue.Push(News(MsgUserList, SubUnlisted, "cid"));
    EXPECT_EQ(Sent(queue), *News(MsgUserList, SubUnlisted, "cid"));
    queue.Consumed(queue.HeldBytes());
    EXPECT_TRUE(queue.empty());
  }
}

// However many changes come, a reader that takes nothing holds one per entry.
TEST(OutputQueue, NewsNeverGrowsAQueuePastTheLists) {
  ByteBudget budget;
  Holder owner(budget, 0);
  NewsLog log;
  OutputQueue queue(budget, owner, log);
  const std::string topic(1000, 't');
  for (int round = 0; round < 200; ++round)
    for (int room = 0; room < 50; ++room)
      queue.Push(News(
          MsgRoomList, SubListed,
          "room" + std::to_string(room) + std::string(1, kFieldSeparator) + topic + std::to_string(round)));
  EXPECT_LT(queue.HeldBytes(), 50u * 1100);
  EXPECT_EQ(budget.Total(), queue.HeldBytes());
}

// Past the soft bound a client has the grace time to read on; past the hard
// bound, or still past the soft one after the grace, it goes.
TEST(OutputBound, SoftBoundWithGraceHardBoundAtOnce) {
  using Clock = OutputBound::Clock;
  Clock::time_point now = Clock::now();
  const auto at = [&] { return now; };
  OutputBound bound;
  EXPECT_TRUE(bound.Allows(kMaxOutputQueue, at));
  EXPECT_FALSE(bound.Allows(kHardOutputQueue + 1, at));
  EXPECT_TRUE(bound.Allows(kMaxOutputQueue + 1, at));
  now += kOutputGrace;
  EXPECT_TRUE(bound.Allows(kHardOutputQueue, at));
  now += std::chrono::milliseconds(1);
  EXPECT_FALSE(bound.Allows(kMaxOutputQueue + 1, at));
  // Back under the soft bound the grace starts afresh.
  EXPECT_TRUE(bound.Allows(10, at));
  now += 2 * kOutputGrace;
  EXPECT_TRUE(bound.Allows(kMaxOutputQueue + 1, at));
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
