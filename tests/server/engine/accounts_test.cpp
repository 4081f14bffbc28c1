// Account requests (register, read and change the own profile, delete the own
// registration), the server operator's kick with its temporary ban, and the
// temporary bans at admission.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "housekeeping.h"
#include "support/temp_folder.h"
#include "user_record.h"
#include "wire.h"

namespace koru::test {
namespace {

using Messages = std::vector<Message>;

// Drives the chat server engine through EngineHarness to test account requests, the server
// operator's kick with its optional temporary ban, and the ban check when a connection is
// admitted. Each test builds a fresh harness whose clock holds an OleDate in days. It adopts
// UserRecords into state().RegisteredUsers, then logs clients in or only connects them, and sends
// a request. It then compares the replies queued on each client and the resulting RegisteredUsers
// and TempBans. Bytes copies a record's kUserRecordSize raw bytes so whole records and file
// contents compare as strings; Account builds the six-field account request; Contains finds one
// message among several. Records must be adopted before the matching login, and clients cleared of
// earlier events before TakeAll, or the expectations see the wrong state.
std::string Bytes(const UserRecord& r) {
  return std::string(reinterpret_cast<const char*>(r.bytes().data()), kUserRecordSize);
}

// The six fields of MsgAccount.
std::string Account(std::string_view f1, std::string_view f2 = "", std::string_view f3 = "",
                    std::string_view f4 = "", std::string_view f5 = "", std::string_view f6 = "") {
  // Empty defaults let a test name only the leading fields (nickname or password first), while
  // every request built here still carries six fields.
  return Fields({f1, f2, f3, f4, f5, f6});
}

// Used where only the presence of one reply matters and the order of the clean-up events around it
// is not checked.
bool Contains(const Messages& messages, const Message& m) {
  return std::find(messages.begin(), messages.end(), m) != messages.end();
}

// ---- MsgAccount sub 15: register --------------------------------------------

TEST(Register, ChecksInTheirOrder) {
  // registrationPassword is the server setting; the cases with 0 register without any password, so
  // 0 asks for none.
  struct Case {
    const char* what;
    int32_t registrationPassword;
    std::string nickname;
    std::string password;
    uint8_t result;
  };
  // Online: alice (the sender, a guest), carl (a guest), bob (registered as Bob).
  const Case cases[] = {
      {"blank in the name", 0, "a b", "", ResBadNickname},
      {"empty name", 0, "", "", ResBadNickname},
      {"21 bytes", 0, std::string(21, 'n'), "", ResBadNickname},
      {"registered, in use and wrong password", 5, "BOB", "1", ResAlreadyRegistered},
      {"in use by another and wrong password", 5, "Carl", "1", ResNicknameInUse},
      {"wrong registration password", kAbcDigest, "dave", "-937220470", ResWrongPassword},
      {"registration password with a blank", kAbcDigest, "dave", " -937220471", ResWrongPassword},
      {"registration password in hexadecimal", kAbcDigest, "dave", "$C8232689", ResWrongPassword},
      {"no password while one is set", kAbcDigest, "dave", "", ResWrongPassword},
      {"the sender's own name with a wrong password", kAbcDigest, "alice", "0", ResWrongPassword},
      {"the registration password exactly", kAbcDigest, "dave", "-937220471", ResOk},
      {"the sender's own name", 0, "alice", "", ResOk},
      {"no registration password needed", 0, "dave", "12", ResOk},
      {"20 bytes", 0, std::string(20, 'n'), "", ResOk},
  };
  // Each case gets a fresh harness, so no registration carries over. The order of checks shows in
  // the cases: "BOB" with a wrong registration password gets ResAlreadyRegistered and "Carl" gets
  // ResNicknameInUse. The name checks therefore come before the registration password is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings settings;
    settings.RegistrationPassword = c.registrationPassword;
    EngineHarness h(settings);
    h.state().RegisteredUsers.Adopt({Registered("Bob")});
    Client& alice = h.LoggedIn("alice");
    Client& carl = h.LoggedIn("carl");
    Client& bob = h.LoggedIn("bob", "127.0.0.1", kAbc);

    // The registration password must be given as its plain decimal text here. A leading blank or
    // the $ hexadecimal spelling is refused, although the digest rule below accepts both. The
    // sender's own guest name does not count as in use.
    h.Send(alice, MsgAccount, SubRegister, Account(c.nickname, c.password));

    EXPECT_EQ(alice.TakeAll(), Messages{(Message{MsgAccount, SubRegister, c.result, ""})});
    EXPECT_TRUE(carl.Quiet());
    EXPECT_TRUE(bob.Quiet());
    // On success there are two slots, Bob's and the new one; each refusal leaves the table at
    // Bob's single slot.
    EXPECT_EQ(h.state().RegisteredUsers.SlotCount(), c.result == ResOk ? 2u : 1u);
    if (c.result == ResOk) {
      const UserRecord* record = h.state().RegisteredUsers.Find(c.nickname);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->Nickname(), c.nickname);
    }
  }
}

