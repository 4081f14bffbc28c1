// The client side of the wire format: framing, field splitting and the layouts
// of server messages.
#include "chat_protocol.h"

#include <gtest/gtest.h>

#include "password_digest.h"

namespace koru::chat {
namespace {

// The tables of wire bytes below are laid out by hand.
// clang-format off
using namespace std::string_literals;

// A request is the code byte, the sub byte, the text and the terminator, with no result byte,
// unlike the three-byte header of server messages.
TEST(EncodeRequest, IsCodeSubTextAndTerminator) {
  EXPECT_EQ(EncodeRequest(MsgLogin, 0, "bob\x01"), "\x1a\x00" "bob\x01\x1f"s);
  EXPECT_EQ(EncodeRequest(MsgRoomText, 13, "Lobby\x01hi"), "\x03\x0dLobby\x01hi\x1f"s);
  EXPECT_EQ(EncodeRequest(MsgHello, 0, ""), "\x08\x00\x1f"s);
}

TEST(DecodeServerMessage, SplitsHeaderFromText) {
  auto m = DecodeServerMessage("\x08\x00\x00" "3.263"s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code, MsgHello);
  EXPECT_EQ(m->Sub, 0);
  EXPECT_EQ(m->Result, 0);
  EXPECT_EQ(m->Text, "3.263");
  auto refused = DecodeServerMessage("\x1a\x00\x05"s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Result, ResNicknameInUse);
  EXPECT_EQ(refused->Text, "");
  // Fewer than three bytes is no message, while exactly three gives an empty text.
  EXPECT_FALSE(DecodeServerMessage("\x1a\x00"s));
  EXPECT_FALSE(DecodeServerMessage(""));
}

// pending is the count of bytes kept after the last terminator, waiting for the next chunk.
TEST(FrameSplitter, CutsAtTerminatorAcrossChunks) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> messages;
    std::size_t pending;
  };
  const std::vector<Case> cases = {
      {{"ab\x1f" "cd\x1f"s}, {"ab", "cd"}, 0},
      {{"a", "b", "\x1f" "c"s}, {"ab"}, 1},
      {{"\x1f\x1f"s}, {"", ""}, 0},
      {{"x\x00y\x1f"s}, {"x\x00y"s}, 0},
      {{"half"}, {}, 4},
  };
  for (const auto& c : cases) {
    FrameSplitter s;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      // Append fails only past the splitter's bound, so a failure here means these small chunks
      // were refused.
      ASSERT_TRUE(s.Append(chunk));
      while (auto m = s.Next()) got.push_back(*m);
    }
    EXPECT_EQ(got, c.messages);
    EXPECT_EQ(s.PendingBytes(), c.pending);
  }
}

// The bound is eight bytes: eight unfinished bytes are taken, the ninth is refused and Overflowed
// reports it.
TEST(FrameSplitter, RefusesAnUnfinishedMessageBeyondItsBound) {
  FrameSplitter s(8);
  EXPECT_TRUE(s.Append("12345678"));
  EXPECT_FALSE(s.Append("9"));
  EXPECT_TRUE(s.Overflowed());
  FrameSplitter t(8);
  // Complete messages don't count against the bound, only the unfinished tail.
  EXPECT_TRUE(t.Append(std::string(100, 'a') + "\x1f" + "1234567"));
  // The message comes out without its terminator, and the seven trailing bytes stay within the
  // bound.
  EXPECT_EQ(t.Next()->size(), 100u);
}

