// The server's news log and the queues that read it: news broadcast to many
// connections is kept once, each queue reads it from its own runs of entries,
// in the order it was queued among the queue's other frames, and the log lets
// go of what every reader has sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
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

// The two ways a broadcast reaches the online users give every reader the
// same bytes in the same order: one Push per reader, or one entry of the log
// for all readers that joined, which each takes into its queue when it next
// queues or writes (as the server's connections do). Scripts of joins,
// broadcasts, answers, partial reads and leaves are played both ways; the
// supersession of changes, the copies of a slow reader and the log's release
// of what was read must come out the same.
struct Script {
  uint32_t seed;
  int readers;
  std::size_t pinLimit;
  int steps;
};

class Player {
 public:
  Player(bool shared, std::size_t pinLimit, int readers) : shared_(shared), log_(pinLimit) {
    for (int i = 0; i < readers; ++i) readers_.push_back(std::make_unique<Reader>(budget_, log_));
    joined_.assign(static_cast<std::size_t>(readers), false);
    cursor_.assign(static_cast<std::size_t>(readers), 0);
    read_.resize(static_cast<std::size_t>(readers));
  }

  void Join(std::size_t i) {
    if (joined_[i]) return;
    joined_[i] = true;
    cursor_[i] = log_.End();
    if (shared_) ++members_;
  }
  // Disconnect: what was broadcast until now still goes out, nothing later.
  void Leave(std::size_t i) {
    if (!joined_[i]) return;
    CatchUp(i);
    joined_[i] = false;
    if (shared_) {
      --members_;
      log_.LeaveBroadcasts(cursor_[i]);
    }
  }
  void Broadcast(const Frame& frame) {
    if (!shared_) {
      for (std::size_t i = 0; i < readers_.size(); ++i)
        if (joined_[i]) readers_[i]->queue.Push(frame);
    } else if (members_ > 0) {
      log_.AppendBroadcast(frame, members_);
    }
  }
  void Answer(std::size_t i, const Frame& frame) {
    CatchUp(i);
    readers_[i]->queue.Push(frame);
  }
  void Read(std::size_t i, std::size_t max) {
    CatchUp(i);
    read_[i] += readers_[i]->Read(max);
  }
  void CatchUpAll() {
    for (std::size_t i = 0; i < readers_.size(); ++i) CatchUp(i);
  }
  void ReadAll() {
    for (std::size_t i = 0; i < readers_.size(); ++i) Read(i, SIZE_MAX);
  }

  const std::vector<std::string>& read() const { return read_; }
  const NewsLog& log() const { return log_; }
  const ByteBudget& budget() const { return budget_; }
  bool OwnNews(std::size_t i) const { return readers_[i]->queue.HoldsOwnNews(); }

 private:
  void CatchUp(std::size_t i) {
    if (!shared_ || !joined_[i]) return;
    readers_[i]->queue.TakeBroadcasts(cursor_[i], log_.End());
    cursor_[i] = log_.End();
  }

  bool shared_;
  ByteBudget budget_;
  NewsLog log_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<bool> joined_;
  std::vector<uint64_t> cursor_;
  std::vector<std::string> read_;
  uint32_t members_ = 0;
};

TEST(NewsLog, NewsLoggedOnceForAllReadersGoesOutAsIfPushedToEach) {
  const Script scripts[] = {
      {1, 3, NewsLog::kDefaultPinLimit, 400},
      {2, 8, NewsLog::kDefaultPinLimit, 1500},
      {3, 5, 16, 1500},  // slow readers take copies of their own
      {4, 12, 64, 3000},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.seed);
    Player each(false, script.pinLimit, script.readers), shared(true, script.pinLimit, script.readers);
    std::mt19937 random(script.seed);
    const auto pick = [&](int n) { return static_cast<std::size_t>(random() % static_cast<uint32_t>(n)); };
    bool ownNews = false;
    for (int step = 0; step < script.steps; ++step) {
      const std::size_t reader = pick(script.readers);
      const std::size_t what = pick(100);
      // A few list entries, so that later changes replace waiting ones.
      const std::string user = "u" + std::to_string(pick(6));
      if (what < 5) {
        each.Join(reader), shared.Join(reader);
      } else if (what < 7) {
        each.Leave(reader), shared.Leave(reader);
      } else if (what < 40) {
        const Frame news = pick(4) == 0 ? Unlisted(user) : Listed(user, std::to_string(100000 + step));
        each.Broadcast(news), shared.Broadcast(news);
      } else if (what < 55) {
        const Frame answer = Answer("step " + std::to_string(step));
        each.Answer(reader, answer), shared.Answer(reader, answer);
      } else if (what < 58) {
        const Frame news = Listed(user, "ffffff");  // list news sent to one reader only
        each.Answer(reader, news), shared.Answer(reader, news);
      } else if (what < 75) {
        const std::size_t max = pick(3) == 0 ? SIZE_MAX : pick(40);  // a write may stop inside a frame
        each.Read(reader, max), shared.Read(reader, max);
      }
      for (int i = 0; i < script.readers; ++i)
        ownNews = ownNews || shared.OwnNews(static_cast<std::size_t>(i));
      ASSERT_EQ(shared.read(), each.read()) << step;
      if (step % 50 == 49) {  // a flush of every reader: then the same bytes wait
        shared.CatchUpAll();
        ASSERT_EQ(shared.budget().Total(), each.budget().Total()) << step;
      }
    }
    each.ReadAll(), shared.ReadAll();
    EXPECT_EQ(shared.read(), each.read());
    EXPECT_EQ(shared.log().size(), 0u);
    EXPECT_EQ(shared.budget().Total(), 0u);
    std::size_t bytes = 0;
    for (const std::string& read : shared.read()) bytes += read.size();
    EXPECT_GT(bytes, 0u);
    EXPECT_EQ(ownNews, script.pinLimit < NewsLog::kDefaultPinLimit);
  }
}

// Readers that left, or joined after, are not counted among the readers of
// an entry: the log lets go of it once those that joined before have sent it.
TEST(NewsLog, LeavingTheBroadcastsLetsGoOfWhatTheReaderDidNotTake) {
  Player shared(true, NewsLog::kDefaultPinLimit, 3);
  shared.Join(0);
  shared.Join(1);
  shared.Broadcast(Listed("ann"));
  shared.Broadcast(Listed("bob"));
  shared.Join(2);
  shared.Broadcast(Listed("cid"));
  shared.Read(0, SIZE_MAX);
  shared.Read(2, SIZE_MAX);
  EXPECT_EQ(shared.read()[2], *Listed("cid"));
  EXPECT_EQ(shared.log().size(), 3u);  // the second reader has read nothing yet
  shared.Read(1, Listed("ann")->size());
  EXPECT_EQ(shared.log().size(), 2u);
  shared.Leave(1);  // what it was sent until its leave still goes out
  shared.Broadcast(Listed("dan"));
  shared.Read(1, SIZE_MAX);
  EXPECT_EQ(shared.read()[1], *Listed("ann") + *Listed("bob") + *Listed("cid"));
  shared.ReadAll();
  EXPECT_EQ(shared.read()[0], *Listed("ann") + *Listed("bob") + *Listed("cid") + *Listed("dan"));
  EXPECT_EQ(shared.log().size(), 0u);
  EXPECT_EQ(shared.budget().Total(), 0u);
}

}  // namespace
}  // namespace koru::test