// What the user database may grow by: a total, and registrations per address
// within an hour; past either the answer is "full" and nothing is written.
TEST(Register, IsBoundedInTotalAndPerAddressAnHour) {
  // minutesLater is measured from the harness's start time, so the attempts can be set out of a
  // single hour or into the next.
  struct Attempt {
    const char* address;
    double minutesLater;
    uint8_t result;
  };
  struct Case {
    const char* what;
    int32_t total, perAddress;
    std::vector<Attempt> attempts;
  };
  const Case cases[] = {
      {"per address",
       0,
       2,
       {{"10.0.0.1", 0, ResOk},
        {"10.0.0.1", 1, ResOk},
        {"10.0.0.1", 2, ResFull},
        {"10.0.0.2", 2, ResOk},
        {"10.0.0.1", 59, ResFull},
        {"10.0.0.1", 61, ResOk}}},
      {"in total", 3, 0, {{"10.0.0.1", 0, ResOk}, {"10.0.0.2", 0, ResOk}, {"10.0.0.3", 0, ResFull}}},
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.MaxRegisteredUsers = c.total;
    settings.RegistrationsPerAddress = c.perAddress;
    EngineHarness h(settings);
    h.state().RegisteredUsers.Adopt({Registered("Bob")});
    const OleDate start = h.clock.now;
    int n = 0;
    for (const Attempt& a : c.attempts) {
      // The time is set from start rather than advanced, so each attempt sits at its stated minute
      // whatever came before.
      h.clock.now = start + a.minutesLater * kOleMinute;
      Client& client = h.Connect(a.address);
      client.Clear();  // the greeting
      // Fresh names per attempt keep the name checks out of the way, so only the limits decide the
      // answer.
      const std::string nickname = "user" + std::to_string(++n);
      h.Send(client, MsgAccount, SubRegister, Account(nickname));
      EXPECT_EQ(client.TakeAll(), Messages{(Message{MsgAccount, SubRegister, a.result, ""})})
          << c.what << ": " << nickname;
      EXPECT_EQ(h.state().RegisteredUsers.Find(nickname) != nullptr, a.result == ResOk) << c.what;
    }
  }
}

TEST(Register, BeforeLoginGivesARecordWithoutColourOrLoginAndStaysLoggedOut) {
  EngineHarness h;
  // A fixed time, so RegisteredSince can be matched exactly in the expected record.
  h.clock.now = 46001.75;
  Client& stranger = h.Connect("10.0.0.5");
  h.ClearAll();
  // The fields are nickname, password digest text, profiles 1 to 3 and the invisible flag; the
  // sender is connected but not logged in.
  h.Send(stranger, MsgAccount, SubRegister, Account("Newbie", "-937220471", "p1", "p2", "p3", "1"));
  EXPECT_EQ(stranger.TakeAll(), Messages{(Message{MsgAccount, SubRegister, ResOk, ""})});

  UserRecord expected;
  expected.SetNickname("Newbie");
  expected.SetPasswordDigest(kAbcDigest);
  expected.SetProfile1("p1");
  expected.SetProfile2("p2");
  expected.SetProfile3("p3");
  expected.SetInvisible(true);
  expected.SetRegisteredSince(46001.75);
  expected.SetEnabled(true);
  // The lowercase lookup finds "Newbie", so Find ignores letter case.
  const UserRecord* record = h.state().RegisteredUsers.Find("newbie");
  ASSERT_NE(record, nullptr);
  // Whole-record comparison also pins the fields never set here: colour and last login stay zero
  // for a logged-out registrant.
  EXPECT_EQ(Bytes(*record), Bytes(expected));
  // Registering does not log the sender in, so the whois right after is refused as not logged in.
  EXPECT_EQ(stranger.user->Account, nullptr);
  h.Send(stranger, MsgWhois, 0, "Newbie");
  EXPECT_EQ(stranger.TakeAll(), Messages{(Message{MsgWhois, 0, ResNotLoggedIn, ""})});

  // The new account logs in with its password, hidden as the flag asks.
  Client& other = h.Connect();
  other.Clear();
  // Login text is nickname, \x01, password; "NEWBIE" still reaches the record because names match
  // without regard to case.
  h.Send(other, MsgLogin, 0,
         "NEWBIE\x01"
         "-937220471");
  EXPECT_EQ(other.TakeAll(), Messages{(Message{MsgLogin, 0, ResOk, "000000"})});
  EXPECT_TRUE(other.user->Hidden);
  // The stranger, still logged out, receives nothing from the new login.
  EXPECT_TRUE(stranger.Quiet());
}

TEST(Register, AGuestUnderItsOwnNicknameTakesColourAndLastLoginAndIsLoggedIn) {
  struct Case {
    const char* registered;  // the name the guest "alice" registers
    bool exactlyOwn;
  };
  // Only the exact spelling of the guest's own name counts as registering itself; the two other
  // spellings differ by letter case alone.
  for (const Case c : {Case{"alice", true}, Case{"Alice", false}, Case{"ALICE", false}}) {
    SCOPED_TRACE(c.registered);
    EngineHarness h;
    h.clock.now = 46002.5;
    Client& alice = h.LoggedIn("alice");
    Client& bob = h.LoggedIn("bob");
    // The colour is set as a guest before registering, so the test can see whether the record
    // takes it over.
    h.Send(alice, MsgColour, 0, "00ff7f");
    // Moved after the login, so RegisteredSince and LastLogin show the registration time.
    h.clock.now = 46003.25;
    h.ClearAll();

    h.Send(alice, MsgAccount, SubRegister, Account(c.registered, "7", "", "", "", "1"));
    EXPECT_EQ(alice.TakeAll(), Messages{(Message{MsgAccount, SubRegister, ResOk, ""})});
    EXPECT_TRUE(bob.Quiet());  // the invisible flag waits for the next login

    UserRecord* record = h.state().RegisteredUsers.Find("alice");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Nickname(), c.registered);
    // The guest's "00ff7f" text becomes 0x00FF7F in the record, but only for the exact spelling;
    // otherwise the colour stays 0.
    EXPECT_EQ(record->Colour(), c.exactlyOwn ? 0x00FF7F : 0);
    EXPECT_EQ(record->LastLogin(), c.exactlyOwn ? 46003.25 : 0.0);
    EXPECT_EQ(record->RegisteredSince(), 46003.25);
    EXPECT_EQ(alice.user->Account, c.exactlyOwn ? record : nullptr);
    // The invisible flag "1" sent above is stored but does not hide the user before the next
    // login.
    EXPECT_FALSE(alice.user->Hidden);
    EXPECT_EQ(alice.user->Colour, "00ff7f");

    // Logged in under the record, the profile can be read at once.
    h.Send(alice, MsgAccount, SubReadProfile, Account("7"));
    if (c.exactlyOwn) {
      EXPECT_EQ(alice.TakeAll(), Messages{(Message{MsgAccount, SubReadProfile, ResOk,
                                                   "\x01\x01\x01"
                                                   "1"})});
    } else {
      // Without the record the sender is still a guest, and guests get no reply to a profile read.
      EXPECT_TRUE(alice.Quiet());
      // The registered name is the own one by letter case only: in use.
      h.Send(alice, MsgLogin, 0,
             std::string(c.registered) +
                 "\x01"
                 "7");
      EXPECT_EQ(alice.TakeAll(), Messages{(Message{MsgLogin, 0, ResNicknameInUse, ""})});
    }
  }
}

