// The whole protocol engine in one process. A fuzzer input is a script of
// steps from several connections: connect, send bytes, close, let time pass.
// After every step the server's invariants are checked.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "act_user.h"
#include "fake_connection.h"
#include "fuzz_check.h"
#include "housekeeping.h"
#include "message_buffer.h"
#include "room.h"
#include "server_state.h"
#include "wire.h"

namespace koru {
namespace {

class NullLog : public LogWriter {
 public:
  void WriteLog(std::string_view) override {}
};

struct FuzzClient {
  std::unique_ptr<test::FakeConnection> connection;
  std::unique_ptr<TActUser> user;
  MessageBuffer in;
  bool cleanedUp = false;
};

std::string DatabasePath() {
  static const std::string path = [] {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(base) + "/koru-fuzz-" + std::to_string(getpid()) + ".udb";
  }();
  static const bool removedAtExit = std::atexit([] { unlink(DatabasePath().c_str()); }) == 0;
  (void)removedAtExit;
  return path;
}

UserRecord Account(std::string_view nickname, bool chatOP) {
  UserRecord r;
  r.SetNickname(nickname);
  r.SetEnabled(true);
  r.SetChatOP(chatOP);
  return r;
}

void SeedDatabase() {
  FILE* f = std::fopen(DatabasePath().c_str(), "wb");
  UserRecord freed = Account("gone", false);
  freed.MarkFree();
  for (const UserRecord& r : {Account("op", true), freed, Account("reg", false)})
    std::fwrite(r.bytes().data(), 1, kUserRecordSize, f);
  std::fclose(f);
}

void CheckRegisteredFile(ServerState& server) {
  FILE* f = std::fopen(DatabasePath().c_str(), "rb");
  CHECK(f);
  std::vector<uint8_t> bytes(server.RegisteredUsers.SlotCount() * kUserRecordSize + 1);
  const std::size_t size = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  CHECK(size == server.RegisteredUsers.SlotCount() * kUserRecordSize);
  for (std::size_t i = 0; i < server.RegisteredUsers.SlotCount(); ++i) {
    const uint8_t* stored = bytes.data() + i * kUserRecordSize;
    if (const UserRecord* r = server.RegisteredUsers.Slot(i)) {
      CHECK(std::memcmp(stored, r->bytes().data(), kUserRecordSize) == 0);
      CHECK(server.RegisteredUsers.Find(r->Nickname()) != nullptr);
    } else {
      CHECK(stored[0] == 0);
    }
  }
}

void CheckInvariants(ServerState& server, const std::vector<std::unique_ptr<FuzzClient>>& clients) {
  // Online users: names unique case-blind, the index finds every entry, the
  // key is the user's nickname.
  for (const auto& entry : server.OnlineUsers) {
    CHECK(entry.Name == entry.Value->Nickname);
    CHECK(&*server.OnlineUsers.Find(entry.Name) == &entry);
  }
  bool systemHead = true;
  for (const auto& entry : server.Rooms) {
    const TRoom& room = *entry.Value;
    CHECK(entry.Name == room.Name);
    CHECK(&*server.Rooms.Find(entry.Name) == &entry);
    CHECK(room.Name.find(kFieldSeparator) == std::string::npos &&
          room.Name.find(kItemEnd) == std::string::npos);
    CHECK(room.Topic.find(kItemEnd) == std::string::npos);
    if (!room.SystemRoom) systemHead = false;
    CHECK(!room.SystemRoom || systemHead);  // system rooms form the head of the list
    CHECK(room.SystemRoom || !room.Members.empty());
    // One membership record per member, read alike from both sides; at most
    // one owner, and none in a system room.
    int owners = 0;
    for (const auto& member : room.Members) {
      const Membership& m = member.Value;
      CHECK(member.Name == m.User->Nickname);
      CHECK(&*room.Members.Find(member.Name) == &member);
      CHECK(m.Room == &room);
      CHECK(m.User->JoinedRoom(room.Name) == &m);
      if (m.IsRoomOwner()) ++owners;
    }
    CHECK(owners <= (room.SystemRoom ? 0 : 1));
  }
  for (const auto& c : clients) {
    CHECK(c->connection->malformedFrames == 0);
    c->connection->frames.clear();  // the client reads everything between steps
    if (c->cleanedUp) continue;
    for (const Membership& m : c->user->JoinedRooms) {
      CHECK(m.User == c->user.get());
      const auto room = server.Rooms.Find(m.Room->Name);
      CHECK(room != server.Rooms.end() && room->Value.get() == m.Room);
      CHECK(m.Room->MembershipOf(*c->user) == &m);
    }
    CHECK(c->user->Colour.size() <= 6);
    CHECK(c->user->Nickname.size() <= 21);
  }
  CheckRegisteredFile(server);
}

class Script {
 public:
  Script(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(std::size_t n) {
    n = std::min(n, size_ - at_);
    std::string s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void Settle(std::vector<std::unique_ptr<FuzzClient>>& clients) {
  for (auto& c : clients) {
    if (c->connection->Ended() && !c->cleanedUp) {
      c->cleanedUp = true;
      c->user->Cleanup();
    }
  }
}

}  // namespace
}  // namespace koru

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace koru;
  SeedDatabase();
  test::FakeClock clock;
  NullLog log;
  Settings settings;
  settings.SystemRoomValues = {{"Lobby", "FF0000,Welcome"}, {"Quiet", "00FF00"}};
  settings.MaxUserRooms = 4;
  settings.MaxUsers = 6;
  settings.Timeout = 2;
  settings.UserIPList = {"D127.0.0.4"};
  auto server = std::make_unique<ServerState>(settings, log, clock);
  server->Print = [](std::string_view) {};
  server->RegisteredUsers.SetFailureReporter([](std::string_view) { Broken("database write failed"); });
  if (server->RegisteredUsers.Load(DatabasePath()) != RegisteredUsers::LoadResult::Ok) Broken("load");
  CreateSystemRooms(*server);

