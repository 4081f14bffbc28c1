// The load generator's parsers and measures: protocol streams, send stamps,
// the latency histogram, /proc figures, the command line and the result line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_protocol.h"
#include "dialect.h"
#include "measure.h"
#include "options.h"
#include "report.h"
#include "scenarios.h"
#include "websocket_wire.h"

namespace korubench {
namespace {

// The tables of wire bytes below are laid out by hand.
// clang-format off
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

// Keeps every event a Parse call reports, in order, as its kind and an owned copy of the payload,
// so checks made after Parse returns do not depend on the parsed buffer.
struct Recorder : EventSink {
  std::vector<std::pair<EventKind, std::string>> Seen;
  void OnEvent(const Event& e) override { Seen.emplace_back(e.Kind, std::string(e.Payload)); }
};

// Each request is two leading bytes, then its fields separated by 0x01, then a closing 0x1f. The s
// suffix on the expected literal keeps its embedded zero bytes, which a plain C string would cut
// short.
TEST(KoruDialect, WritesRequestsByteForByte) {
  auto d = MakeKoruDialect();
  std::string out;
  d->AppendLogin(out, "k0001");
  d->AppendJoin(out, "room3");
  d->AppendRoomText(out, "room3", "hi");
  EXPECT_EQ(out, "\x1a\x00k0001\x01\x1f" "\x00\x00room3\x1f" "\x03\x00room3\x01hi\x1f"s);
  EXPECT_EQ(d->RoomName(3), "room3");
  EXPECT_TRUE(d->GreetsFirst());
}

// Each case is one whole message. Parse must consume all of its bytes and report exactly one
// event, whether the message is understood, cut short or unknown.
TEST(KoruDialect, ClassifiesServerMessages) {
  auto d = MakeKoruDialect();
  using koru::chat::EncodeServerMessage;
  struct Case {
    std::string message;
    EventKind kind;
    std::string payload;
  };
  // For room text only the text field is the payload, and any later 0x01 stays inside it
  // ("text\x01with sep"). A room-text message without its text field falls back to Other rather
  // than being refused.
  const std::vector<Case> cases = {
      {EncodeServerMessage(8, 0, 0, "3.263"), EventKind::Greeting, "3.263"},
      {EncodeServerMessage(26, 0, 0, ""), EventKind::LoggedIn, ""},
      {EncodeServerMessage(26, 0, 5, ""), EventKind::LoginRefused, ""},
      {EncodeServerMessage(0, 0, 0, "room1\x01" "FFFFFF"), EventKind::Joined, "room1\x01" "FFFFFF"},
      {EncodeServerMessage(0, 0, 3, "room1"), EventKind::JoinRefused, "room1"},
      {EncodeServerMessage(14, 1, 0, "\x00room1\x01k01\x01" "000000\x01" "1.2.3.text\x01with sep"s), EventKind::RoomText,
       "1.2.3.text\x01with sep"},
      {EncodeServerMessage(14, 2, 0, "\x00room1\x01k01\x01" "000000\x01" "0"s), EventKind::Other, ""},
      {EncodeServerMessage(14, 1, 0, "\x00room1\x01k01"s), EventKind::Other, ""},  // cut short
      {EncodeServerMessage(15, 0, 11, ""), EventKind::Disconnected, ""},
      {EncodeServerMessage(11, 19, 0, "k1\x01" "000000\x01" "0"), EventKind::Other, ""},
      {"\x01\x1f"s, EventKind::Other, ""},
  };
  // The ASSERT on the event count stops the case before Seen[0] is read from an empty vector. The
  // message is streamed into every failure so the failing case can be identified.
  for (const auto& c : cases) {
    Recorder r;
    EXPECT_EQ(d->Parse(c.message, r), c.message.size());
    ASSERT_EQ(r.Seen.size(), 1u) << c.message;
    EXPECT_EQ(r.Seen[0].first, c.kind) << c.message;
    EXPECT_EQ(r.Seen[0].second, c.payload) << c.message;
  }
}

// Parse returns how many bytes it used. The caller keeps the rest and puts it in front of the next
// read.
TEST(KoruDialect, LeavesAnUnfinishedMessageForTheNextRead) {
  auto d = MakeKoruDialect();
  const std::string stream = koru::chat::EncodeServerMessage(8, 0, 0, "3.263") + "\x1a\x00"s;
  Recorder r;
  // The greeting is complete but the two bytes after it have no closing 0x1f. Parse therefore
  // stops two bytes short and reports only the greeting.
  EXPECT_EQ(d->Parse(stream, r), stream.size() - 2);
  EXPECT_EQ(r.Seen.size(), 1u);
  Recorder none;
  // Three bytes with no terminator form no message, so nothing is consumed and no event is
  // reported.
  EXPECT_EQ(d->Parse("\x0e\x01\x00"s, none), 0u);
  EXPECT_TRUE(none.Seen.empty());
}

// Login writes two commands, NICK and then USER, both with the same name. Every command ends in
// CRLF.
TEST(IrcDialect, WritesCommands) {
  auto d = MakeIrcDialect();
  std::string out;
  d->AppendLogin(out, "i0001");
  d->AppendJoin(out, "#room0");
  d->AppendRoomText(out, "#room0", "1.2.3.x");
  d->AppendPong(out, "srv");
  EXPECT_EQ(out,
            "NICK i0001\r\nUSER i0001 0 * :load\r\nJOIN #room0\r\nPRIVMSG #room0 :1.2.3.x\r\nPONG :srv\r\n");
  EXPECT_FALSE(d->GreetsFirst());
  EXPECT_EQ(d->RoomName(0), "#room0");
}

// The text after " :" is taken whole, including any later colons. PING is understood with or
// without the colon and with a bare LF ending.
TEST(IrcDialect, ClassifiesLines) {
  auto d = MakeIrcDialect();
  struct Case {
    std::string line;
    EventKind kind;
    std::string payload;
  };
  // Refusals carry the server's trailing text as their payload, while the welcome and end-of-names
  // replies carry none.
  const std::vector<Case> cases = {
      {":srv 001 i1 :Welcome to the net\r\n", EventKind::LoggedIn, ""},
      {":srv 366 i1 #room0 :End of NAMES list\r\n", EventKind::Joined, ""},
      {":i2!~i2@127.0.0.1 PRIVMSG #room0 :1.2.3.xx :colon\r\n", EventKind::RoomText, "1.2.3.xx :colon"},
      {"PING :srv.example\r\n", EventKind::Ping, "srv.example"},
      {"PING token\n", EventKind::Ping, "token"},
      {":srv 433 * i1 :Nickname already in use\r\n", EventKind::LoginRefused, "Nickname already in use"},
      {":srv 471 i1 #room0 :Cannot join channel (+l)\r\n", EventKind::JoinRefused, "Cannot join channel (+l)"},
      {"ERROR :Closing connection\r\n", EventKind::Disconnected, "Closing connection"},
      {":srv 372 i1 :- motd\r\n", EventKind::Other, ""},
      {":i2!~i2@127.0.0.1 JOIN :#room0\r\n", EventKind::Other, ""},
  };
  for (const auto& c : cases) {
    Recorder r;
    EXPECT_EQ(d->Parse(c.line, r), c.line.size());
    ASSERT_EQ(r.Seen.size(), 1u) << c.line;
    EXPECT_EQ(r.Seen[0].first, c.kind) << c.line;
    EXPECT_EQ(r.Seen[0].second, c.payload) << c.line;
  }
  Recorder two;
  // The third line has no line end, so Parse stops after the second CRLF. That is 13 bytes for ":a
  // 001 x :w\r\n" plus 16 for ":a 366 x #r :e\r\n", giving 29.
  EXPECT_EQ(d->Parse(":a 001 x :w\r\n:a 366 x #r :e\r\n:half", two), 29u);
  EXPECT_EQ(two.Seen.size(), 2u);
}

// The relays of bench/peers/: one request per line, each sent as a text
// message of its own; each message that arrives is one line.
TEST(PeerDialects, WriteOneRequestPerLine) {
  // A unique_ptr member makes Case move-only. The array is therefore built in place and walked by
  // reference.
  struct Case {
    std::unique_ptr<Dialect> dialect;
    std::string opening, requests, path;
    bool greets;
  };
  Case cases[] = {
      {MakeRelayDialect(), "", "login k1\njoin room0\nsay room0 1.2.x\n", "/", false},
      {MakeSocketIoDialect(), "40\n", "42[\"login\",\"k1\"]\n42[\"join\",\"room0\"]\n42[\"say\",\"room0\",\"1.2.x\"]\n",
       "/socket.io/?EIO=4&transport=websocket", true},
  };
  // The buffer is cleared after the opening so that the opening and the requests are compared on
  // their own. RoomName(0) lets each dialect name its own room for both the join and the text.
  for (const auto& c : cases) {
    std::string out;
    c.dialect->AppendOpening(out);
    EXPECT_EQ(out, c.opening) << c.dialect->Name();
    out.clear();
    c.dialect->AppendLogin(out, "k1");
    c.dialect->AppendJoin(out, c.dialect->RoomName(0));
    c.dialect->AppendRoomText(out, c.dialect->RoomName(0), "1.2.x");
    EXPECT_EQ(out, c.requests) << c.dialect->Name();
    EXPECT_EQ(c.dialect->WebSocketPath(), c.path);
    EXPECT_TRUE(c.dialect->TextMessages());
    EXPECT_EQ(c.dialect->GreetsFirst(), c.greets);
    EXPECT_FALSE(c.dialect->LoggedInOnConnect());
  }
}

// Case holds a reference so both dialects share one table. relay and io are declared first and so
// outlive every case.
TEST(PeerDialects, ClassifyEachMessage) {
  struct Case {
    Dialect& dialect;
    std::string message;
    EventKind kind;
    std::string payload;
  };
  auto relay = MakeRelayDialect();
  auto io = MakeSocketIoDialect();
  // A relay "text" line with no sender or text still reports RoomText, with an empty payload. A
  // socket.io array that is never closed reports Other.
  const std::vector<Case> cases = {
      {*relay, "welcome k1", EventKind::LoggedIn, ""},
      {*relay, "joined room0", EventKind::Joined, ""},
      {*relay, "text room0 k2 1.2.x with spaces", EventKind::RoomText, "1.2.x with spaces"},
      {*relay, "text room0", EventKind::RoomText, ""},
      {*relay, "hello", EventKind::Other, ""},
      {*io, "0{\"sid\":\"a\",\"pingInterval\":25000}", EventKind::Other, ""},
      {*io, "40{\"sid\":\"b\"}", EventKind::Greeting, ""},
      {*io, "44{\"message\":\"no\"}", EventKind::LoginRefused, "{\"message\":\"no\"}"},
      {*io, "42[\"welcome\",\"k1\"]", EventKind::LoggedIn, ""},
      {*io, "42[\"joined\",\"room0\"]", EventKind::Joined, ""},
      {*io, "42[\"text\",\"room0\",\"k2\",\"1.2.x\"]", EventKind::RoomText, "1.2.x"},
      {*io, "42[\"text\",\"room0\"", EventKind::Other, ""},
      {*io, "2", EventKind::Ping, ""},
      {*io, "41", EventKind::Disconnected, ""},
      {*io, "1", EventKind::Disconnected, ""},
  };
  for (const auto& c : cases) {
    Recorder r;
    // These dialects read newline-ended lines, so each message gets its newline back. The whole
    // line, newline included, must be consumed.
    const std::string line = c.message + "\n";
    EXPECT_EQ(c.dialect.Parse(line, r), line.size()) << c.message;
    ASSERT_EQ(r.Seen.size(), 1u) << c.message;
    EXPECT_EQ(r.Seen[0].first, c.kind) << c.message;
    EXPECT_EQ(r.Seen[0].second, c.payload) << c.message;
  }
  Recorder two;
  // "2\n" is 2 bytes and the welcome line is 18, giving 20 consumed. The unfinished "42[\"te" is
  // left for the next read.
  EXPECT_EQ(io->Parse("2\n42[\"welcome\",\"k\"]\n42[\"te", two), 20u);
  EXPECT_THAT(two.Seen, ElementsAre(Pair(EventKind::Ping, ""), Pair(EventKind::LoggedIn, "")));
  std::string pong;
  // The pong is "3\n" whatever text the ping carried. Here an empty argument is passed.
  io->AppendPong(pong, "");
  EXPECT_EQ(pong, "3\n");
}

// No protocol: the transport's handshake is the whole login.
TEST(BareDialect, SaysNothingAndIsLoggedInOnConnect) {
  // Opening, login and join all append nothing. Parse swallows every byte it is given (8 here) and
  // reports no event.
  auto d = MakeBareDialect();
  std::string out;
  d->AppendOpening(out);
  d->AppendLogin(out, "k1");
  d->AppendJoin(out, "0");
  EXPECT_EQ(out, "");
  EXPECT_TRUE(d->LoggedInOnConnect());
  Recorder r;
  EXPECT_EQ(d->Parse("anything", r), 8u);
  EXPECT_TRUE(r.Seen.empty());
}

// The load generator's own WebSocket client: frames made in place in the
// output, the server's frames taken apart from what was read.
TEST(WebSocketWire, FramesClientMessagesInPlaceWithTheZeroMask) {
  // Only the bytes from offset request onward are framed, so the HTTP request in front stays as
  // written.
  std::string out = "GET / HTTP/1.1\r\n\r\n";
  const std::size_t request = out.size();
  out += "ab";
  // The binary frame is 0x82, then the length 2 with the mask bit set (0x82), four zero mask bytes
  // and the payload. The payload is unchanged because XOR with zero keeps it.
  const std::size_t end = FrameClientMessages(out, request, false);
  EXPECT_EQ(end, out.size());
  EXPECT_EQ(out.substr(request), "\x82\x82\0\0\0\0ab"s);

  std::string lines = "one\ntwo\nhalf";
  // In text mode each complete line becomes one text frame (0x81) without its newline. The
  // returned offset ends the framed part, so "half" stays raw after it.
  const std::size_t framed = FrameClientMessages(lines, 0, true);
  EXPECT_EQ(lines.substr(0, framed), "\x81\x83\0\0\0\0one\x81\x83\0\0\0\0two"s);
  EXPECT_EQ(lines.substr(framed), "half");  // an unfinished line waits

  // 300 exceeds 125, so the length byte is 126 with the mask bit set (0xfe), followed by 300 as 16
  // bits (0x01 0x2c). That gives a 4-byte header plus the zero mask and payload: 2+2+4+300 = 308
  // bytes.
  std::string big(300, 'x');
  FrameClientMessages(big, 0, false);
  EXPECT_EQ(big.substr(0, 8), "\x82\xfe\x01\x2c\0\0\0\0"s);
  EXPECT_EQ(big.size(), 308u);
}

TEST(WebSocketWire, TakesServerFramesApartAndLeavesAnUnfinishedOne) {
  const std::string big(70000, 'b');
  // The length marker 127 is followed by a 64-bit big-endian length, 0x011170 = 70000, as the
  // standard requires for payloads over 65535.
  std::string bigFrame = "\x82\x7f\0\0\0\0\0\x01\x11\x70"s + big;
  // Server frames carry no mask. The last header announces 5 payload bytes but only "hel" follows.
  const std::string data = "\x82\x02hi"s + "\x89\x01p"s + bigFrame + "\x81\x05"s + "hel";
  std::vector<std::pair<int, std::string>> frames;
  const std::size_t used = ForEachServerFrame(data, [&](uint8_t opcode, bool final, std::string_view payload) {
    EXPECT_TRUE(final);
    frames.emplace_back(opcode, std::string(payload));
    return true;
  });
  // The 2-byte header and 3 bytes of the unfinished last frame are left unused: 5 bytes.
  EXPECT_EQ(used, data.size() - 5);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], std::make_pair(2, "hi"s));
  EXPECT_EQ(frames[1], std::make_pair(9, "p"s));
  EXPECT_EQ(frames[2].second.size(), big.size());
  // A callback that says stop stops at once.
  int seen = 0;
  // The first call makes seen 1 and returns false. Only the first frame, 2 header bytes plus "hi",
  // is counted as used: 4.
  EXPECT_EQ(ForEachServerFrame(data, [&](uint8_t, bool, std::string_view) { return ++seen < 1; }), 4u);
}