TEST(Register, StoresTheDigestByTheNumberRuleAndCutsTheProfiles) {
  struct Case {
    std::string digestText;
    int32_t digest;
  };
  // Shows the number rule for digests. Empty or non-numeric text gives 0, and so do an inner
  // blank, a lone $ and a decimal outside the 32-bit range. A leading blank or + is accepted. $
  // reads hexadecimal and wraps into the signed range, so $FFFFFFFF gives -1.
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"42", 42},
      {" 42", 42},
      {"-5", -5},
      {"$10", 16},
      {"$FFFFFFFF", -1},
      {"+7", 7},
      {"99999999999", 0},
      {"4 2", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"$", 0},
  };
  EngineHarness h;
  Client& stranger = h.Connect();
  // One harness for all cases: the stranger stays logged out, so each registration simply adds a
  // slot.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digestText);
    // The case's index in the array gives each registration its own name, n0, n1 and so on.
    const std::string name = "n" + std::to_string(&c - cases);
    h.Send(stranger, MsgAccount, SubRegister, Account(name, c.digestText));
    EXPECT_EQ(stranger.Next().result, ResOk);
    const UserRecord* record = h.state().RegisteredUsers.Find(name);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->PasswordDigest(), c.digest);
  }

  // Each profile is one step past its limit or well beyond it: profiles 1 and 2 are cut to 80
  // bytes, profile 3 to 255.
  const std::string p1(100, 'a'), p2(81, 'b'), p3(300, 'c');
  // The flag is set for "1" and "10" but not for "01", "0", "x" or empty, so in these cases it is
  // set exactly when the field begins with 1.
  for (const auto& [flag, invisible] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {"10", true}, {"0", false}, {"", false}, {"x", false}, {"01", false}}) {
    SCOPED_TRACE(flag);
    // The current slot count makes a name no earlier registration used.
    const std::string name = "p" + std::to_string(h.state().RegisteredUsers.SlotCount());
    h.Send(stranger, MsgAccount, SubRegister, Account(name, "", p1, p2, p3, flag));
    EXPECT_EQ(stranger.Next().result, ResOk);
    const UserRecord* record = h.state().RegisteredUsers.Find(name);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Profile1(), p1.substr(0, 80));
    EXPECT_EQ(record->Profile2(), p2.substr(0, 80));
    EXPECT_EQ(record->Profile3(), p3.substr(0, 255));
    EXPECT_EQ(record->Invisible(), invisible);
  }
}

TEST(Register, TakesTheLowestFreeSlotThenAppends) {
  EngineHarness h;
  UserRecord free2 = Registered("Old2"), free5 = Registered("Old5");
  // A freed slot reads back from Slot(i) as null and its name is no longer found.
  free2.MarkFree();
  free5.MarkFree();
  h.state().RegisteredUsers.Adopt(
      {Registered("A"), Registered("B"), free2, Registered("C"), Registered("D"), free5});
  Client& stranger = h.Connect();
  for (const char* name : {"x", "y", "z"}) {
    h.Send(stranger, MsgAccount, SubRegister, Account(name));
    EXPECT_EQ(stranger.Next().result, ResOk);
  }
  auto& table = h.state().RegisteredUsers;
  ASSERT_EQ(table.SlotCount(), 7u);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < table.SlotCount(); ++i)
    names.push_back(table.Slot(i) ? table.Slot(i)->Nickname() : "-");
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "x", "C", "D", "y", "z"}));
  // A name only a free slot held is not registered.
  h.Send(stranger, MsgAccount, SubRegister, Account("old2"));
  EXPECT_EQ(stranger.Next().result, ResOk);
}

// ---- MsgAccount subs 16 to 18 ------------------------------------------------

