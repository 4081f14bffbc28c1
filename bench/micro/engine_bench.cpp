// Micro-benchmarks of the engine's hot paths: registered-name lookups, the
// fan-out of a room event, and a Hello's answer with many rooms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "act_user.h"
#include "room.h"
#include "server_state.h"
#include "wire.h"

namespace koru {
namespace {

// A connection that only counts what it is given, so the figures are the engine's.
class CountingConnection : public Connection {
 public:
  explicit CountingConnection(uint64_t serial) : serial_(serial) {}
  void Send(const Frame& frame) override {
    ++frames;
    bytes += frame->size();
  }
  void Disconnect() override {}
  uint32_t PeerAddress() const override { return 0x7F000001; }
  uint64_t Serial() const override { return serial_; }
  uint64_t frames = 0, bytes = 0;

 private:
  uint64_t serial_;
};

class NullLog : public LogWriter {
 public:
  void WriteLog(std::string_view) override {}
};

void FindRegistered(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<UserRecord> records(count);
  for (std::size_t i = 0; i < count; ++i) records[i].SetNickname("user" + std::to_string(i));
  RegisteredUsers table;
  table.Adopt(std::move(records));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 1024; ++i) names.push_back("USER" + std::to_string((i * 7919) % count));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(table.Find(names[i++ & 1023]));
}
BENCHMARK(FindRegistered)->Arg(10)->Arg(1000000);

void RoomFanout(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  NullLog log;
  SystemClock clock;
  ServerState server(Settings{}, log, clock);
  std::vector<std::unique_ptr<CountingConnection>> connections;
  std::vector<std::unique_ptr<TActUser>> users;
  for (std::size_t i = 0; i < members; ++i) {
    connections.push_back(std::make_unique<CountingConnection>(i + 1));
    users.push_back(std::make_unique<TActUser>(server, *connections.back()));
    users.back()->Admit();
    users.back()->HandleMessage(std::string("\x1A\x00", 2) + "member" + std::to_string(i) + "\x01");
    users.back()->HandleMessage(std::string("\x00\x00", 2) + "Hall");
  }
  const std::string message = std::string("\x03\x00", 2) + "Hall\x01" + std::string(64, 'x');
  for (auto _ : state) users[0]->HandleMessage(message);
  state.counters["deliveries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * members), benchmark::Counter::kIsRate);
}
BENCHMARK(RoomFanout)->Arg(50)->Arg(500);

// A Hello answers with the whole room list: 20,000 rooms with topics of 60
// bytes make it about 1.6 MB. bytes/hello is what one answer queues;
// built/hello the bytes built anew for it (a list shared with the Hello
// before builds none). With changed=1 a room changes before every Hello, so
// each one builds the list from the rooms: what every Hello cost while the
// list was built for each.
void HelloWithRooms(benchmark::State& state) {
  const auto rooms = static_cast<std::size_t>(state.range(0));
  const bool changed = state.range(1) != 0;
  NullLog log;
  SystemClock clock;
  ServerState server(Settings{}, log, clock);
  for (std::size_t i = 0; i < rooms; ++i) {
    TRoom* room = TRoom::Create(server, "room" + std::to_string(i));
    room->Topic = std::string(60, 't');
  }
  CountingConnection connection(1);
  TActUser user(server, connection);
  user.Admit();
  connection.bytes = 0;
  const std::string hello("\x08\x00", 2);
  uint64_t built = 0;
  Frame last;  // held, so that a new list can't take the old one's address
  for (auto _ : state) {
    if (changed) server.RoomListChanged();  // as a room's entry or topic change does
    user.HandleMessage(hello);
    const Frame& list = server.RoomListFrame();
    if (list != last) built += list->size();
    last = list;
  }
  const auto hellos = static_cast<double>(state.iterations());
  state.counters["bytes/hello"] = static_cast<double>(connection.bytes) / hellos;
  state.counters["built/hello"] = static_cast<double>(built) / hellos;
}
BENCHMARK(HelloWithRooms)->Args({20000, 1})->Args({20000, 0})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace koru