// The upgrade request starts with the request line for the given path followed by the Host header,
// and closes its headers with the version line and a blank line.
TEST(WebSocketWire, UpgradeResponses) {
  std::string request;
  AppendUpgradeRequest(request, "127.0.0.1:80", "/chat");
  EXPECT_EQ(request.substr(0, 21), "GET /chat HTTP/1.1\r\nH");
  EXPECT_NE(request.find("Sec-WebSocket-Version: 13\r\n\r\n"), std::string::npos);
  // UpgradeResponseEnd returns 0 while the header block is still incomplete.
  EXPECT_EQ(UpgradeResponseEnd("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"), 0u);
  // Once the block is complete it returns the offset just past the blank line. Here that is 34+2 =
  // 36, so the frame bytes after it stay for the frame reader.
  EXPECT_EQ(UpgradeResponseEnd("HTTP/1.1 101 Switching Protocols\r\n\r\n\x82\x00"s), 36u);
  // npos marks any status other than 101, which is the case where no WebSocket follows.
  EXPECT_EQ(UpgradeResponseEnd("HTTP/1.1 403 Forbidden\r\n\r\n"), std::string_view::npos);
}

TEST(Stamp, RoundTripsAndPads) {
  std::string text;
  // The stamp is lowercase hex sender, sequence and send time, each followed by a dot, padded to
  // the requested width. Here sender 42 is written as "2a".
  AppendStamp(text, Stamp{42, 7, 0x123456789abcull}, 40);
  EXPECT_EQ(text.size(), 40u);
  EXPECT_EQ(text.substr(0, 18), "2a.7.123456789abc.");
  auto back = ReadStamp(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Sender, 42u);
  EXPECT_EQ(back->Sequence, 7u);
  EXPECT_EQ(back->SentNs, 0x123456789abcull);
  // Reading accepts uppercase digits and the full 32-bit sequence and 64-bit time.
  const auto widest = ReadStamp("ffffffff.FFFFFFFF.ffffffffffffffff.");
  ASSERT_TRUE(widest);
  EXPECT_EQ(widest->Sequence, 0xffffffffu);
  EXPECT_EQ(widest->SentNs, ~0ull);
  std::string shortText;
  AppendStamp(shortText, Stamp{1, 2, 3}, 1);  // never shorter than the stamp itself
  EXPECT_EQ(shortText, "1.2.3.");
}