TEST(ReadProfile, AnswersWithTheProfileCutAt255Bytes) {
  struct Case {
    const char* what;
    std::string p1, p2, p3;
    bool invisible;
    std::string reply;
  };
  const std::string long3(255, 'z');
  // The reply is cut to 255 bytes, flag included. "a\x01b\x01" takes 4 bytes and leaves 251 of
  // profile 3, with no separator or flag. At 254 bytes only the last separator fits. With empty
  // profiles 1 and 2, 2 + 251 + 1 + 1 is exactly 255, so the flag survives.
  const Case cases[] = {
      {"short", "first", "second", "third", true,
       "first\x01"
       "second\x01"
       "third\x01"
       "1"},
      {"empty", "", "", "", false,
       "\x01\x01\x01"
       "0"},
      {"long profile 3", "a", "b", long3, false,
       "a\x01"
       "b\x01" +
           long3.substr(0, 251)},
      {"ends just before the flag", "a", "", std::string(251, 'z'), true,
       "a\x01\x01" + std::string(251, 'z') + "\x01"},
      {"fits exactly", "", "", std::string(251, 'z'), true,
       "\x01\x01" + std::string(251, 'z') +
           "\x01"
           "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineHarness h;
    UserRecord r = Registered("Alice");
    r.SetProfile1(c.p1);
    r.SetProfile2(c.p2);
    r.SetProfile3(c.p3);
    r.SetInvisible(c.invisible);
    h.state().RegisteredUsers.Adopt({r});
    Client& alice = h.LoggedIn("alice", "127.0.0.1", kAbc);

    // A password other than the stored one is refused before anything of the profile is sent.
    h.Send(alice, MsgAccount, SubReadProfile, Account("-937220470"));
    EXPECT_EQ(alice.TakeAll(), Messages{(Message{MsgAccount, SubReadProfile, ResWrongPassword, ""})});
    // Only the first field, the password, is read; the other five are ignored by a profile read.
    h.Send(alice, MsgAccount, SubReadProfile, Account(kAbc, "ignored", "x", "y", "z", "0"));
    const Message reply = alice.Next();
    EXPECT_EQ(reply, (Message{MsgAccount, SubReadProfile, ResOk, c.reply}));
    EXPECT_LE(reply.text.size(), 255u);
  }
}

// A connected stranger, a guest and a registered user hold the same requests so that their answers
// can be compared.
TEST(AccountRequests, SilentForGuestsAndOtherSubCodesRefusedBeforeLogin) {
  EngineHarness h;
  h.state().RegisteredUsers.Adopt({Registered("Reg")});
  Client& stranger = h.Connect();
  Client& guest = h.LoggedIn("guest");
  Client& reg = h.LoggedIn("reg", "127.0.0.1", kAbc);
  h.ClearAll();
  for (uint8_t sub : {SubReadProfile, SubChangeProfile, SubDeleteAccount}) {
    SCOPED_TRACE(int(sub));
    // The refusal carries sub code 0, not the sub code that was sent.
    h.Send(stranger, MsgAccount, sub, Account(kAbc, kAbc));
    EXPECT_EQ(stranger.TakeAll(), Messages{(Message{MsgAccount, 0, ResNotLoggedIn, ""})});
    // Guests get no reply whether or not the password would match.
    h.Send(guest, MsgAccount, sub, Account(kAbc, "0", "x"));
    h.Send(guest, MsgAccount, sub, Account("0", "0", "x"));
    EXPECT_TRUE(guest.Quiet());
  }
  // None of these sub codes gets an answer from any sender, registered or not.
  for (int sub : {0, 1, 14, 19, 21, 22, int('1'), 255}) {
    SCOPED_TRACE(int(sub));
    for (Client* c : {&stranger, &guest, &reg}) {
      h.Send(*c, MsgAccount, sub, Account("newname", kAbc, "x"));
      EXPECT_TRUE(c->Quiet());
    }
  }
  // Afterwards the table is unchanged: no slot added, and the record keeps its digest, an empty
  // profile and its logged-in user.
  EXPECT_EQ(h.state().RegisteredUsers.SlotCount(), 1u);
  const UserRecord* record = h.state().RegisteredUsers.Find("reg");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->PasswordDigest(), kAbcDigest);
  EXPECT_EQ(record->Profile1(), "");
  EXPECT_EQ(reg.user->Account, record);
}

// The request fields are current password, new password, profiles 1 to 3 and the flag.
TEST(ChangeProfile, AnEmptyNewPasswordMakesTheDigestZeroAndTheFlagWaitsForTheNextLogin) {
  EngineHarness h;
  h.state().RegisteredUsers.Adopt({Registered("Alice")});
  Client& alice = h.LoggedIn("alice", "127.0.0.1", kAbc);
  Client& bob = h.LoggedIn("bob");
  UserRecord* record = h.state().RegisteredUsers.Find("alice");
  ASSERT_NE(record, nullptr);
  const std::string before = Bytes(*record);

  // "0" is not the current password, so the request is refused and not one byte of the record
  // changes.
  h.Send(alice, MsgAccount, SubChangeProfile, Account("0", "", "x", "y", "z", "1"));
  EXPECT_EQ(alice.TakeAll(), Messages{(Message{MsgAccount, SubChangeProfile, ResWrongPassword, ""})});
  EXPECT_EQ(Bytes(*record), before);

  const std::string p3(300, 'q');
  h.Send(alice, MsgAccount, SubChangeProfile, Account(kAbc, "", std::string(90, 'a'), "second", p3, "1"));
  EXPECT_EQ(alice.TakeAll(), Messages{(Message{MsgAccount, SubChangeProfile, ResOk, ""})});
  EXPECT_TRUE(bob.Quiet());
  // An empty new password is stored as digest 0.
  EXPECT_EQ(record->PasswordDigest(), 0);
  EXPECT_EQ(record->Profile1(), std::string(80, 'a'));
  EXPECT_EQ(record->Profile2(), "second");
  EXPECT_EQ(record->Profile3(), p3.substr(0, 255));
  EXPECT_TRUE(record->Invisible());
  // The record turns invisible, but the online user stays visible until a new login.
  EXPECT_FALSE(alice.user->Hidden);

  // The old digest no longer works; "0" does.
  h.Send(alice, MsgAccount, SubReadProfile, Account(kAbc));
  EXPECT_EQ(alice.Next().result, ResWrongPassword);
  h.Send(alice, MsgAccount, SubReadProfile, Account("0"));
  // 80 bytes of profile 1, a separator, "second" and a separator make 88 bytes, so 167 bytes of
  // profile 3 fit and the flag is cut.
  EXPECT_EQ(alice.Next(), (Message{MsgAccount, SubReadProfile, ResOk,
                                   std::string(80, 'a') +
                                       "\x01"
                                       "second\x01" +
                                       p3.substr(0, 255 - 88)}));

  // At the next login the account is invisible, and only "0" logs in.
  h.Send(alice, MsgLogin, 0, "visitor\x01");
  h.ClearAll();
  // An empty password is refused even though empty digest text reads as 0; only the text "0"
  // matches.
  h.Send(alice, MsgLogin, 0, "alice\x01");
  EXPECT_EQ(alice.TakeAll(), Messages{(Message{MsgLogin, 0, ResWrongPassword, ""})});
  h.Send(alice, MsgLogin, 0,
         "alice\x01"
         "0");
  // Bob sees only the guest name leave the list; the invisible login of alice is not announced to
  // him.
  EXPECT_EQ(bob.TakeAll(), Messages{(Message{MsgUserList, SubUnlisted, ResOk, "visitor"})});
  EXPECT_EQ(alice.TakeAll(), (Messages{Message{MsgUserList, SubUnlisted, ResOk, "visitor"},
                                       Message{MsgLogin, 0, ResOk, "000000"}}));
  EXPECT_TRUE(alice.user->Hidden);
}