// Missing fields are padded with empty ones up to min, the last field allowed by max keeps the
// rest with its separators, and max 0 sets no upper limit.
TEST(SplitFields, FollowsTheServersRules) {
  struct Case {
    std::string text;
    std::size_t min, max;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {"a\x01" "b\x01" "c", 2, 2, {"a", "b\x01" "c"}},
      {"a\x01", 2, 2, {"a", ""}},
      {"", 2, 2, {"", ""}},
      {"\x01\x01x", 3, 3, {"", "", "x"}},
      {"a\x01" "b", 1, 0, {"a", "b"}},
      {"n\x01" "c\x01" "0", 0, 3, {"n", "c", "0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitFields(c.text, c.min, c.max), c.fields) << c.text;
}

// A last item without its "\x02" is still taken; empty text gives no items.
TEST(SplitItems, TakesEveryItemEndedByTwo) {
  EXPECT_EQ(SplitItems("a\x02" "b\x02"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitItems(""), std::vector<std::string>{});
  EXPECT_EQ(SplitItems("a\x02" "b"), (std::vector<std::string>{"a", "b"}));
}

TEST(DecodeRoomEvent, ReadsEventSubRoomActorColourText) {
  ServerMessage m{MsgRoomEvent, EvtRoomText, 0, "\x0dLobby\x01" "ann\x01" "00FF00\x01hello\x01there"s};
  auto e = DecodeRoomEvent(m);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Event, EvtRoomText);
  EXPECT_EQ(e->EventSub, 13);
  EXPECT_EQ(e->Room, "Lobby");
  EXPECT_EQ(e->Actor, "ann");
  EXPECT_EQ(e->ActorColour, "00FF00");
  // The text keeps its inner "\x01" rather than being split further.
  EXPECT_EQ(e->Text, "hello\x01there");  // the text is whole
  // No actor: the three separators stay, the fields are empty.
  auto knock = DecodeRoomEvent({MsgRoomEvent, EvtKnock, 0, "\x00R\x01\x01\x01zed"s});
  ASSERT_TRUE(knock);
  EXPECT_EQ(knock->Actor, "");
  EXPECT_EQ(knock->Text, "zed");
  // Empty text and a message with another code are both refused.
  EXPECT_FALSE(DecodeRoomEvent({MsgRoomEvent, 1, 0, ""}));
  EXPECT_FALSE(DecodeRoomEvent({MsgPersonal, 1, 0, "x"}));
}

TEST(DecodePersonalNotice, NeedsTheLeadingZeroByte) {
  auto n = DecodePersonalNotice({MsgPersonal, PersonalAddressNote, 0, "\x00" "ann\x01" "000000\x01" "1.2.3.4\x01hi"s});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Kind, PersonalAddressNote);
  EXPECT_EQ(n->Sender, "ann");
  EXPECT_EQ(n->Text, "1.2.3.4\x01hi");
  // Without the leading zero byte, the text is refused.
  EXPECT_FALSE(DecodePersonalNotice({MsgPersonal, 0, 0, "ann\x01" "c\x01t"}));
}

TEST(DecodeRoomDescription, ReadsEightFields) {
  auto d = DecodeRoomDescription("Lobby\x01" "Topic\x01" "FFFFFF\x01" "3\x01" "10\x01" "1\x01" "0\x01" "1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Name, "Lobby");
  EXPECT_EQ(d->Topic, "Topic");
  EXPECT_EQ(d->Members, 3);
  EXPECT_EQ(d->MemberLimit, 10);
  EXPECT_TRUE(d->System);
  EXPECT_FALSE(d->Closed);
  EXPECT_TRUE(d->Hidden);
  // Fewer than eight fields are refused.
  EXPECT_FALSE(DecodeRoomDescription("Lobby\x01" "x\x01" "FFFFFF"));
}

// A nickname is 1 to 20 bytes, with no space, no control byte and no "\xa0" byte; the accented
// Windows-1252 byte and punctuation are allowed.
TEST(NicknameRules, MatchTheServers) {
  struct Case {
    std::string nick;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"ann", true}, {"", false}, {std::string(20, 'x'), true}, {std::string(21, 'x'), false},
      {"a b", false}, {"a\x01" "b", false}, {"caf\xe9", true}, {"no\xa0" "break", false}, {"!", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidNickname(c.nick), c.valid) << c.nick;
}

// The digest is written as signed decimal text, and the empty password gives "0".
TEST(PasswordDigest, KnownValues) {
  struct Case {
    std::string password;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", "0"},
      {"abc", "-937220471"},  // 0xC8232689, top bit set: negative
      {"a", "1303535960"},
      {"password", "-2096791031"},
      {"Secret", "1016442733"},
      {"secret", "993634907"},
      {"caf\xe9", "93714512"},  // Windows-1252 bytes, not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(PasswordDigestText(c.password), c.text) << c.password;
}

// clang-format on
}  // namespace
}  // namespace koru::chat
