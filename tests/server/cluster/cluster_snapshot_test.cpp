// The snapshot of the chat a joining node starts from: the state read back is
// the state written (written again, it gives the same bytes), down to the
// users' rooms in order of entry, rights, mutes, bans and failed logins; and a
// damaged snapshot is refused, leaving nothing half built.
#include "cluster_snapshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "fake_connection.h"
#include "room.h"
#include "wire.h"

namespace koru::cluster {
namespace {

using test::Fields;

constexpr std::string_view kAbc = "-937220471";  // digest of the password "abc"

// One node's engine, driven as the log drives it: users opened by serial and
// their requests applied, with no session (their sends go nowhere).
struct Engine {
  Engine() : state(MakeSettings(), log, clock) {
    UserRecord carol;
    carol.SetNickname("carol");
    carol.SetPasswordDigest(-937220471);
    carol.SetEnabled(true);
    UserRecord freed;  // a free slot between two used ones
    UserRecord dave;
    dave.SetNickname("dave");
    dave.SetEnabled(true);
    state.RegisteredUsers.Adopt({carol, freed, dave});
    CreateSystemRooms(state);
  }
  static Settings MakeSettings() {
    Settings settings;
    settings.SystemRoomValues = {{"Lobby", ""}};
    return settings;
  }
  uint64_t Open(const std::string& member, uint32_t address) {
    const uint64_t serial = ++serials;
    ClusterUser& user = users[serial];
    user.Member = member;
    user.Connection = serial * 10;
    user.Link = std::make_unique<ClusterConnection>(serial, address, std::weak_ptr<TUser>(), applying);
    user.Engine = std::make_unique<TActUser>(state, *user.Link);
    user.Engine->Admit();
    return serial;
  }
  void Send(uint64_t serial, uint8_t code, uint8_t sub, std::string_view text) {
    std::string message{static_cast<char>(code), static_cast<char>(sub)};
    message += text;
    users.at(serial).Engine->HandleMessage(message);
  }
  TActUser& User(uint64_t serial) { return *users.at(serial).Engine; }