TEST(ChangeProfile, ReadsTheNewDigestByTheNumberRule) {
  EngineHarness h;
  h.state().RegisteredUsers.Adopt({Registered("Alice")});
  Client& alice = h.LoggedIn("alice", "127.0.0.1", kAbc);
  // " $10" is read by the number rule as 16, which the next request then uses as the current
  // password.
  h.Send(alice, MsgAccount, SubChangeProfile, Account(kAbc, " $10"));
  EXPECT_EQ(alice.Next().result, ResOk);
  h.Send(alice, MsgAccount, SubChangeProfile, Account("16", "not a number"));
  EXPECT_EQ(alice.Next().result, ResOk);
  // "not a number" sets the digest to 0.
  EXPECT_EQ(h.state().RegisteredUsers.Find("alice")->PasswordDigest(), 0);
}

TEST(DeleteAccount, AServerOperatorInTwoRoomsLosesTheLetterEverywhere) {
  EngineHarness h;
  // Op's record carries the server operator's right; Other keeps a second slot so the freed one
  // stays inside the table.
  h.state().RegisteredUsers.Adopt({Registered("Op", {.chatOP = true}), Registered("Other")});
  Client& bob = h.LoggedIn("bob");
  Client& op = h.LoggedIn("op", "127.0.0.1", kAbc);
  Client& lurker = h.Connect();
  // The first to join a room owns it, which makes the trailing field of the two rights events
  // differ between Hall and Den.
  h.Send(bob, MsgJoinRoom, 0, "Hall");  // bob owns Hall
  h.Send(op, MsgJoinRoom, 0, "Hall");
  h.Send(op, MsgJoinRoom, 0, "Den");  // op owns Den
  h.ClearAll();

  // A wrong password keeps the record and sends no room event.
  h.Send(op, MsgAccount, SubDeleteAccount, Account("0"));
  EXPECT_EQ(op.TakeAll(), Messages{(Message{MsgAccount, SubDeleteAccount, ResWrongPassword, ""})});
  ASSERT_NE(h.state().RegisteredUsers.Find("op"), nullptr);

  // Deletion sends a rights-lost event to each room op is in and then re-announces op in the user
  // list. The list entry also reaches the not-logged-in lurker. The reply to op comes last.
  h.Send(op, MsgAccount, SubDeleteAccount, Account(kAbc));
  const Message inHall = RoomEvent(EvtRights, RightsChatOPLost, "Hall", "", "",
                                   "op\x01"
                                   "0");
  const Message inDen = RoomEvent(EvtRights, RightsChatOPLost, "Den", "", "",
                                  "op\x01"
                                  "2");
  const Message listed = UserListed("op", "000000", '0');
  EXPECT_EQ(op.TakeAll(),
            (Messages{inHall, inDen, listed, Message{MsgAccount, SubDeleteAccount, ResOk, ""}}));
  EXPECT_EQ(bob.TakeAll(), (Messages{inHall, listed}));
  EXPECT_EQ(lurker.TakeAll(), Messages{listed});

  // The user stays online under the same nickname, now as a guest.
  EXPECT_EQ(op.user->Account, nullptr);
  EXPECT_EQ(op.user->Nickname, "op");
  EXPECT_EQ(h.state().RegisteredUsers.Find("op"), nullptr);
  // The slot is freed, not removed, so the count stays at 2 and slot 0 reads as null.
  EXPECT_EQ(h.state().RegisteredUsers.Slot(0), nullptr);
  EXPECT_EQ(h.state().RegisteredUsers.SlotCount(), 2u);

  // A guest now: no server operator's rights, no profile.
  h.Send(op, MsgKickUser, 0, "bob");
  EXPECT_EQ(op.TakeAll(), Messages{(Message{MsgKickUser, 0, ResNotPermitted, ""})});
  h.Send(op, MsgAccount, SubReadProfile, Account(kAbc));
  EXPECT_TRUE(op.Quiet());
  h.Send(bob, MsgWhois, 0, "op");
  EXPECT_EQ(bob.Next(),
            (Message{MsgWhois, 0, ResOk, Fields({"op", "000000", "0", "", "0", "", "", "", "", ""})}));
  h.Send(bob, MsgWhois, 0, "");
  EXPECT_EQ(bob.Next(), (Message{MsgWhois, 0, ResNoSuchUser, ""}));

  // The next registration takes the freed slot.
  h.Send(bob, MsgAccount, SubRegister, Account("bob"));
  EXPECT_EQ(bob.Next(), (Message{MsgAccount, SubRegister, ResOk, ""}));
  ASSERT_NE(h.state().RegisteredUsers.Slot(0), nullptr);
  EXPECT_EQ(h.state().RegisteredUsers.Slot(0)->Nickname(), "bob");
}

TEST(DeleteAccount, APlainRegisteredUserTellsNobody) {
  EngineHarness h;
  h.state().RegisteredUsers.Adopt({Registered("Alice")});
  Client& alice = h.LoggedIn("alice", "127.0.0.1", kAbc);
  Client& bob = h.LoggedIn("bob");
  h.Send(alice, MsgJoinRoom, 0, "Hall");
  h.Send(bob, MsgJoinRoom, 0, "Hall");
  h.ClearAll();
  // A user without the operator's right leaves no trace in the shared room and the list, so bob
  // hears nothing.
  h.Send(alice, MsgAccount, SubDeleteAccount, Account(kAbc));
  EXPECT_EQ(alice.TakeAll(), Messages{(Message{MsgAccount, SubDeleteAccount, ResOk, ""})});
  EXPECT_TRUE(bob.Quiet());
  EXPECT_EQ(alice.user->Account, nullptr);
  EXPECT_EQ(h.state().RegisteredUsers.Find("alice"), nullptr);
}

