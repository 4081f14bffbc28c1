// The WebSocket framing of the plain web door: the server's frame headers and
// the reader of a client's frames, fed whole, byte by byte and broken.
#include "websocket_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace koru {
namespace {

using namespace std::string_literals;

// A client's frame: first byte (FIN, RSV, opcode) as given, the payload masked
// with a key that changes every byte.
std::string ClientFrame(uint8_t first, const std::string& payload, bool masked = true) {
  std::string f(1, static_cast<char>(first));
  const uint8_t maskBit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f += static_cast<char>(maskBit | payload.size());
  } else if (payload.size() <= 0xFFFF) {
    f += static_cast<char>(maskBit | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  } else {
    f += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      f += static_cast<char>((uint64_t{payload.size()} >> shift) & 0xFF);
  }
  const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
  if (masked) f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

struct Collector {
  std::string data;
  std::vector<std::pair<WsOpcode, std::string>> controls;
  bool OnData(const char* p, std::size_t n) {
    data.append(p, n);
    return true;
  }
  bool OnControl(WsOpcode kind, std::string_view payload) {
    controls.emplace_back(kind, std::string(payload));
    return true;
  }
};

constexpr WsReadLimits kLimits{1000, 8, 2};

// Feeds the bytes in pieces of the given size; the first fault.
WsClose FeedInPieces(WsFrameReader& reader, std::string bytes, std::size_t piece, Collector& out) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const WsClose code = reader.Feed(bytes.data() + at, std::min(piece, bytes.size() - at), out);
    if (code != WsClose::Normal) return code;
  }
  return WsClose::Normal;
}

TEST(WsHeader, TakesTheShortestLengthForm) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "\x82\x00"s},
      {125, "\x82\x7d"s},
      {126, "\x82\x7e\x00\x7e"s},
      {65535, "\x82\x7e\xff\xff"s},
      {65536, "\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00"s},
  };
  for (const auto& [size, expected] : cases) {
    char header[kMaxWsHeader];
    const std::size_t n = WriteWsHeader(WsOpcode::Binary, size, header);
    EXPECT_EQ(std::string(header, n), expected) << size;
  }
  EXPECT_EQ(WsCloseFrame(WsClose::TooBig), "\x88\x02\x03\xf1"s);
  EXPECT_EQ(WsControlFrame(WsOpcode::Pong, "ab"),
            "\x8a\x02"
            "ab"s);
}

// A message in three frames with a ping between them, and a second message:
// the same whatever the pieces the bytes come in.
TEST(WsFrameReader, UnmasksMessagesAndControlFramesInAnyPieces) {
  const std::string big(300, 'z');  // a 16-bit length
  const std::string stream = ClientFrame(0x02, "hel") + ClientFrame(0x89, "p1") + ClientFrame(0x00, "lo ") +
                             ClientFrame(0x80, "") + ClientFrame(0x82, big) + ClientFrame(0x88, "\x03\xe8"s);
  for (std::size_t piece : {1u, 2u, 5u, 13u, 4096u}) {
    WsFrameReader reader(kLimits);
    Collector out;
    EXPECT_EQ(FeedInPieces(reader, stream, piece, out), WsClose::Normal) << piece;
    EXPECT_EQ(out.data, "hello " + big) << piece;
    ASSERT_EQ(out.controls.size(), 2u) << piece;
    EXPECT_EQ(out.controls[0], std::make_pair(WsOpcode::Ping, "p1"s));
    EXPECT_EQ(out.controls[1], std::make_pair(WsOpcode::Close, "\x03\xe8"s));
    EXPECT_TRUE(reader.AtMessageBoundary());
  }
}

TEST(WsFrameReader, EveryBrokenRuleHasItsCloseCode) {
  std::string nonMinimal = "\x82\xfe\x00\x05"s + "\x00\x00\x00\x00"s + "abcde";
  std::string manyFrames = ClientFrame(0x02, "a");
  for (int i = 0; i < 8; ++i) manyFrames += ClientFrame(0x00, "a");
  const std::vector<std::pair<std::string, WsClose>> cases = {
      {ClientFrame(0x82, "abc", false), WsClose::ProtocolError},                  // not masked
      {ClientFrame(0xC2, "abc"), WsClose::ProtocolError},                         // an extension bit
      {ClientFrame(0x83, "abc"), WsClose::ProtocolError},                         // an unknown opcode
      {ClientFrame(0x81, "abc"), WsClose::UnknownData},                           // a text message
      {ClientFrame(0x80, "abc"), WsClose::ProtocolError},                         // a continuation of nothing
      {ClientFrame(0x02, "a") + ClientFrame(0x82, "b"), WsClose::ProtocolError},  // a message inside one
      {ClientFrame(0x09, "p"), WsClose::ProtocolError},                           // a fragmented ping
      {ClientFrame(0x89, std::string(126, 'p')), WsClose::ProtocolError},         // a ping too long
      {ClientFrame(0x82, std::string(1001, 'a')), WsClose::TooBig},               // one frame too big
      {ClientFrame(0x02, std::string(600, 'a')) + ClientFrame(0x80, std::string(401, 'a')), WsClose::TooBig},
      {manyFrames, WsClose::PolicyError},
      {ClientFrame(0x02, "a") + ClientFrame(0x00, "") + ClientFrame(0x00, "") + ClientFrame(0x00, ""),
       WsClose::PolicyError},  // empty frames
      {nonMinimal, WsClose::ProtocolError},
  };
  for (const auto& [bytes, code] : cases) {
    WsFrameReader reader(kLimits);
    Collector out;
    EXPECT_EQ(FeedInPieces(reader, bytes, 4096, out), code) << testing::PrintToString(bytes);
    EXPECT_TRUE(reader.Done());
    // Nothing more is taken after the fault.
    std::string more = ClientFrame(0x82, "late");
    const std::size_t before = out.data.size();
    EXPECT_NE(reader.Feed(more.data(), more.size(), out), WsClose::Normal);
    EXPECT_EQ(out.data.size(), before);
  }
}

// A handler that stops (the connection ends) stops the reader at once.
TEST(WsFrameReader, AHandlerThatStopsGetsNothingMore) {
  struct Stopper : Collector {
    bool OnControl(WsOpcode kind, std::string_view payload) {
      Collector::OnControl(kind, payload);
      return false;
    }
  };
  std::string bytes = ClientFrame(0x82, "one") + ClientFrame(0x88, "") + ClientFrame(0x82, "two");
  WsFrameReader reader(kLimits);
  Stopper out;
  EXPECT_EQ(reader.Feed(bytes.data(), bytes.size(), out), WsClose::Normal);
  EXPECT_EQ(out.data, "one");
  EXPECT_EQ(out.controls.size(), 1u);
  EXPECT_TRUE(reader.Done());
  std::string more = ClientFrame(0x82, "late");
  reader.Feed(more.data(), more.size(), out);
  EXPECT_EQ(out.data, "one");
}

}  // namespace
}  // namespace koru