// Refused inputs: no dots, a missing final dot, non-hex text, an empty field, a sender of nine hex
// digits, a time of seventeen digits, trailing characters, and a sign.
TEST(Stamp, RefusesOtherText) {
  for (const char* text : {"", "hello", "1.2", "1.2.3", "x.2.3.", "1..3.", "100000000.1.1.",
                           "1.2.10000000000000000.", "1.2.3x.", "1.2.-3."})
    EXPECT_FALSE(ReadStamp(text)) << text;
}

// An empty histogram reports 0 for any percentile. Below, 100000 values from 1000 to 100000000 ns
// are recorded.
TEST(LatencyHistogram, PercentilesWithinThreePercent) {
  LatencyHistogram h;
  EXPECT_EQ(h.Percentile(0.5), 0u);
  for (uint64_t v = 1; v <= 100000; ++v) h.Record(v * 1000);  // 1 us .. 100 ms
  EXPECT_EQ(h.Count(), 100000u);
  EXPECT_EQ(h.Max(), 100000000u);
  struct Case {
    double fraction;
    double expected;
  };
  // Each reported percentile may fall at most 0.1% under and 3.2% over the exact value, so
  // bucketing costs a few percent of resolution.
  for (const Case c : {Case{0.5, 50e6}, Case{0.99, 99e6}, Case{0.01, 1e6}, Case{1.0, 100e6}}) {
    const double got = static_cast<double>(h.Percentile(c.fraction));
    EXPECT_GE(got, c.expected * 0.999) << c.fraction;
    EXPECT_LE(got, c.expected * 1.032) << c.fraction;
  }
  // Clear leaves the histogram empty for reuse. With {5, 5, 70} the median is 5 and the maximum is
  // 70.
  h.Clear();
  h.Record(5);
  h.Record(5);
  h.Record(70);
  EXPECT_EQ(h.Percentile(0.5), 5u);  // small values are exact
  EXPECT_EQ(h.Percentile(1.0), 70u);
}