// ---- the user database file -------------------------------------------------

TEST(AccountFile, RegistrationChangeAndDeletionWriteTheirSlot) {
  // The file holds records back to back, kUserRecordSize bytes each; Zed fills slot 0 before the
  // engine starts.
  TempFolder folder;
  const std::string path = folder / "koru3srv.udb";
  const UserRecord zed = Registered("Zed", {.digest = 3, .chatOP = true});
  WriteFile(path, Bytes(zed));

  UserRecord expected;
  {
    // The harness loads the user table from the file and writes changed slots back to it.
    EngineHarness h({}, path);
    h.clock.now = 46010.5;
    Client& alice = h.LoggedIn("alice");
    // The mixed-case colour text is stored as 0xC0FFEE once the guest registers under its exact
    // own name.
    h.Send(alice, MsgColour, 0, "C0ffee");
    h.ClearAll();

    h.Send(alice, MsgAccount, SubRegister, Account("alice", "-937220471", "one", "two", "three", "0"));
    ASSERT_EQ(alice.Next().result, ResOk);
    expected.SetNickname("alice");
    expected.SetPasswordDigest(kAbcDigest);
    expected.SetProfile1("one");
    expected.SetProfile2("two");
    expected.SetProfile3("three");
    expected.SetColour(0xC0FFEE);
    expected.SetRegisteredSince(46010.5);
    expected.SetLastLogin(46010.5);
    expected.SetEnabled(true);
    // The new record is appended after Zed and carries the guest's colour and the registration
    // time as its last login.
    EXPECT_EQ(ReadFile(path), Bytes(zed) + Bytes(expected));

    h.Send(alice, MsgAccount, SubChangeProfile,
           Account(kAbc, "77", "uno", "", "a much longer third text", "1"));
    ASSERT_EQ(alice.Next().result, ResOk);
    expected.SetPasswordDigest(77);
    expected.SetProfile1("uno");
    expected.SetProfile2("");
    expected.SetProfile3("a much longer third text");
    expected.SetInvisible(true);
    // Changing the profile rewrites the slot in place: the new digest 77, the new texts and the
    // invisible flag.
    EXPECT_EQ(ReadFile(path), Bytes(zed) + Bytes(expected));

    h.clock.now = 46011.0;
    // A colour change by a user logged in under a record is written to the file too; the later
    // clock leaves LastLogin as it was.
    h.Send(alice, MsgColour, 0, "000001");
    expected.SetColour(1);
    EXPECT_EQ(ReadFile(path), Bytes(zed) + Bytes(expected));

    h.Send(alice, MsgAccount, SubDeleteAccount, Account("77"));
    ASSERT_EQ(alice.Next().result, ResOk);
    std::string freed = Bytes(expected);
    // Freeing writes only byte 0, the nickname's length; the rest of the record stays in the file.
    freed[0] = '\0';  // only the length byte changes
    EXPECT_EQ(ReadFile(path), Bytes(zed) + freed);
  }

  // The next run sees the free slot, and the next registration overwrites it.
  EngineHarness h({}, path);
  h.clock.now = 46012.0;
  ASSERT_EQ(h.state().RegisteredUsers.SlotCount(), 2u);
  EXPECT_EQ(h.state().RegisteredUsers.Slot(1), nullptr);
  EXPECT_EQ(h.state().RegisteredUsers.Find("alice"), nullptr);
  Client& stranger = h.Connect();
  h.Send(stranger, MsgAccount, SubRegister, Account("bo", "", "p"));
  UserRecord bo;
  bo.SetNickname("bo");
  bo.SetProfile1("p");
  bo.SetRegisteredSince(46012.0);
  bo.SetEnabled(true);
  // The registration overwrites the whole of slot 1, so none of alice's leftover bytes remain.
  EXPECT_EQ(ReadFile(path), Bytes(zed) + Bytes(bo));
}

// ---- MsgKickUser --------------------------------------------------------------

class KickUser : public ::testing::Test {
 protected:
  // Bob owns Hall and Den; carl is in both rooms, op only in Hall.
  void SetUp() override {
    h.Send(bob, MsgJoinRoom, 0, "Hall");
    h.Send(op, MsgJoinRoom, 0, "Hall");
    h.Send(carl, MsgJoinRoom, 0, "Hall");
    h.Send(bob, MsgJoinRoom, 0, "Den");
    h.Send(carl, MsgJoinRoom, 0, "Den");
    h.ClearAll();
  }
  // Runs as op's initializer, after h and before bob and carl. The records must be adopted first
  // so that op logs in as the server operator.
  Client& AdoptAccountsThenLogIn() {
    h.state().RegisteredUsers.Adopt(
        {Registered("Op", {.chatOP = true}), Registered("Op2", {.chatOP = true}), Registered("Reg")});
    return h.LoggedIn("op", "10.0.0.1", kAbc);
  }
  EngineHarness h;
  // Relies on h being declared above, because members are initialised in declaration order.
  Client& op = AdoptAccountsThenLogIn();
  Client& bob = h.LoggedIn("bob", "10.0.0.2");
  Client& carl = h.LoggedIn("carl", "10.0.0.3");
  // Taken after all three logins, so ban times can be reckoned from it.
  const double start = h.clock.now;
};

TEST_F(KickUser, RefusedToAnyoneButAServerOperator) {
  Client& reg = h.LoggedIn("reg", "10.0.0.4", kAbc);
  Client& stranger = h.Connect("10.0.0.5");
  h.ClearAll();
  // A guest and a registered user without the right are both refused, and the target hears
  // nothing.
  for (Client* sender : {&carl, &reg}) {
    h.Send(*sender, MsgKickUser, 0,
           "bob\x01"
           "10");
    EXPECT_EQ(sender->TakeAll(), Messages{(Message{MsgKickUser, 0, ResNotPermitted, ""})});
  }
  h.Send(stranger, MsgKickUser, 0, "bob");
  EXPECT_EQ(stranger.TakeAll(), Messages{(Message{MsgKickUser, 0, ResNotLoggedIn, ""})});
  EXPECT_FALSE(bob.connection->disconnected);
  EXPECT_TRUE(bob.Quiet());
  EXPECT_TRUE(h.state().TempBans.empty());
}