  test::RecordingLog log;
  test::FakeClock clock;
  ServerState state;
  ClusterUsers users;
  uint64_t serials = 0;
  bool applying = true;
};

// A chat with something of everything a snapshot carries.
void FillChat(Engine& e) {
  const uint64_t alice = e.Open("a/1.1.1", 0x7F000002);
  const uint64_t bob = e.Open("b/2.1.1", 0x7F000003);
  const uint64_t guest = e.Open("b/2.1.1", 0x7F000004);  // never logs in
  const uint64_t carol = e.Open("a/1.1.1", 0x7F000005);
  e.Send(alice, MsgLogin, 0, Fields({"alice", ""}));
  e.Send(bob, MsgLogin, 0, Fields({"bob", ""}));
  e.Send(carol, MsgLogin, 0, Fields({"carol", kAbc}));
  for (int i = 0; i < 3; ++i) e.Send(guest, MsgLogin, 0, Fields({"dave", "1"}));  // failed logins
  e.Send(alice, MsgJoinRoom, 0, "Den");
  e.Send(bob, MsgJoinRoom, 0, "Lobby");
  e.Send(bob, MsgJoinRoom, 0, "Den");
  e.Send(alice, MsgJoinRoom, 0, "Lobby");  // alice's rooms in order: Den, Lobby
  e.Send(carol, MsgJoinRoom, 0, "Den");
  e.Send(alice, MsgRoomSettings, SettingTopic | SettingMemberLimit,
         Fields({"Den", "plans for the week", "", "12", "", ""}));
  e.Send(alice, MsgRoomRights, RightsRequestOperator, Fields({"Den", "bob"}));
  e.Send(alice, MsgMute, SubSet, Fields({"Den", "carol"}));
  e.Send(carol, MsgLeaveRoom, 0, "Den");                 // the mute waits for carol's return
  e.Send(alice, MsgBan, SubSet, Fields({"Den", " 3"}));  // the guest, by its placeholder name
  e.Send(bob, MsgAway, SubSet, "at lunch");
  e.Send(carol, MsgColour, 0, "00FF00");
  e.Send(bob, MsgInvite, 0, Fields({"Den", "carol"}));
  e.state.TempBans.push_back({e.clock.now + 0.01, 0x7F000009});
  e.users.at(guest).Link->SetEnding();  // disconnected by an entry, its end not logged yet
}

TEST(ClusterSnapshot, TheStateReadBackIsTheStateWritten) {
  Engine first;
  FillChat(first);
  const std::string bytes = SaveChatState(first.state, first.serials, first.users);

  Engine joined;
  uint64_t serials = 0;
  ASSERT_TRUE(LoadChatState(bytes, joined.state, serials, joined.users, joined.applying));
  EXPECT_EQ(serials, first.serials);
  EXPECT_EQ(SaveChatState(joined.state, serials, joined.users), bytes);

  // A few facts read directly, so that a snapshot that lost them both ways still fails.
  std::vector<std::string> online;
  for (const auto& entry : joined.state.OnlineUsers) online.push_back(entry.Name);
  EXPECT_EQ(online, (std::vector<std::string>{"alice", "bob", " 3", "carol"}));
  const TActUser& alice = joined.User(1);
  std::vector<std::string> rooms;
  for (const Membership& membership : alice.JoinedRooms) rooms.push_back(membership.Room->Name);
  EXPECT_EQ(rooms, (std::vector<std::string>{"Den", "Lobby"}));
  const auto den = joined.state.Rooms.Find("Den");
  ASSERT_NE(den, joined.state.Rooms.end());
  EXPECT_EQ(den->Value->Topic, "plans for the week");
  EXPECT_EQ(den->Value->MemberLimit, 12);
  EXPECT_EQ(den->Value->MembershipOf(joined.User(2))->Rights, RoomRights::Operator);
  EXPECT_EQ(den->Value->MutedWhileAway().count(4), 1u);
  EXPECT_EQ(den->Value->BannedAddresses, std::vector<uint32_t>{0x7F000004});
  EXPECT_TRUE(joined.User(2).Away);
  EXPECT_EQ(joined.User(2).AwayText, "at lunch");
  EXPECT_EQ(joined.User(4).Account, joined.state.RegisteredUsers.Find("carol"));
  EXPECT_EQ(joined.User(4).Colour, "00FF00");
  EXPECT_EQ(joined.User(4).PendingInvitation, first.User(4).PendingInvitation);
  EXPECT_TRUE(joined.users.at(3).Link->Ending());
  EXPECT_EQ(joined.users.at(2).Member, "b/2.1.1");
  EXPECT_EQ(joined.users.at(2).Connection, 20u);
  EXPECT_EQ(joined.state.Logins.TrackedEntries(), first.state.Logins.TrackedEntries());
  EXPECT_GT(joined.state.Logins.TrackedEntries(), 0u);
}

TEST(ClusterSnapshot, TheJoinedEngineGoesOnAsTheFirst) {
  Engine first, joined;
  FillChat(first);
  uint64_t serials = 0;
  ASSERT_TRUE(LoadChatState(SaveChatState(first.state, first.serials, first.users), joined.state, serials,
                            joined.users, joined.applying));
  joined.serials = serials;
  // The same entries applied to both: carol comes back into Den muted, bob
  // leaves, a newcomer logs in; both end in the same state.
  for (Engine* e : {&first, &joined}) {
    e->Send(4, MsgJoinRoom, 0, "Den");
    e->Send(2, MsgLeaveRoom, 0, "Den");
    e->Send(e->Open("c/3.1.1", 0x7F000006), MsgLogin, 0, Fields({"erin", ""}));
  }
  EXPECT_TRUE(joined.state.Rooms.Find("Den")->Value->MembershipOf(joined.User(4))->Muted);
  EXPECT_EQ(SaveChatState(joined.state, joined.serials, joined.users),
            SaveChatState(first.state, first.serials, first.users));
}

// Takes the news for every online user, once for all who take them.
struct CountingBroadcaster : Broadcaster {
  void Broadcast(const Frame& /*frame*/) override { ++count; }
  int count = 0;
};

// The users a snapshot brings, and those the log opens for another node, are
// not this node's: news for every online user go once to its broadcaster and
// are not sent to them one by one (their node tells them).
TEST(ClusterSnapshot, NewsForEveryoneGoOnceToTheBroadcasterPastOtherNodesUsers) {
  Engine first, joined;
  FillChat(first);
  CountingBroadcaster broadcaster;
  joined.state.SetBroadcaster(&broadcaster);
  uint64_t serials = 0;
  ASSERT_TRUE(LoadChatState(SaveChatState(first.state, first.serials, first.users), joined.state, serials,
                            joined.users, joined.applying));
  joined.serials = serials;
  EXPECT_EQ(joined.state.BroadcastReceivers, joined.state.OnlineUsers.size());
  joined.Send(joined.Open("c/3.1.1", 0x7F000006), MsgLogin, 0, Fields({"erin", ""}));
  EXPECT_EQ(joined.state.BroadcastReceivers, joined.state.OnlineUsers.size());
  EXPECT_EQ(broadcaster.count, 1);  // erin listed
  joined.state.SetBroadcaster(nullptr);
}

TEST(ClusterSnapshot, ADamagedSnapshotIsRefusedAndLeavesNothing) {
  Engine first;
  FillChat(first);
  const std::string bytes = SaveChatState(first.state, first.serials, first.users);
  std::vector<std::string> damaged;
  for (std::size_t cut = 0; cut < bytes.size(); cut += 7) damaged.push_back(bytes.substr(0, cut));
  damaged.push_back(bytes + "x");               // bytes after the end
  damaged.push_back("\x02" + bytes.substr(1));  // another format
  for (const std::string& snapshot : damaged) {
    Engine joined;
    uint64_t serials = 99;
    EXPECT_FALSE(LoadChatState(snapshot, joined.state, serials, joined.users, joined.applying))
        << snapshot.size() << " bytes";
    EXPECT_TRUE(joined.state.Rooms.empty());
    EXPECT_TRUE(joined.state.OnlineUsers.empty());
    EXPECT_TRUE(joined.users.empty());
    EXPECT_EQ(serials, 0u);
  }
}

TEST(ClusterSnapshot, TheUserFileImageHoldsEverySlotInPlace) {
  Engine e;
  const std::string image = UserFileImage(e.state.RegisteredUsers);
  ASSERT_EQ(image.size(), 3 * kUserRecordSize);
  EXPECT_EQ(image.substr(kUserRecordSize, kUserRecordSize), std::string(kUserRecordSize, '\0'));
  const UserRecord dave =
      UserRecord::FromBytes(reinterpret_cast<const uint8_t*>(image.data()) + 2 * kUserRecordSize);
  EXPECT_EQ(dave.Nickname(), "dave");
  EXPECT_NE(ImageDigest(image), ImageDigest(image.substr(0, 2 * kUserRecordSize)));
  std::string changed = image;
  changed[5] ^= 1;
  EXPECT_NE(ImageDigest(image), ImageDigest(changed));
}

}  // namespace
}  // namespace koru::cluster