TEST(ProcFigures, ParseStatusStatAndSchedstat) {
  // Only the VmRSS line counts; VmPeak and RssAnon next to it are ignored. A status text without
  // VmRSS gives no value.
  EXPECT_EQ(ParseRssKb("Name:\tkoru3srv\nVmPeak:\t  9999 kB\nVmRSS:\t    4284 kB\nRssAnon:\t 1 kB\n"), 4284);
  EXPECT_FALSE(ParseRssKb("Name:\tkthreadd\n"));
  // The schedstat figure is its first field, in nanoseconds.
  EXPECT_EQ(ParseSchedstatNs("123456789 2000 31\n"), 123456789u);
  EXPECT_FALSE(ParseSchedstatNs(""));
  // The command name may hold blanks and parentheses; utime 700 and stime 55.
  const std::string stat = "4242 (a (b) c) S 1 4242 4242 0 -1 4194560 100 0 0 0 700 55 0 0 20 0 1 0 50 1000 200";
  // Fields are counted after the last ')' so that blanks and parentheses in the command name do
  // not shift them. utime and stime are then added: 700 + 55 = 755. A line that ends before those
  // fields gives no value.
  EXPECT_EQ(ParseStatTicks(stat), 755u);
  EXPECT_FALSE(ParseStatTicks("4242 (x) S 1 2"));
}