TEST_F(KickUser, OfAnUnknownNicknameBansNobody) {
  // The nickname is the text before the first \x01; the refusal echoes it, even when it is empty.
  for (const std::string text : {"ghost",
                                 "ghost\x01"
                                 "10",
                                 "\x01"
                                 "10",
                                 ""}) {
    const std::string nickname = text.substr(0, text.find('\x01'));
    h.Send(op, MsgKickUser, 0, text);
    EXPECT_EQ(op.TakeAll(), Messages{(Message{MsgKickUser, 0, ResNoSuchUser, nickname})});
  }
  EXPECT_TRUE(h.state().TempBans.empty());
  EXPECT_TRUE(bob.Quiet());
}

TEST_F(KickUser, WithoutABanTellsTheRoomsTheTargetAndTheOperatorThenDisconnects) {
  // "BOB" finds bob without regard to case; with no minutes field no ban is made.
  h.Send(op, MsgKickUser, 0, "BOB");

  const Message hall = RoomEvent(EvtKickedOut, 0, "Hall", "op", "000000", "bob");
  const Message den = RoomEvent(EvtKickedOut, 0, "Den", "op", "000000", "bob");
  // The target gets the kick event in each of its rooms, then a disconnect naming the operator.
  EXPECT_EQ(bob.TakeAll(), (Messages{hall, den, Message{MsgDisconnect, 0, ResKicked, "op"}}));
  EXPECT_EQ(op.TakeAll().front(), hall);  // then its clean-up's events
  EXPECT_TRUE(bob.connection->disconnected);
  EXPECT_TRUE(h.state().TempBans.empty());
  EXPECT_FALSE(h.state().OnlineUsers.Contains("bob"));

  // Carl sees the kick in both rooms, then the clean-up: bob leaves the rooms
  // (the last joined first) and the user list.
  const Messages seen = carl.TakeAll();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], hall);
  EXPECT_EQ(seen[1], den);
  // Gives the message's index, or the size of seen when it is missing; the last check below turns
  // a missing one into a failure.
  const auto at = [&](const Message& m) { return std::find(seen.begin(), seen.end(), m) - seen.begin(); };
  const auto leftDen = at(RoomEvent(EvtLeft, 0, "Den", "bob", "000000", ""));
  const auto leftHall = at(RoomEvent(EvtLeft, 0, "Hall", "bob", "000000", ""));
  const auto unlisted = at(Message{MsgUserList, SubUnlisted, ResOk, "bob"});
  EXPECT_LT(leftDen, leftHall);
  EXPECT_LT(leftHall, unlisted);
  EXPECT_LT(unlisted, static_cast<long>(seen.size()));

  // With no ban the same address is admitted again at once.
  Client& again = h.Connect("10.0.0.2");
  EXPECT_TRUE(again.admitted);
}

TEST_F(KickUser, TheReplyNamesTheTargetAfterTheFarewellAndTheOperatorMayKickItself) {
  // Another server operator may be kicked too.
  Client& op2 = h.LoggedIn("Op2", "10.0.0.6", kAbc);
  h.Send(op, MsgKickUser, 0, "op2");
  EXPECT_EQ(op2.TakeAll(), Messages{(Message{MsgDisconnect, 0, ResKicked, "op"})});
  // The OK reply names the target as spelled at its login, "Op2", and follows the farewell. Op2
  // was in no room, so op sees only its unlisting.
  EXPECT_EQ(op.TakeAll(), (Messages{Message{MsgKickUser, 0, ResOk, "Op2"},
                                    Message{MsgUserList, SubUnlisted, ResOk, "Op2"}}));  // its clean-up

  h.Send(op, MsgKickUser, 0, "op");
  // Kicking itself, op gets the Hall event and its own disconnect before the OK reply.
  EXPECT_EQ(op.TakeAll(),
            (Messages{RoomEvent(EvtKickedOut, 0, "Hall", "op", "000000", "op"),
                      Message{MsgDisconnect, 0, ResKicked, "op"}, Message{MsgKickUser, 0, ResOk, "op"}}));
  EXPECT_TRUE(op.connection->disconnected);
  EXPECT_TRUE(op2.connection->disconnected);
}