  std::vector<std::unique_ptr<FuzzClient>> clients;
  uint64_t serial = 1;
  Script script(data, size);
  for (int steps = 0; steps < 400 && !script.Done(); ++steps) {
    const uint8_t op = script.Byte() % 5;
    FuzzClient* client = nullptr;
    if (op != 0 && op != 3 && !clients.empty()) client = clients[script.Byte() % clients.size()].get();
    switch (op) {
      case 0: {  // connect
        if (clients.size() >= 12) break;
        auto c = std::make_unique<FuzzClient>();
        c->connection = std::make_unique<test::FakeConnection>(0x7F000001 + script.Byte() % 4, serial++);
        // A client that reads little: what waits for it may pass its bound in
        // the middle of any handler, which closes it there as the transport would.
        const uint8_t bound = script.Byte();
        c->connection->bound = bound < 128 ? 0 : 64 + (bound - 128) * 64u;
        c->user = std::make_unique<TActUser>(*server, *c->connection);
        if (!c->user->Admit()) c->connection->Disconnect();
        clients.push_back(std::move(c));
        break;
      }
      case 1:  // raw bytes, cut into messages as the transport does
        if (client && !client->connection->Ended()) {
          const std::string bytes = script.Bytes(script.Byte());
          client->in.Append(bytes.data(), bytes.size());
          // As the transport: no request is handled once the connection is ending.
          while (!client->connection->Ended())
            if (const auto message = client->in.Next())
              client->user->HandleMessage(*message);
            else
              break;
          client->in.Compact();
        }
        break;
      case 2:  // the client closes its connection, or stops reading
        if (client && script.Byte() % 2 == 0)
          client->connection->Disconnect();
        else if (client)
          client->connection->closeOnSend = 1 + script.Byte() % 4;
        break;
      case 3:  // time passes; the housekeeping runs
        clock.now += script.Byte() * kOleMinute;
        IdleSweep(*server);
        DropExpiredBans(*server);
        (void)OnlineUsersText(*server);
        break;
      case 4: {  // one whole request
        const uint8_t code = script.Byte() % 28;
        const uint8_t sub = script.Byte();
        const std::string text = script.Bytes(script.Byte() % 48);
        if (client && !client->connection->Ended())
          client->user->HandleMessage(std::string(1, static_cast<char>(code)) + static_cast<char>(sub) +
                                      text);
        break;
      }
    }
    Settle(clients);
    CheckInvariants(*server, clients);
  }
  // Everyone leaves: only the system rooms stay, empty.
  for (auto& c : clients) c->connection->Disconnect();
  Settle(clients);
  CheckInvariants(*server, clients);
  CHECK(server->OnlineUsers.empty());
  CHECK(server->Rooms.size() == static_cast<std::size_t>(CountSystemRooms(*server)));
  for (const auto& entry : server->Rooms) CHECK(entry.Value->Members.empty());
  return 0;
}