// Reads this test process's own /proc entries, so the figures must exist and the resident size
// must be above zero.
TEST(ProcFigures, ReadThisProcess) {
  const auto rss = ReadRssKb(getpid());
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 0);
  EXPECT_TRUE(ReadCpuNs(getpid()));
}

TEST(Options, ParsesScenariosAndValues) {
  auto p = ParseOptions({"fanout", "--rooms", "10", "--members", "100", "--window", "8", "--port", "2000",
                         "--protocol", "irc", "--host", "127.0.0.9", "--duration", "2.5", "--label", "run-1"});
  ASSERT_TRUE(p.Value) << p.Error;
  EXPECT_EQ(p.Value->Kind, Scenario::Fanout);
  EXPECT_EQ(p.Value->Rooms, 10);
  EXPECT_EQ(p.Value->Members, 100);
  EXPECT_EQ(p.Value->Window, 8);
  EXPECT_EQ(p.Value->Port, 2000);
  EXPECT_EQ(p.Value->Speaks, Protocol::Irc);
  EXPECT_EQ(p.Value->Host, "127.0.0.9");
  EXPECT_DOUBLE_EQ(p.Value->Duration, 2.5);
  EXPECT_EQ(p.Value->Label, "run-1");

  // Without --transport the transport is TCP.
  auto c = ParseOptions({"connect", "--inflight", "512", "--connections", "10000", "--rate", "50000"});
  ASSERT_TRUE(c.Value) << c.Error;
  EXPECT_EQ(c.Value->Kind, Scenario::Connect);
  EXPECT_EQ(c.Value->InFlight, 512);
  EXPECT_EQ(c.Value->Connections, 10000);
  EXPECT_DOUBLE_EQ(c.Value->Rate, 50000);
  EXPECT_EQ(c.Value->Via, Transport::Tcp);

  struct Way {
    std::vector<std::string> args;
    Transport via;
    std::string ca;
    bool resume = false;
  };
  // A value holding a blank ("bench ca.pem") stays one argument. --resume takes only 1 or 0.
  const std::vector<Way> ways = {
      {{"fanout", "--transport", "websocket"}, Transport::WebSocket, ""},
      {{"connect", "--transport", "tls"}, Transport::Tls, ""},
      {{"connect", "--ca", "bench ca.pem", "--transport", "tls"}, Transport::Tls, "bench ca.pem"},
      {{"fanout", "--transport", "wss", "--ca", "ca.pem"}, Transport::Wss, "ca.pem"},
      {{"connect", "--transport", "tls", "--resume", "1"}, Transport::Tls, "", true},
      {{"connect", "--transport", "wss", "--resume", "0"}, Transport::Wss, "", false},
  };
  for (const auto& w : ways) {
    auto p = ParseOptions(w.args);
    ASSERT_TRUE(p.Value) << p.Error;
    EXPECT_EQ(p.Value->Via, w.via);
    EXPECT_EQ(p.Value->CaFile, w.ca);
    EXPECT_EQ(p.Value->ResumeTls, w.resume);
  }

  // Without --bystanders storm uses own-loop.
  EXPECT_TRUE(ParseOptions({"storm"}).Value->BystandersOwnLoop);
  EXPECT_TRUE(ParseOptions({"storm", "--bystanders", "own-loop"}).Value->BystandersOwnLoop);
  EXPECT_FALSE(ParseOptions({"storm", "--bystanders", "storm-loop"}).Value->BystandersOwnLoop);

  const std::vector<std::pair<std::vector<std::string>, Protocol>> protocols = {
      {{"fanout", "--protocol", "relay", "--transport", "websocket"}, Protocol::Relay},
      {{"connect", "--protocol", "socketio", "--transport", "websocket"}, Protocol::SocketIo},
      {{"connect", "--protocol", "none", "--transport", "tls"}, Protocol::None},
  };
  // ProtocolName gives back exactly the word given on the command line, so names and parsing stay
  // in step.
  for (const auto& [args, protocol] : protocols) {
    auto p = ParseOptions(args);
    ASSERT_TRUE(p.Value) << p.Error;
    EXPECT_EQ(p.Value->Speaks, protocol);
    EXPECT_EQ(ProtocolName(protocol), args[2]);
  }
}