TEST(KickUserBan, ReadsTheMinutesByTheNumberRule) {
  struct Case {
    std::string text;
    std::optional<int> minutes;  // none: no ban entry at all
  };
  // No minutes field, or an empty one, means no ban entry. Any other text makes an entry by the
  // number rule. Text that is not a number, has a trailing blank or carries an extra field reads
  // as 0. "-5" gives an expiry already past.
  const Case cases[] = {
      {"bob", std::nullopt},
      {"bob\x01", std::nullopt},
      {"bob\x01"
       "10",
       10},
      {"bob\x01"
       " 10",
       10},
      {"bob\x01"
       "$A",
       10},
      {"bob\x01"
       "+10",
       10},
      {"bob\x01"
       "abc",
       0},
      {"bob\x01"
       "-5",
       -5},
      {"bob\x01"
       "10\x01"
       "x",
       0},
      {"bob\x01"
       "10 ",
       0},
      {"bob\x01\x01", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EngineHarness h;
    h.state().RegisteredUsers.Adopt({Registered("Op", {.chatOP = true})});
    Client& op = h.LoggedIn("op", "10.0.0.1", kAbc);
    Client& bob = h.LoggedIn("bob", "10.0.0.2");
    const double now = h.clock.now;
    h.Send(op, MsgKickUser, 0, c.text);
    // The target is disconnected in every case, banned or not.
    EXPECT_TRUE(bob.connection->disconnected);
    if (!c.minutes) {
      EXPECT_TRUE(h.state().TempBans.empty());
      continue;
    }
    ASSERT_EQ(h.state().TempBans.size(), 1u);
    // Minutes become days with the server's factor: 10 minutes gives now + 0.006944444.
    EXPECT_DOUBLE_EQ(h.state().TempBans[0].Expiry, now + *c.minutes * 0.0006944444);
    // The ban holds the target's connection address, not the operator's.
    EXPECT_EQ(h.state().TempBans[0].Address, ParseAddress("10.0.0.2"));
  }
}

TEST_F(KickUser, ABanOfTenMinutesRefusesTheAddressUntilItExpires) {
  h.Send(op, MsgKickUser, 0,
         "bob\x01"
         "10");
  EXPECT_TRUE(Contains(op.TakeAll(), Message{MsgKickUser, 0, ResOk, "bob"}));

  Client& refused = h.Connect("10.0.0.2");
  EXPECT_FALSE(refused.admitted);
  // A banned address is answered with ResTempBanned and closed without being admitted.
  EXPECT_TRUE(refused.connection->disconnected);
  EXPECT_EQ(refused.TakeAll(), Messages{(Message{MsgDisconnect, 0, ResTempBanned, ""})});
  EXPECT_TRUE(h.Connect("10.0.0.9").admitted);  // other addresses are not banned

  h.clock.AdvanceMinutes(9.99);
  EXPECT_FALSE(h.Connect("10.0.0.2").admitted);
  // A refused connection leaves the running ban in place.
  EXPECT_EQ(h.state().TempBans.size(), 1u);
  h.clock.AdvanceMinutes(0.01);
  Client& back = h.Connect("10.0.0.2");
  EXPECT_TRUE(back.admitted);
  // At exactly ten minutes the ban has run out and the usual greeting is sent.
  EXPECT_EQ(back.TakeAll(), Messages{(Message{MsgHello, 0, ResOk, "3.263"})});
  EXPECT_TRUE(h.state().TempBans.empty());  // removed when its address connected
}

TEST_F(KickUser, TheBanCountsMinutesWithTheServersFactor) {
  // 100000 minutes by the server's factor end 0.38 seconds before 100000/1440 days.
  h.Send(op, MsgKickUser, 0,
         "bob\x01"
         "100000");
  struct Step {
    double offsetDays;
    bool admitted;
  };
  // The factor is a little under 1/1440 per minute, so 100000 minutes end about 4.4e-6 days early.
  // The steps at 7e-6 and 2e-6 days before 100000/1440 fall on either side of that end.
  for (const Step s : {Step{100000 / 1440.0 - 7e-6, false}, Step{100000 / 1440.0 - 2e-6, true}}) {
    SCOPED_TRACE(s.offsetDays);
    h.clock.now = start + s.offsetDays;
    EXPECT_EQ(h.Connect("10.0.0.2").admitted, s.admitted);
  }
}

// ---- temporary bans at admission ---------------------------------------------

TEST(TempBans, EveryExpiredEntryOfTheAddressGoesAndAnyRunningOneRefuses) {
  const uint32_t a = ParseAddress("10.0.0.1"), b = ParseAddress("10.0.0.2");
  struct Case {
    const char* what;
    std::vector<std::pair<double, uint32_t>> bans;  // expiry in minutes from now, address
    bool admitted;
    std::vector<std::pair<double, uint32_t>> left;
  };
  // Every expired entry of the connecting address is removed, wherever it sits. A running entry
  // refuses the connection, and another address's entries are left alone even when expired. An
  // expiry equal to now counts as expired.
  const Case cases[] = {
      {"an expired early ban before a running one", {{-1, a}, {5, a}}, false, {{5, a}}},
      {"a running ban before an expired one", {{5, a}, {-1, a}}, false, {{5, a}}},
      {"two expired and one of another address", {{-1, a}, {-2, b}, {-3, a}}, true, {{-2, b}}},
      {"expiring right now", {{0, a}}, true, {}},
      {"another address only", {{5, b}}, true, {{5, b}}},
      {"none", {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineHarness h;
    const double now = h.clock.now;
    for (const auto& [minutes, address] : c.bans)
      h.state().TempBans.push_back({now + minutes / 1440.0, address});

    Client& client = h.Connect("10.0.0.1");

    EXPECT_EQ(client.admitted, c.admitted);
    const Message expected =
        c.admitted ? Message{MsgHello, 0, ResOk, "3.263"} : Message{MsgDisconnect, 0, ResTempBanned, ""};
    EXPECT_EQ(client.TakeAll(), Messages{expected});
    std::vector<std::pair<double, uint32_t>> left;
    // Converted back to minutes for the comparison; EXPECT_NEAR absorbs the rounding of the
    // division and multiplication.
    for (const auto& ban : h.state().TempBans) left.emplace_back((ban.Expiry - now) * 1440.0, ban.Address);
    ASSERT_EQ(left.size(), c.left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
      EXPECT_NEAR(left[i].first, c.left[i].first, 1e-6);
      EXPECT_EQ(left[i].second, c.left[i].second);
    }
  }
}

TEST(TempBans, HousekeepingDropsExpiredEntriesOfEveryAddress) {
  EngineHarness h;
  const double now = h.clock.now;
  const uint32_t a = ParseAddress("10.0.0.1"), b = ParseAddress("10.0.0.2"), c = ParseAddress("10.0.0.3");
  // Expired entries of each address, including one expiring exactly now, are dropped; later
  // entries keep their order.
  h.state().TempBans = {{now - 1e-3, a}, {now + 1e-3, b}, {now, c}, {now + 2e-3, a}};
  DropExpiredBans(h.state());
  ASSERT_EQ(h.state().TempBans.size(), 2u);
  EXPECT_EQ(h.state().TempBans[0].Address, b);
  EXPECT_EQ(h.state().TempBans[1].Address, a);
}

}  // namespace
}  // namespace koru::test
