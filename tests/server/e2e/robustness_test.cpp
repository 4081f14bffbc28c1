// Hostile and broken clients over real TCP: members who stop reading, flood or
// reset; thousands of messages in one write; connections opened and dropped in
// a tight loop; every code with missing, empty, overlong and binary fields;
// and rights abuse across the permission table. The server answers as the
// protocol says and keeps serving everyone else.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "server_process.h"
#include "user_record.h"
#include "wire.h"

namespace koru::test {
namespace {

constexpr std::string_view kAbc = "-937220471";  // digest of the password "abc"

std::string RecordBytes(const UserRecord& r) {
  return std::string(reinterpret_cast<const char*>(r.bytes().data()), kUserRecordSize);
}

std::string Operator(std::string_view nickname) {
  UserRecord r;
  r.SetNickname(nickname);
  r.SetPasswordDigest(-937220471);
  r.SetEnabled(true);
  r.SetChatOP(true);
  r.SetRegisteredSince(45000.5);
  return RecordBytes(r);
}

int OpenDescriptors(pid_t pid) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++count;
  return count;
}

// Sends a request, then a whois about the sender as a fence: everything the
// client receives before the fence's answer is what the request caused.
std::vector<Message> Answers(TestClient& client, std::string_view self, uint8_t code, uint8_t sub,
                             std::string_view text) {
  client.Send(code, sub, text);
  client.Send(MsgWhois, 0, self);
  std::vector<Message> got;
  // Before a login the fence's answer is result 14, which a whois request
  // being tested gets too: then the second one is the fence.
  int fences = self.empty() && code == MsgWhois ? 2 : 1;
  while (auto m = client.Receive(10s)) {
    if (m->code == MsgWhois && !self.empty() && m->text.starts_with(std::string(self) + kFieldSeparator))
      return got;
    if (m->code == MsgWhois && self.empty() && *m == Message{MsgWhois, 0, ResNotLoggedIn, ""} &&
        --fences == 0)
      return got;
    if (m->code != MsgWhois || !self.empty()) got.push_back(*m);
  }
  ADD_FAILURE() << "no answer to the fence after code " << int(code) << " sub " << int(sub);
  return got;
}

// ---------------------------------------------------------------------------
// Members who stop reading, flood or reset are dropped; the room and the user
// list forget them, and the others are served throughout.

// What a member who behaves sees of the room while another misbehaves.
struct Listener {
  TestClient& client;
  int texts = 0;
  bool sawLeft = false, sawUnlisted = false;