// Every refusal leaves Value empty and sets Error to an exact message. The message names the
// option and echoes the bad value in quotes.
TEST(Options, RefusesWhatCannotBeRun) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A combination of valid values is refused as a whole. For example, 1000 rooms times 1000
  // members is one million clients, over the 100000 limit.
  const std::vector<Case> cases = {
      {{}, "no scenario given"},
      {{"stress"}, "unknown scenario 'stress'"},
      {{"fanout", "--speed", "1"}, "unknown option '--speed'"},
      {{"fanout", "--rooms"}, "option --rooms needs a value"},
      {{"fanout", "--rooms", "0"}, "bad value '0' for --rooms"},
      {{"fanout", "--members", "1"}, "bad value '1' for --members"},
      {{"fanout", "--port", "70000"}, "bad value '70000' for --port"},
      {{"fanout", "--duration", "1000"}, "bad value '1000' for --duration"},
      {{"fanout", "--window", "4x"}, "bad value '4x' for --window"},
      {{"fanout", "--protocol", "xmpp"}, "bad value 'xmpp' for --protocol"},
      {{"fanout", "--label", "a b"}, "bad value 'a b' for --label"},
      // Only this machine's loopback addresses are ever a target.
      {{"fanout", "--host", "10.0.0.1"}, "bad value '10.0.0.1' for --host"},
      {{"fanout", "--host", "192.168.1.5"}, "bad value '192.168.1.5' for --host"},
      {{"fanout", "--host", "localhost"}, "bad value 'localhost' for --host"},
      {{"slowreader", "--members", "2"}, "slowreader needs at least 3 members"},
      {{"fanout", "--rooms", "1000", "--members", "1000"}, "more than 100000 clients"},
      {{"fanout", "--transport", "udp"}, "bad value 'udp' for --transport"},
      {{"fanout", "--ca", "ca.pem"}, "--ca goes with --transport tls or wss"},
      {{"fanout", "--transport", "websocket", "--ca", "ca.pem"}, "--ca goes with --transport tls or wss"},
      {{"fanout", "--protocol", "irc", "--transport", "wss"}, "WSS carries the koru protocol only"},
      {{"fanout", "--transport", "tls", "--ca", ""}, "bad value '' for --ca"},
      {{"connect", "--resume", "1"}, "--resume goes with --transport tls or wss"},
      {{"connect", "--transport", "tls", "--resume", "yes"}, "bad value 'yes' for --resume"},
      {{"fanout", "--protocol", "irc", "--transport", "websocket"},
       "WebSocket carries the koru protocol and the relays' only"},
      {{"connect", "--protocol", "none", "--transport", "websocket"},
       "WebSocket carries the koru protocol and the relays' only"},
      {{"fanout", "--protocol", "relay"}, "the relays are reached over WebSocket only"},
      {{"fanout", "--protocol", "socketio", "--transport", "tls"}, "the relays are reached over WebSocket only"},
      {{"fanout", "--protocol", "none", "--transport", "tls"}, "with no protocol there is only connect"},
      {{"storm", "--bystanders", "thread"}, "bad value 'thread' for --bystanders"},
  };
  for (const auto& c : cases) {
    auto p = ParseOptions(c.args);
    EXPECT_FALSE(p.Value);
    EXPECT_EQ(p.Error, c.error);
  }
}

