// The server's news log and the queues that read it: news broadcast to many
// connections is kept once, each queue reads it from its own runs of entries,
// in the order it was queued among the queue's other frames, and the log lets
// go of what every reader has sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "flow_control.h"
#include "list_news.h"
#include "wire.h"

namespace koru::test {
namespace {

struct Holder : ByteBudget::Member {
  void DropForBudget() override {}
};

// A connection's queue with its share of the budget.
struct Reader {
  Reader(ByteBudget& budget, NewsLog& log) : budget(budget), queue(budget, holder, log) {
    budget.Join(holder);
  }
  ~Reader() {
    queue.Clear();
    budget.Leave(holder);
  }

  // Everything the queue offers, as one write would gather it.
  std::string Offered() const {
    iovec parts[1024];
    std::size_t count = 0;
    std::string out;
    queue.Gather(parts, 1024, count);
    for (std::size_t i = 0; i < count; ++i)
      out.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
    return out;
  }
  // Reads up to max bytes (what a kernel would take); the bytes read.
  std::string Read(std::size_t max) {
    const std::string out = Offered().substr(0, max);
    queue.Consumed(out.size());
    return out;
  }

  ByteBudget& budget;
  Holder holder;
  OutputQueue queue;
};

const std::string kSep(1, kFieldSeparator);

Frame Listed(const std::string& nickname, const std::string& colour = "000000") {
  return MakeFrame(MsgUserList, SubListed, ResOk, nickname + kSep + colour + kSep + "M");
}
Frame Unlisted(const std::string& nickname) {
  return MakeFrame(MsgUserList, SubUnlisted, ResOk, nickname);
}
Frame Answer(const std::string& text) {
  return MakeFrame(MsgRoomText, 0, ResOk, text);
}

// What SendToAllOnline does: the same frame to every reader in turn.
void Broadcast(std::vector<std::unique_ptr<Reader>>& readers, const Frame& frame) {
  for (auto& reader : readers) reader->queue.Push(frame);
}

TEST(NewsLog, ABroadcastIsKeptOnceAndLetGoWhenEveryReaderHasSentIt) {
  ByteBudget budget;
  NewsLog log;
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < 50; ++i) readers.push_back(std::make_unique<Reader>(budget, log));
  std::string all;
  for (int i = 0; i < 100; ++i) {
    const Frame news = Listed("user" + std::to_string(i));
    all += *news;
    Broadcast(readers, news);
  }
  EXPECT_EQ(log.size(), 100u);  // not 100 per reader
  EXPECT_EQ(budget.Total(), 50 * all.size());
  for (auto& reader : readers) {
    EXPECT_EQ(reader->queue.HeldBytes(), all.size());
    EXPECT_EQ(reader->Offered(), all);
  }
  // The log's front goes once the last reader has read past it.
  for (std::size_t i = 0; i + 1 < readers.size(); ++i) readers[i]->Read(all.size());
  EXPECT_EQ(log.size(), 100u);
  readers.back()->Read(Listed("user0")->size() + 3);  // the first entry and a part of the second
  EXPECT_EQ(log.size(), 99u);
  readers.back()->Read(all.size());
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(budget.Total(), 0u);
  for (auto& reader : readers) EXPECT_TRUE(reader->queue.empty());
}

// A connection that comes after some news was logged gets only what was sent
// to it, even while the older news still waits for the others.
TEST(NewsLog, AReaderThatJoinsLaterGetsNoOlderNews) {
  ByteBudget budget;
  NewsLog log;
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(std::make_unique<Reader>(budget, log));
  const Frame ann = Listed("ann"), bob = Listed("bob"), cid = Listed("cid");
  Broadcast(readers, ann);
  Broadcast(readers, bob);
  readers.push_back(std::make_unique<Reader>(budget, log));
  Broadcast(readers, cid);
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(readers[0]->Offered(), *ann + *bob + *cid);
  EXPECT_EQ(readers[3]->Offered(), *cid);
  EXPECT_EQ(readers[3]->Read(1000), *cid);
  EXPECT_EQ(log.size(), 3u);  // the first three still have it all to send
}

// News waits in the order it was queued among answers and room texts, also
// when a write stops inside a frame; a frame queued twice to the same reader
// replaces its first copy, as any later change of the same entry does.
TEST(NewsLog, AnswersAndNewsGoOutInTheOrderTheyWereQueued) {
  ByteBudget budget;
  NewsLog log;
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < 2; ++i) readers.push_back(std::make_unique<Reader>(budget, log));
  Reader& asker = *readers[0];
  const Frame a1 = Answer("first"), a2 = Answer("second"), n1 = Listed("ann"), n2 = Listed("bob"),
              n3 = Unlisted("cid"), n4 = Listed("dan");
  asker.queue.Push(a1);
  Broadcast(readers, n1);
  Broadcast(readers, n2);
  asker.queue.Push(a2);
  Broadcast(readers, n3);
  asker.queue.Push(n3);  // the same frame again, behind the first
  Broadcast(readers, n4);
  const std::string expected = *a1 + *n1 + *n2 + *a2 + *n3 + *n4;
  EXPECT_EQ(asker.queue.HeldBytes(), expected.size());
  std::string read;
  for (const std::size_t step : {3, 10, 1, 7, 40, 2, 1000}) {
    read += asker.Read(step);
    EXPECT_EQ(asker.queue.HeldBytes(), expected.size() - read.size()) << step;
    EXPECT_LE(asker.queue.Waiting(), asker.queue.HeldBytes());
  }
  EXPECT_EQ(read, expected);
  EXPECT_EQ(readers[1]->Offered(), *n1 + *n2 + *n3 + *n4);
}