  void Take(const Message& m) {
    if (m.code == MsgRoomEvent && m.sub == EvtRoomText && m.text.find("\x01talker\x01") != std::string::npos)
      ++texts;
    if (m ==
        Message{MsgRoomEvent, EvtLeft, 0, std::string(1, '\0') + Fields({"Busy", "hostile", "000000", ""})})
      sawLeft = true;
    if (m == Message{MsgUserList, SubUnlisted, 0, "hostile"}) sawUnlisted = true;
  }
  void Pump(std::chrono::milliseconds wait) {
    while (auto m = client.Receive(wait)) Take(*m);
  }
};

struct Misbehaviour {
  const char* what;
  // Returns the number of room texts the talker sent meanwhile.
  std::function<int(TestClient& hostile, TestClient& talker, Listener& listener)> act;
};

TEST(HostileClients, AMemberDroppedForMisbehavingLeavesItsRoomAndTheOthersGetEverything) {
  const Misbehaviour cases[] = {
      {"sends without ever reading while the room is busy",
       [](TestClient& hostile, TestClient& talker, Listener& listener) {
         const std::string frame =
             std::string("\x03\x00", 2) + "Busy\x01" + std::string(900, 'h') + kMessageEnd;
         int sent = 0;
         for (int burst = 0; burst < 400 && !listener.sawLeft; ++burst) {
           for (int i = 0; i < 20; ++i) {
             ::send(hostile.fd(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
             talker.Send(MsgRoomText, 0, "Busy\x01" + std::string(900, 't'));
             ++sent;
           }
           // The others read what comes, so only the hostile one falls behind.
           while (talker.Receive(0ms)) {
           }
           listener.Pump(burst % 10 == 9 ? 50ms : 0ms);
         }
         return sent;
       }},
      {"sends megabytes without an end byte",
       [](TestClient& hostile, TestClient&, Listener&) {
         const std::string chunk(64 * 1024, 'f');
         for (int i = 0; i < 32; ++i)
           if (::send(hostile.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
         return 0;
       }},
      {"resets its connection in the middle of a message",
       [](TestClient& hostile, TestClient&, Listener&) {
         hostile.SendRaw(std::string("\x03\x00", 2) + "Busy\x01half a mess");
         const linger abort{1, 0};
         setsockopt(hostile.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
         hostile.Close();
         return 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess server;
    server.WriteIni();
    ASSERT_TRUE(server.Start()) << server.output();
    TestClient talker(server.port()), watcher(server.port()), hostile;
    ASSERT_TRUE(hostile.Connect(server.port(), "127.0.0.1", 4096));
    ASSERT_TRUE(talker.Login("talker"));
    ASSERT_TRUE(watcher.Login("listener"));
    ASSERT_TRUE(hostile.Login("hostile"));
    for (TestClient* member : {&talker, &watcher, &hostile}) {
      member->Send(MsgJoinRoom, 0, "Busy");
      ASSERT_TRUE(member->WaitFor(MsgJoinRoom));
    }
    watcher.Send(MsgWhois, 0, "listener");  // what came before this is settled
    ASSERT_TRUE(watcher.WaitFor(MsgWhois));

    Listener listener{watcher};
    const int sent = c.act(hostile, talker, listener);
    for (int i = 0; i < 100 && !(listener.sawLeft && listener.sawUnlisted); ++i) listener.Pump(100ms);

    // The listener saw every text of the talker, and the hostile one leave the
    // room and the user list; the hostile connection is closed.
    EXPECT_TRUE(listener.sawLeft);
    EXPECT_TRUE(listener.sawUnlisted);
    if (hostile.fd() >= 0) {
      EXPECT_TRUE(hostile.ClosedByServer());
    }
    talker.Send(MsgRoomText, 0, "Busy\x01the last one");
    bool sawLast = false;
    while (!sawLast) {
      const auto m = watcher.Receive(10s);
      if (!m) break;
      listener.Take(*m);
      sawLast = m->code == MsgRoomEvent && m->text.ends_with("the last one");
    }
    EXPECT_TRUE(sawLast);
    EXPECT_EQ(listener.texts, sent + 1);

    // The room has the two others left, and the nickname is free again.
    watcher.Send(MsgRoomInfo, 0, "Busy");
    EXPECT_EQ(watcher.WaitFor(MsgRoomInfo),
              (Message{MsgRoomInfo, '0', 0, Fields({"Busy", "", "FFFFFF", "2", "0", "0", "0", "0"})}));
    TestClient again(server.port());
    EXPECT_TRUE(again.Login("hostile"));
    EXPECT_EQ(server.Stop(SIGTERM), 0);
  }
}

// ---------------------------------------------------------------------------

TEST(HostileClients, ThousandsOfMessagesInOneWriteAreHandledInOrder) {
  ServerProcess server;
  server.WriteIni();
  ASSERT_TRUE(server.Start()) << server.output();
  TestClient sender(server.port()), addressee(server.port());
  ASSERT_TRUE(sender.Login("sender"));
  ASSERT_TRUE(addressee.Login("addressee"));
  sender.WaitFor(MsgUserList, SubListed);

  // 5000 private messages, with empty and one-byte messages between them,
  // which change nothing: one write of some 80 KB.
  constexpr int kCount = 5000;
  std::string burst;
  for (int i = 0; i < kCount; ++i) {
    burst += std::string("\x18\x00", 2) + "addressee\x01" + "n" + std::to_string(i) + kMessageEnd;
    if (i % 7 == 0) burst += kMessageEnd;
    if (i % 11 == 0) burst += std::string("\x08") + kMessageEnd;
  }
  sender.SendRaw(burst);

  int echoes = 0, notices = 0;
  while (echoes < kCount || notices < kCount) {
    bool any = false;
    if (echoes < kCount) {
      if (const auto m = sender.Receive(echoes == 0 ? 10s : 2s)) {
        any = true;
        ASSERT_EQ(*m,
                  (Message{MsgPrivate, 0, 0, Fields({"addressee", "000000", "n" + std::to_string(echoes)})}));
        ++echoes;
      }
    }
    if (notices < kCount) {
      if (const auto m = addressee.Receive(2s)) {
        any = true;
        ASSERT_EQ(*m, (Message{MsgPersonal, PersonalPrivate, 0,
                               std::string(1, '\0') +
                                   Fields({"sender", "000000", "n" + std::to_string(notices)})}));
        ++notices;
      }
    }
    if (!any) break;
  }
  EXPECT_EQ(echoes, kCount);
  EXPECT_EQ(notices, kCount);
  EXPECT_TRUE(sender.Quiet());  // the short messages had no answer
}

TEST(HostileClients, ConnectionsOpenedAndDroppedInATightLoopLeaveNothingBehind) {
  ServerProcess server;
  server.WriteIni();
  ASSERT_TRUE(server.Start()) << server.output();
  TestClient watcher(server.port());
  ASSERT_TRUE(watcher.Login("watcher"));
  watcher.Send(MsgJoinRoom, 0, "Lobby");
  ASSERT_TRUE(watcher.WaitFor(MsgJoinRoom));
  usleep(200000);
  const int descriptors = OpenDescriptors(server.pid());

  // 1200 connections, each gone a different way: at once, after the greeting,
  // with a reset in the middle of a message, after logging in and entering
  // the room.
  const linger abort{1, 0};
  for (int i = 0; i < 1200; ++i) {
    TestClient c;
    ASSERT_TRUE(c.Connect(server.port()));
    switch (i % 4) {
      case 0:
        break;
      case 1:
        c.Next();
        break;
      case 2:
        c.SendRaw(std::string("\x1a\x00half", 6));
        setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        break;
      case 3:
        c.SendRaw(std::string("\x1a\x00") + "drop" + std::to_string(i) + "\x01" + kMessageEnd +
                  std::string("\x00\x00Lobby", 7) + kMessageEnd);
        if (i % 8 == 3) setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        break;
    }
  }

  // Everyone who came and went has been cleaned up: the user list and the
  // room hold the watcher alone, and the descriptors are back.
  std::string users;
  for (int i = 0; i < 100; ++i) {
    watcher.Send(MsgHello, 0);
    users = watcher.WaitFor(MsgServerInfo, InfoUsers).value_or(Message{}).text;
    if (users == Fields({"watcher", "000000", "0"}) + kItemEnd &&
        OpenDescriptors(server.pid()) <= descriptors)
      break;
    usleep(100000);
  }
  EXPECT_EQ(users, Fields({"watcher", "000000", "0"}) + kItemEnd);
  EXPECT_EQ(OpenDescriptors(server.pid()), descriptors);
  watcher.Send(MsgRoomInfo, 0, "Lobby");
  EXPECT_EQ(watcher.WaitFor(MsgRoomInfo)->text, Fields({"Lobby", "", "FFFFFF", "1", "0", "0", "0", "0"}));
  const std::string log = server.LogText();
  // The last line about a connection counts the watcher alone (the line ends
  // with the connection's id and door).
  EXPECT_NE(log.rfind("- User connections: 1 [#"), std::string::npos);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// ---------------------------------------------------------------------------
// Every code with missing, empty, overlong and binary fields.

std::string Binary() {
  std::string bytes;
  for (int b = 0; b < 256; ++b)
    if (b != kMessageEnd) bytes += static_cast<char>(b);
  return bytes;
}

struct Variant {
  const char* what;
  std::string text;
};

std::vector<Variant> BrokenTexts() {
  const std::string longField(12000, 'L');
  return {
      {"missing", ""},
      {"empty fields", "\x01\x01\x01\x01\x01\x01\x01"},
      {"overlong fields", Fields({longField, longField, longField, longField, longField})},
      {"binary fields", Binary() + "\x01" + Binary() + "\x01" + Binary()},
  };
}

std::vector<uint8_t> AllCodes() {
  std::vector<uint8_t> codes;
  for (int code = 0; code <= 30; ++code) codes.push_back(static_cast<uint8_t>(code));
  for (int code : {64, 127, 128, 160, 200, 254, 255}) codes.push_back(static_cast<uint8_t>(code));
  return codes;
}

constexpr uint8_t kSubs[] = {0, 1, 13, 15, 16, 17, 18, 21, 22, 255};

// Before a login, every request that needs one gets result 14 and nothing else,
// and the rest gets exactly its protocol answer.
TEST(HostileClients, EveryCodeWithBrokenFieldsBeforeLoginGetsItsExactAnswer) {
  ServerProcess server;
  // Pacing has tests of its own; here it would only slow 1,500 probes down.
  server.WriteIni("Chatname=Probe\r\n", "[Limits]\r\nPacing=0\r\n");
  ASSERT_TRUE(server.Start()) << server.output();
  TestClient client(server.port());
  ASSERT_EQ(client.Next().code, MsgHello);
  const std::set<uint8_t> needsLogin = {0, 1, 2, 3, 4, 6, 9, 12, 13, 16, 17, 18, 20, 21, 22, 23, 24};
  for (const auto& variant : BrokenTexts()) {
    for (const uint8_t code : AllCodes()) {
      for (const uint8_t sub : kSubs) {
        SCOPED_TRACE(std::string(variant.what) + ", code " + std::to_string(code) + ", sub " +
                     std::to_string(sub));
        std::vector<Message> expected;
        if (code == MsgWhois) {
          // its answer is taken with the fence
        } else if (needsLogin.contains(code)) {
          expected = {{code, 0, ResNotLoggedIn, ""}};
        } else if (code == MsgAccount) {
          if (sub == SubRegister) expected = {{MsgAccount, SubRegister, ResBadNickname, ""}};
          if (sub >= SubReadProfile && sub <= SubDeleteAccount)
            expected = {{MsgAccount, 0, ResNotLoggedIn, ""}};
        } else if (code == MsgLogin) {
          expected = {{MsgLogin, 0, ResBadNickname, ""}};
        }
        const auto got = Answers(client, "", code, sub, variant.text);
        if (code == MsgHello) {
          ASSERT_EQ(got.size(), 3u);
          EXPECT_EQ(got[0], (Message{MsgServerInfo, InfoWelcome, 0, "Probe\x01"}));
          EXPECT_EQ(got[2], (Message{MsgServerInfo, InfoUsers, 0, ""}));
        } else {
          EXPECT_EQ(got, expected);
        }
      }
    }
  }
  // None of it registered anything.
  EXPECT_EQ(server.ReadFile("KORU3SRV.UDB"), "");
}

// Logged in and owning a room, a user sends the same; every answer carries a
// code and result of the protocol's tables, the server keeps the user, and a
// member watching the room sees only events of that room.
TEST(HostileClients, EveryCodeWithBrokenFieldsAfterLoginKeepsTheServerServing) {
  ServerProcess server;
  server.WriteIni("", "[Limits]\r\nPacing=0\r\n");
  ASSERT_TRUE(server.Start()) << server.output();
  TestClient prober(server.port()), watcher(server.port());
  ASSERT_TRUE(prober.Login("prober"));
  ASSERT_TRUE(watcher.Login("watcher"));
  for (TestClient* c : {&prober, &watcher}) {
    c->Send(MsgJoinRoom, 0, "Lab");
    ASSERT_TRUE(c->WaitFor(MsgJoinRoom));
  }
  const std::set<uint8_t> serverCodes = {MsgPersonal, MsgServerInfo, MsgUserList, MsgRoomEvent, MsgRoomList};
  const std::set<uint8_t> results = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 17, 18, 19, 20};
  int requests = 0;
  for (const auto& variant : BrokenTexts()) {
    for (const uint8_t code : AllCodes()) {
      if (code == MsgLeaveRoom || code == MsgKickUser) continue;  // their answers are the rights table's
      for (const uint8_t sub : kSubs) {
        SCOPED_TRACE(std::string(variant.what) + ", code " + std::to_string(code) + ", sub " +
                     std::to_string(sub));
        for (const auto& m : Answers(prober, "prober", code, sub, variant.text)) {
          EXPECT_TRUE(m.code == code || serverCodes.contains(m.code)) << m;
          EXPECT_TRUE(results.contains(m.result)) << m;
        }
        ++requests;
      }
    }
  }
  EXPECT_GT(requests, 1000);
  // The watcher is still served and still in the room with the prober.
  watcher.Send(MsgRoomInfo, 0, "Lab");
  const auto info = watcher.WaitFor(MsgRoomInfo, std::nullopt, 20s);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->text.starts_with(Fields({"Lab", ""}))) << *info;
  prober.Send(MsgRoomText, 0,
              "Lab\x01"
              "done");
  const auto text = watcher.WaitFor(MsgRoomEvent, EvtRoomText, 20s);
  ASSERT_TRUE(text);
  EXPECT_TRUE(
      text->text.ends_with("\x01"
                           "done"));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// ---------------------------------------------------------------------------
// Rights abuse: every permission rule tried by someone it refuses. The refusal
// is exactly the protocol's, and nobody else hears of the attempt.

struct Abuse {
  const char* who;  // the sender's nickname
  uint8_t code, sub;
  std::string text;
  std::vector<Message> answer;
};

TEST(HostileClients, NobodyDoesWhatThePermissionTableForbids) {
  ServerProcess server;
  server.WriteIni();
  server.WriteFile("koru3srv.udb", Operator("Sysop"));
  ASSERT_TRUE(server.Start()) << server.output();
  // The owner, an operator, a plain member and a server operator in one room;
  // a guest outside it.
  TestClient owner(server.port()), op(server.port()), member(server.port()), sysop(server.port()),
      guest(server.port());
  ASSERT_TRUE(owner.Login("owner"));
  ASSERT_TRUE(op.Login("op"));
  ASSERT_TRUE(member.Login("member"));
  ASSERT_TRUE(sysop.Login("Sysop", kAbc));
  ASSERT_TRUE(guest.Login("guest"));
  for (TestClient* c : {&owner, &op, &member, &sysop}) {
    c->Send(MsgJoinRoom, 0, "Den");
    ASSERT_TRUE(c->WaitFor(MsgJoinRoom));
  }
  owner.Send(MsgRoomRights, '1', "Den\x01op");
  ASSERT_TRUE(op.WaitFor(MsgRoomEvent, EvtRights));
  std::map<std::string, TestClient*> clients = {
      {"owner", &owner}, {"op", &op}, {"member", &member}, {"Sysop", &sysop}, {"guest", &guest}};
  for (auto& [name, c] : clients) {
    c->Send(MsgWhois, 0, name);
    ASSERT_TRUE(c->WaitFor(MsgWhois));
  }

  const auto refused = [](uint8_t code, uint8_t sub = 0) {
    return Message{code, sub, ResNotPermitted, "Den"};
  };
  const Abuse cases[] = {
      // A plain member tries every moderator request.
      {"member", MsgInvite, 0, "Den\x01guest", {refused(MsgInvite)}},
      {"member",
       MsgRoomText,
       SubOperatorText,
       "Den\x01"
       "as operator",
       {refused(MsgRoomText, SubOperatorText)}},
      {"member",
       MsgRoomSettings,
       0xF8,
       Fields({"Den", "mine", "FF0000", "1", "1", "1"}),
       {refused(MsgRoomSettings)}},
      {"member", MsgRoomRights, '0', "Den\x01op", {refused(MsgRoomRights)}},
      {"member", MsgRoomRights, '1', "Den\x01member", {refused(MsgRoomRights)}},
      {"member", MsgRoomRights, '2', "Den\x01member", {refused(MsgRoomRights)}},
      {"member", MsgKick, 0, "Den\x01op", {refused(MsgKick)}},
      {"member", MsgMute, SubSet, "Den\x01op", {refused(MsgMute)}},
      {"member", MsgMute, SubToggle, "Den\x01member", {refused(MsgMute)}},
      {"member", MsgBan, SubSet, "Den\x01guest", {refused(MsgBan)}},
      {"member",
       MsgKickUser,
       0,
       "owner\x01"
       "60",
       {{MsgKickUser, 0, ResNotPermitted, ""}}},
      // A room operator tries what only the owner may.
      {"op", MsgRoomRights, '0', "Den\x01owner", {refused(MsgRoomRights)}},
      {"op", MsgRoomRights, '2', "Den\x01op", {refused(MsgRoomRights)}},
      {"op", MsgKick, 0, "Den\x01owner", {refused(MsgKick)}},
      {"op", MsgMute, SubSet, "Den\x01owner", {refused(MsgMute)}},
      {"op", MsgMute, SubSet, "Den\x01op", {refused(MsgMute)}},
      {"op", MsgRoomRights, '0', "Den\x01Sysop", {refused(MsgRoomRights)}},
      // A server operator who is no owner can't hand the room over; nobody
      // revokes a server operator.
      {"Sysop", MsgRoomRights, '2', "Den\x01Sysop", {refused(MsgRoomRights)}},
      {"owner", MsgRoomRights, '0', "Den\x01Sysop", {refused(MsgRoomRights)}},
      {"owner", MsgKickUser, 0, "Sysop", {{MsgKickUser, 0, ResNotPermitted, ""}}},
      // A guest outside the room: operator requests, rooms it is not in, and
      // the profile of an account it does not have.
      {"guest", MsgKickUser, 0, "owner", {{MsgKickUser, 0, ResNotPermitted, ""}}},
      {"guest", MsgRoomText, 0, "Den\x01in from outside", {}},
      {"guest", MsgRoomSettings, 0x08, Fields({"Den", "taken", "", "", "", ""}), {}},
      {"guest", MsgKick, 0, "Den\x01member", {}},
      {"guest", MsgAccount, SubReadProfile, "0", {}},
      {"guest", MsgAccount, SubChangeProfile, Fields({"0", "1", "a", "b", "c", "0"}), {}},
      {"guest", MsgAccount, SubDeleteAccount, "0", {}},
      {"guest",
       MsgLogin,
       0,
       "Sysop\x01"
       "0",
       {{MsgLogin, 0, ResNicknameInUse, ""}}},
      {"guest",
       MsgAccount,
       SubRegister,
       Fields({"Sysop", "1", "", "", "", ""}),
       {{MsgAccount, SubRegister, ResAlreadyRegistered, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.who) + " code " + std::to_string(c.code) + " sub " + std::to_string(c.sub));
    EXPECT_EQ(Answers(*clients[c.who], c.who, c.code, c.sub, c.text), c.answer);
    for (auto& [name, other] : clients) {
      if (name != c.who) {
        EXPECT_TRUE(other->Quiet(20ms)) << name << " heard of it";
      }
    }
  }

  // The rights are as they were: the member has none, the room keeps its
  // settings, the operator and the server operator theirs.
  member.Send(MsgRoomInfo, 0, "Den");
  EXPECT_EQ(member.WaitFor(MsgRoomInfo),
            (Message{MsgRoomInfo, '0', 0, Fields({"Den", "", "FFFFFF", "4", "0", "0", "0", "0"})}));
  op.Send(MsgRoomInfo, 0, "Den");
  EXPECT_EQ(op.WaitFor(MsgRoomInfo)->sub, '1');

  // A deleted account's old connection loses the account's rights at once.
  sysop.Send(MsgAccount, SubDeleteAccount, kAbc);
  EXPECT_EQ(sysop.WaitFor(MsgAccount), (Message{MsgAccount, SubDeleteAccount, ResOk, ""}));
  for (const auto& [code, sub, text, answer] :
       std::vector<std::tuple<uint8_t, uint8_t, std::string, std::vector<Message>>>{
           {MsgKickUser, 0, "member", {{MsgKickUser, 0, ResNotPermitted, ""}}},
           {MsgRoomRights, '1', "Den\x01member", {refused(MsgRoomRights)}},
           {MsgKick, 0, "Den\x01member", {refused(MsgKick)}},
           {MsgRoomSettings, 0x08, Fields({"Den", "mine", "", "", "", ""}), {refused(MsgRoomSettings)}},
           {MsgAccount, SubReadProfile, std::string(kAbc), {}},
       }) {
    SCOPED_TRACE("deleted account, code " + std::to_string(code));
    EXPECT_EQ(Answers(sysop, "Sysop", code, sub, text), answer);
  }
  member.Send(MsgWhois, 0, "member");
  EXPECT_TRUE(member.WaitFor(MsgWhois));  // still connected
  // The name is free for a new registration, which gets no operator rights.
  guest.Send(MsgAccount, SubRegister, Fields({"Sysop2", "5", "", "", "", ""}));
  EXPECT_EQ(guest.WaitFor(MsgAccount), (Message{MsgAccount, SubRegister, ResOk, ""}));
  const std::string file = server.ReadFile("koru3srv.udb");
  ASSERT_EQ(file.size(), kUserRecordSize);  // the freed slot was reused
  EXPECT_EQ(file[0], 6);
  EXPECT_EQ(file[kUserRecordSize - 1], 0);  // no ChatOP
}

}  // namespace
}  // namespace koru::test