// Any dotted quad starting with 127 counts as loopback. IPv6 ::1 and an address of only three
// parts do not.
TEST(Options, LoopbackAddresses) {
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackAddress("127.255.3.4"));
  EXPECT_FALSE(IsLoopbackAddress("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackAddress("::1"));
  EXPECT_FALSE(IsLoopbackAddress("127.0.0"));
}

// A field added without a label ("scenario") appears only in the line, not in the table.
TEST(Report, LineAndTable) {
  Report r;
  r.Add("scenario", "fanout");
  // 1234567.891 rounded to 0 decimals is 1234568, and 12.345 rounded to 1 decimal is 12.3. The
  // blank in "Connection refused" becomes an underscore so each value stays one token.
  r.Add("deliveries_per_s", 1234567.891, 0, "deliveries per second");
  r.Add("p99_us", 12.345, 1, "latency p99 (us)");
  r.Add("first_error", "Connection refused", "first failure");
  EXPECT_EQ(r.Line(),
            "RESULT scenario=fanout deliveries_per_s=1234568 p99_us=12.3 first_error=Connection_refused");
  // Labels are padded to the widest one, "deliveries per second" at 21 characters, followed by two
  // spaces.
  EXPECT_EQ(r.Table(),
            "  deliveries per second  1234568\n"
            "  latency p99 (us)       12.3\n"
            "  first failure          Connection_refused\n");
  // ParseResultLine gives back the pairs in the order they were added.
  auto pairs = ParseResultLine(r.Line());
  ASSERT_TRUE(pairs);
  EXPECT_THAT(*pairs, ElementsAre(Pair("scenario", "fanout"), Pair("deliveries_per_s", "1234568"),
                                  Pair("p99_us", "12.3"), Pair("first_error", "Connection_refused")));
}

TEST(Report, ParseRefusesOtherLines) {
  // A line must start with exactly "RESULT", and each pair needs a non-empty key and '='. A double
  // space between tokens is refused.
  for (const char* line : {"fanout", "RESULTS a=b", "RESULT a", "RESULT =b", "RESULT  a=b"})
    EXPECT_FALSE(ParseResultLine(line)) << line;
  // "RESULT" alone is valid and holds no pairs.
  EXPECT_THAT(*ParseResultLine("RESULT"), ElementsAre());
}

TEST(Nickname, FitsNineCharactersAndIsUnique) {
  EXPECT_EQ(Nickname('k', 0, 0), "k0000");
  EXPECT_EQ(Nickname('i', 46655, 35), "izzzz");
  EXPECT_EQ(Nickname('k', 1, 5000000 + 99999), "k00131b6n");
  // Even the largest arguments tested give a name of at most nine characters.
  EXPECT_LE(Nickname('k', 46655, 5000000 + 99999).size(), 9u);
  // Different argument pairs must give different names, including pairs (1, 36) and (13, 0).
  EXPECT_NE(Nickname('k', 1, 36), Nickname('k', 13, 0));
}

// clang-format on
}  // namespace
}  // namespace korubench