// A later change of a list entry replaces the waiting one for each reader on
// its own: whoever has sent the first change gets the second as well, whoever
// has not gets only the second, across answers in between, and a change whose
// first byte is out goes out whole.
TEST(NewsLog, EachReaderKeepsOnlyTheLatestChangeItHasNotSentYet) {
  ByteBudget budget;
  NewsLog log;
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(std::make_unique<Reader>(budget, log));
  Reader &quick = *readers[0], &slow = *readers[1], &partial = *readers[2];
  const Frame red = Listed("ann", "ff0000"), text = Answer("hi"), blue = Listed("ann", "0000ff"),
              gone = Unlisted("ann"), other = Listed("bob");
  Broadcast(readers, red);
  EXPECT_EQ(quick.Read(1000), *red);
  EXPECT_EQ(partial.Read(4), red->substr(0, 4));
  slow.queue.Push(text);
  Broadcast(readers, other);
  Broadcast(readers, blue);
  EXPECT_EQ(quick.Offered(), *other + *blue);
  EXPECT_EQ(slow.Offered(), *text + *other + *blue);
  EXPECT_EQ(slow.queue.HeldBytes(), text->size() + other->size() + blue->size());
  EXPECT_EQ(partial.Offered(), red->substr(4) + *other + *blue);
  Broadcast(readers, gone);
  EXPECT_EQ(slow.Offered(), *text + *other + *gone);
  EXPECT_EQ(slow.queue.HeldBytes(), text->size() + other->size() + gone->size());
  EXPECT_EQ(partial.Offered(), red->substr(4) + *other + *gone);
  for (auto& reader : readers) reader->Read(1000);
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(budget.Total(), 0u);
}

// A reader that takes nothing does not hold the log: past the log's limit it
// takes copies of its own of what it still has to send, still one per list
// entry, while the log lets go of what the others have read. Once it has
// read everything it reads from the log again.
TEST(NewsLog, ASlowReaderTakesItsOwnCopiesInsteadOfHoldingTheLog) {
  ByteBudget budget;
  NewsLog log(64);
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < 2; ++i) readers.push_back(std::make_unique<Reader>(budget, log));
  Reader &quick = *readers[0], &slow = *readers[1];
  const Frame hello = Answer("hello");
  slow.queue.Push(hello);
  EXPECT_EQ(slow.Read(2), hello->substr(0, 2));
  std::string expected = hello->substr(2);
  for (int round = 0; round < 20; ++round) {
    for (int user = 0; user < 30; ++user) {
      Broadcast(readers, Listed("user" + std::to_string(user), std::to_string(100000 + round)));
      quick.Read(1000);
    }
    EXPECT_LE(log.size(), 64u + 1) << round;
  }
  EXPECT_TRUE(slow.queue.HoldsOwnNews());
  for (int user = 0; user < 30; ++user) expected += *Listed("user" + std::to_string(user), "100019");
  EXPECT_EQ(slow.Offered(), expected);
  EXPECT_EQ(slow.queue.HeldBytes(), expected.size());
  EXPECT_EQ(slow.Read(expected.size()), expected);
  EXPECT_FALSE(slow.queue.HoldsOwnNews());
  EXPECT_EQ(log.size(), 0u);
  Broadcast(readers, Listed("last"));
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(slow.Offered(), *Listed("last"));
}

}  // namespace
}  // namespace koru::test
