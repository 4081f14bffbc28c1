// The soak client: hundreds of simulated chat clients on one thread, talking
// to one koru3srv on a loopback port for a bounded time. They send every
// request at random with valid and invalid fields, register, join, moderate,
// disconnect abruptly, and some never read. At the end it checks that the
// server still serves, and that every registration the server acknowledged is
// in the user database byte for byte (deleted ones are gone).
//
//   koru_soak_client PORT SECONDS CLIENTS UDB_PATH [SEED [NAME_PREFIX]]
//   koru_soak_client --free-port
//
// Exit code 0 when every check passed; the last line is a summary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "user_record.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// kEnd ends every message in both directions and kSep splits the fields inside one; every text
// built here keeps kEnd out of its fields so that a request can never end early.
constexpr char kEnd = 0x1F;
constexpr char kSep = 0x01;

// Seeded once in main from SEED or a random device; every random choice in the client draws from
// it.
std::mt19937 rng;

// Both ends are included, so Rand(0, 7) can pick any of the eight rooms.
int Rand(int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}
// True when the draw from 0..99 falls below percent, e.g. Chance(10) holds for 10 of the 100
// equally likely values.
bool Chance(int percent) {
  return Rand(0, 99) < percent;
}

// Puts kSep only between fields: {"a", "b"} gives "a", kSep, "b", and an empty list gives an empty
// string.
std::string Join(std::initializer_list<std::string> fields) {
  std::string s;
  bool first = true;
  for (const auto& f : fields) {
    if (!first) s += kSep;
    s += f;
    first = false;
  }
  return s;
}

// Length 0..max with any byte but kEnd, which becomes '?'; kSep may still appear, so such a field
// can split into more fields on the server.
std::string RandomBytes(int max) {
  std::string s(static_cast<std::size_t>(Rand(0, max)), '\0');
  for (auto& c : s) {
    c = static_cast<char>(Rand(0, 255));
    if (c == kEnd) c = '?';
  }
  return s;
}

// Printable ASCII without the space, so this text never holds kSep or kEnd and always stays one
// field.
std::string RandomText(int min, int max) {
  std::string s(static_cast<std::size_t>(Rand(min, max)), ' ');
  for (auto& c : s) c = static_cast<char>(Rand(33, 126));
  return s;
}

// What the file must say about a nickname.
struct Expected {
  // Unknown means an answer may or may not have been applied, so the check accepts either outcome.
  enum Kind { Present, Absent, Unknown } kind = Unknown;
  koru::UserRecord record;  // for Present: the fields the check compares
};
// Keyed by nickname: OnMessage fills it from acknowledgements, Close downgrades entries to
// Unknown, and only CheckDatabase reads it at the end.
std::map<std::string, Expected> accounts;

// Printed in reports; of these, only badFrames fails the run.
struct Stats {
  long connects = 0, refusedConnects = 0, requests = 0, messages = 0, droppedByServer = 0, abrupt = 0,
       badFrames = 0, registrations = 0, changes = 0, deletions = 0, silentClients = 0;
} stats;

const char* const kRooms[] = {"Hall", "Den", "Lab", "Attic", "Cellar", "Porch", "Loft", "Yard"};

// One simulated client; fd -1 means it is not connected and waits for reconnectAt.
struct Sim {
  int id = 0;
  // Incremented on each Connect and made part of the nickname, so every connection uses a fresh
  // name.
  int generation = 0;
  int fd = -1;
  // True from the non-blocking connect until poll reports it finished.
  bool connecting = false;
  bool loggedIn = false;
  bool silent = false;  // never reads
  std::string nickname;
  // in holds received bytes not yet up to a kEnd; out holds queued requests not yet sent.
  std::string in, out;
  // Rooms this client asked to join; the server's answer is not checked.
  std::vector<std::string> rooms;
  Clock::time_point nextAction{}, reconnectAt{};
  // The account this connection is logged in under, and a request about it
  // whose answer has not come yet.
  bool registered = false;
  // The password of the account as last acknowledged; change, deletion and sub-16 requests send
  // it.
  int32_t password = 0;
  std::optional<koru::UserRecord> pendingRecord;
  // Compared with the sub byte of an answer to match it to the pending request.
  uint8_t pendingSub = 0;
  // Answers are matched to the front entry first, so the order here must follow the order the
  // requests went out.
  std::deque<std::string> otherRegistrations;  // registrations of other names not answered yet
};

// Sized once in main and never resized, so references to its elements stay valid.
std::vector<Sim> sims;
uint16_t port = 0;
// A different prefix per run keeps new nicknames apart from records an earlier run left in the
// same database.
std::string namePrefix = "s";  // one per run against the same server

// May pick this client itself; one that has not connected yet has an empty nickname and yields
// "nobody".
std::string OtherNickname() {
  const Sim& other = sims[static_cast<std::size_t>(Rand(0, static_cast<int>(sims.size()) - 1))];
  return other.nickname.empty() ? "nobody" : other.nickname;
}

// A request is code byte, sub byte, text, kEnd: Queue(s, 26, 0, "s3_1" + kSep) adds 2 + 5 + 1 = 8
// bytes; Write sends them later.
void Queue(Sim& s, uint8_t code, uint8_t sub, const std::string& text) {
  s.out += static_cast<char>(code);
  s.out += static_cast<char>(sub);
  s.out += text;
  s.out += kEnd;
  ++stats.requests;
}

void Close(Sim& s, bool abrupt) {
  if (s.fd < 0) return;
  // A linger of zero seconds makes close reset the connection instead of ending it in order,
  // discarding unsent data.
  if (abrupt) {
    const linger hard{1, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  close(s.fd);
  s.fd = -1;
  // A request about the account that got no answer may or may not have been
  // handled: the check accepts either.
  if (s.pendingRecord) accounts[s.nickname].kind = Expected::Unknown;
  // Pending registrations of other names become Unknown only if the name is already in accounts;
  // an unanswered one never adds an entry.
  for (const auto& name : s.otherRegistrations)
    if (accounts.contains(name)) accounts[name].kind = Expected::Unknown;
  s.pendingRecord.reset();
  s.otherRegistrations.clear();
  // The main loop calls Connect once this time has passed.
  s.reconnectAt = Clock::now() + std::chrono::milliseconds(Rand(50, 1500));
}

// Every per-connection field is reset first, so no answer or plan from the previous connection
// carries over; the second connection of sim 3 is named "s3_2".
void Connect(Sim& s) {
  s.generation++;
  s.nickname = namePrefix + std::to_string(s.id) + "_" + std::to_string(s.generation);
  s.in.clear();
  s.out.clear();
  s.rooms.clear();
  s.loggedIn = false;
  s.registered = false;
  s.pendingRecord.reset();
  s.otherRegistrations.clear();
  // About one connection in twenty is silent.
  s.silent = Chance(5);
  s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.fd < 0) {
    s.reconnectAt = Clock::now() + 1s;
    return;
  }
  if (s.silent) {
    const int small = 4096;
    // A small receive buffer fills soon, so the server's output to a client that never reads backs
    // up quickly.
    setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ++stats.silentClients;
  }
  const int one = 1;
  setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS is the normal result of a non-blocking connect; poll reports completion, and any
  // other error retries after 500 ms.
  const int r = connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0 && errno != EINPROGRESS) {
    ++stats.refusedConnects;
    close(s.fd);
    s.fd = -1;
    s.reconnectAt = Clock::now() + 500ms;
    return;
  }
  s.connecting = true;
  ++stats.connects;
  // The greeting comes first; the login goes out with it queued.
  Queue(s, 26, 0, s.nickname + kSep);
  // Random actions start only after this time and only once loggedIn is set.
  s.nextAction = Clock::now() + std::chrono::milliseconds(Rand(100, 600));
}

// Builds the record the check expects; it is always enabled, and the digest field takes the number
// the request sends in decimal.
koru::UserRecord Record(const std::string& nickname, int32_t password, const std::string& p1,
                        const std::string& p2, const std::string& p3, bool invisible) {
  koru::UserRecord r;
  r.SetNickname(nickname);
  r.SetPasswordDigest(password);
  r.SetProfile1(p1);
  r.SetProfile2(p2);
  r.SetProfile3(p3);
  r.SetInvisible(invisible);
  r.SetEnabled(true);
  return r;
}

// Declared ahead because RandomAction flushes a half message through it before closing.
void Write(Sim& s);

// At most one account request is in flight per connection, and none while registrations of other
// names wait, so a code-7 answer matches only one thing: unregistered sends sub 15, registered
// sends sub 18 three times in ten and sub 17 otherwise.
void AccountRequest(Sim& s) {
  if (s.pendingRecord || !s.otherRegistrations.empty()) return;
  const std::string p1 = RandomText(0, 100), p2 = RandomText(0, 90), p3 = RandomText(0, 300);
  const bool invisible = Chance(20);
  // A 32-bit draw cast to int32_t may be negative; to_string then writes the minus sign.
  const int32_t password = static_cast<int32_t>(rng());
  if (!s.registered) {
    s.pendingSub = 15;
    s.pendingRecord = Record(s.nickname, password, p1, p2, p3, invisible);
    Queue(s, 7, 15, Join({s.nickname, std::to_string(password), p1, p2, p3, invisible ? "1" : "0"}));
  } else if (Chance(30)) {
    s.pendingSub = 18;
    // For sub 18 only the presence of pendingRecord matters; its contents are never read.
    s.pendingRecord = koru::UserRecord{};
    Queue(s, 7, 18, std::to_string(s.password));
  } else {
    s.pendingSub = 17;
    s.pendingRecord = Record(s.nickname, password, p1, p2, p3, invisible);
    Queue(s, 7, 17,
          Join({std::to_string(s.password), std::to_string(password), p1, p2, p3, invisible ? "1" : "0"}));
  }
}

void RandomAction(Sim& s) {
  // A room from kRooms when none was joined or one time in ten, otherwise one of the joined rooms.
  const std::string room = s.rooms.empty() || Chance(10)
                               ? kRooms[Rand(0, 7)]
                               : s.rooms[Rand(0, static_cast<int>(s.rooms.size()) - 1)];
  const std::string other = OtherNickname();
  // Each of the 26 cases is equally likely, so the request shared by cases 0 to 3 makes up 4 in 26
  // actions.
  switch (Rand(0, 25)) {
    case 0:
    case 1:
    case 2:
    case 3:
      Queue(s, 3, Chance(10) ? 13 : 0, room + kSep + RandomText(1, 200));
      break;
    case 4:
      Queue(s, 0, 0, room);
      if (std::find(s.rooms.begin(), s.rooms.end(), room) == s.rooms.end()) s.rooms.push_back(room);
      break;
    case 5:
      Queue(s, 17, 0, room);
      std::erase(s.rooms, room);
      break;
    case 6:
      Queue(s, 1, 0, Join({room, other}));
      break;
    case 7:
      // Each list is indexed with a range matching its size, e.g. Rand(0, 3) for the four codes.
      Queue(s, static_cast<uint8_t>(std::vector<int>{12, 16, 20, 21}[Rand(0, 3)]),
            static_cast<uint8_t>(std::vector<int>{0, '0', '1', '2', 21, 22}[Rand(0, 5)]),
            Join({room, other}));
      break;
    case 8:
      Queue(s, 4, static_cast<uint8_t>(Rand(0, 255)),
            Join({room, RandomText(0, 40), Chance(50) ? "00FF00" : RandomText(0, 8),
                  std::to_string(Rand(-2, 30)), Chance(50) ? "1" : "0", Chance(20) ? "1" : "0"}));
      break;
    case 9:
      Queue(s, 24, 0, Join({other, RandomText(1, 100)}));
      break;
    case 10:
      Queue(s, 2, 0, Join({other, RandomText(1, 50)}));
      break;
    case 11:
      Queue(s, 13, Chance(50) ? 22 : 0, RandomText(0, 30));
      break;
    case 12:
      Queue(s, 9, static_cast<uint8_t>(std::vector<int>{0, 21, 22, 7}[Rand(0, 3)]), "");
      break;
    case 13:
      Queue(s, 18, 0, Chance(70) ? "A0B1C2" : RandomBytes(8));
      break;
    case 14:
      Queue(s, 23, 0, Chance(80) ? other : RandomBytes(30));
      break;
    case 15:
      Queue(s, 8, 0, "");
      break;
    case 16:
    case 17:
      AccountRequest(s);
      break;
    case 18:
      // Sent only while registered, with the current password, and never while an account request
      // waits.
      if (s.registered && !s.pendingRecord) Queue(s, 7, 16, std::to_string(s.password));
      break;
    case 19:
      Queue(s, 22, 0, Join({other, "1"}));
      break;
    case 20:
      Queue(s, 6, 0, room);
      break;
    case 21:  // anything at all
      // Any code and sub with three random fields, the last one 4000 bytes long one time in
      // twenty; kEnd never appears, so the stream still splits right.
      Queue(s, static_cast<uint8_t>(Rand(0, 255)), static_cast<uint8_t>(Rand(0, 255)),
            Join({RandomBytes(40), RandomBytes(40), RandomBytes(Chance(5) ? 4000 : 40)}));
      break;
    case 22:  // a registration under someone else's name, or a bad one
      if (!s.pendingRecord) {
        std::string name = Chance(50) ? other : RandomBytes(25);
        // RandomBytes already keeps kEnd out; replacing kSep keeps the name one field.
        std::replace(name.begin(), name.end(), kSep, '!');
        Queue(s, 7, 15, Join({name, "1", "", "", "", ""}));
        // Queued in the same order as the request, matching the order OnMessage pops answers.
        s.otherRegistrations.push_back(name);
      }
      break;
    case 23:  // a login under another name
      // Skipped while an account request waits; an accepted login clears registered in OnMessage.
      if (!s.pendingRecord) Queue(s, 26, 0, Join({other, "0"}));
      break;
    case 24:  // half a message, then gone
      if (Chance(30)) {
        // No kEnd follows, so the server receives a request that is never finished; half the
        // closes after it are abrupt.
        s.out += std::string("\x03\x00", 2) + room + kSep + "and then";
        ++stats.abrupt;
        Write(s);
        Close(s, Chance(50));
      }
      break;
    case 25:
      if (Chance(20)) {
        ++stats.abrupt;
        Close(s, Chance(50));
      }
      break;
  }
}

// Byte 0 is the code, byte 1 the sub and byte 2 the result; anything shorter counts in badFrames,
// which fails the run.
void OnMessage(Sim& s, const std::string& m) {
  ++stats.messages;
  if (m.size() < 3) {
    ++stats.badFrames;
    return;
  }
  const auto code = static_cast<uint8_t>(m[0]), sub = static_cast<uint8_t>(m[1]),
             result = static_cast<uint8_t>(m[2]);
  if (code == 26 && result == 0) {
    // A login under another name makes the account a different one: this
    // simulation keeps only its own.
    s.loggedIn = true;
    s.registered = false;
  }
  // Counted only for the reports.
  if (code == 15) ++stats.droppedByServer;
  // The pending account request is settled by an answer with its sub, or with sub 0 and result 14;
  // either way pendingRecord clears, and only result 0 changes the expectation, e.g. an answer of
  // 7, 15, 0 to a registration makes the name Present with the record sent.
  if (code == 7 && s.pendingRecord && (sub == s.pendingSub || (sub == 0 && result == 14))) {
    if (result == 0) {
      Expected& e = accounts[s.nickname];
      if (s.pendingSub == 18) {
        e.kind = Expected::Absent;
        s.registered = false;
        ++stats.deletions;
      } else {
        e.kind = Expected::Present;
        e.record = *s.pendingRecord;
        s.registered = true;
        // After a change, the new password becomes the one the next change or deletion sends.
        s.password = s.pendingRecord->PasswordDigest();
        ++(s.pendingSub == 15 ? stats.registrations : stats.changes);
      }
    }
    s.pendingRecord.reset();
  } else if (code == 7 && sub == 15 && !s.otherRegistrations.empty()) {
    // The answer to a registration of another name: it took a name nobody
    // held, with these fields.
    if (result == 0) {
      Expected& e = accounts[s.otherRegistrations.front()];
      e.kind = Expected::Present;
      // These fields mirror the request queued in case 22: password 1, three empty profiles,
      // visible.
      e.record = Record(s.otherRegistrations.front(), 1, "", "", "", false);
      ++stats.registrations;
    }
    // Popped whatever the result, so the next answer matches the next queued name.
    s.otherRegistrations.pop_front();
  }
}

// Reads until the socket would block; a return of 0 or a real error closes the sim, and then no
// message is parsed.
void Read(Sim& s) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(s.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      s.in.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Close(s, false);  // the server ended it
    return;
  }
  std::size_t start = 0;
  // Hands each complete message to OnMessage and keeps the rest: with "AB", kEnd, "CD" in the
  // buffer, "AB" is handled and "CD" waits for its end.
  for (std::size_t end; (end = s.in.find(kEnd, start)) != std::string::npos; start = end + 1)
    OnMessage(s, s.in.substr(start, end - start));
  // One erase after the loop moves the leftover bytes once instead of once per message.
  s.in.erase(0, start);
}

void Write(Sim& s) {
  while (!s.out.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, so the
    // sim is closed rather than the process ended.
    const ssize_t n = send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      s.out.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    Close(s, false);
    return;
  }
}

// A fresh connection that logs in and asks for the server information.
bool ServerAnswers() {
  // A blocking socket with a 10-second receive timeout: a server that hangs makes recv fail and
  // the probe return false.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return false;
  }
  // The probe succeeds once the received bytes contain the three-byte sequence searched for below;
  // end of stream, error or timeout before it gives false.
  const std::string hello = std::string("\x08\x00", 2) + kEnd;
  send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  std::string in;
  char buffer[4096];
  bool users = false;
  while (!users) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<std::size_t>(n));
    users = in.find(std::string("\x0A\x05\x00", 3)) != std::string::npos;
  }
  close(fd);
  return users;
}

// The file must hold whole records, otherwise it counts as one failure and nothing else is
// checked; records that are not free are grouped by nickname.
int CheckDatabase(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  int failures = 0;
  if (bytes.size() % koru::kUserRecordSize != 0) {
    std::printf("FAIL: the user database has %zu bytes, not whole records\n", bytes.size());
    return 1;
  }
  std::map<std::string, std::vector<koru::UserRecord>> used;
  for (std::size_t at = 0; at < bytes.size(); at += koru::kUserRecordSize) {
    const auto r = koru::UserRecord::FromBytes(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
    if (!r.IsFree()) used[r.Nickname()].push_back(r);
  }
  // The bytes the check compares: everything but the colour and the two dates,
  // which the server sets from the clock and from colour requests.
  const auto same = [](const koru::UserRecord& a, const koru::UserRecord& b) {
    // All bytes before kColourAt must match, plus the single bytes at the three offsets that
    // follow.
    return std::equal(a.bytes().begin(), a.bytes().begin() + koru::UserRecord::kColourAt,
                      b.bytes().begin()) &&
           a.bytes()[koru::UserRecord::kInvisibleAt] == b.bytes()[koru::UserRecord::kInvisibleAt] &&
           a.bytes()[koru::UserRecord::kEnabledAt] == b.bytes()[koru::UserRecord::kEnabledAt] &&
           a.bytes()[koru::UserRecord::kChatOPAt] == b.bytes()[koru::UserRecord::kChatOPAt];
  };
  int present = 0, absent = 0, unknown = 0;
  for (const auto& [nickname, expected] : accounts) {
    const auto found = used.find(nickname);
    const std::size_t count = found == used.end() ? 0 : found->second.size();
    // Two records under one nickname is a failure whatever was expected.
    if (count > 1) {
      std::printf("FAIL: %s has %zu records\n", nickname.c_str(), count);
      ++failures;
      continue;
    }
    switch (expected.kind) {
      case Expected::Present:
        // Present needs exactly one record, equal under same; Absent needs none; Unknown accepts
        // either; nicknames missing from accounts are never checked.
        if (count == 0 || !same(found->second.front(), expected.record)) {
          std::printf("FAIL: %s: %s\n", nickname.c_str(),
                      count == 0 ? "acknowledged but missing" : "bytes differ");
          ++failures;
        } else {
          ++present;
        }
        break;
      case Expected::Absent:
        ++absent;
        if (count != 0) {
          std::printf("FAIL: %s: deletion acknowledged but the record is there\n", nickname.c_str());
          ++failures;
        }
        break;
      case Expected::Unknown:
        ++unknown;
        break;
    }
  }
  std::printf(
      "database: %zu records, %d acknowledged present and equal, %d acknowledged deleted and gone, %d "
      "unsettled\n",
      bytes.size() / koru::kUserRecordSize, present, absent, unknown);
  // Returns the number of failures so main can add it to its own.
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  // sin_port stays 0 from a{}, so bind lets the kernel choose the port and getsockname reads it
  // back.
  if (argc == 2 && std::string(argv[1]) == "--free-port") {
    // A free TCP port on the loopback address, for the script.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return 1;
    close(fd);
    std::printf("%u\n", ntohs(a.sin_port));
    return 0;
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT SECONDS CLIENTS UDB_PATH [SEED]\n", argv[0]);
    return 2;
  }
  port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int seconds = std::atoi(argv[2]);
  const int clients = std::atoi(argv[3]);
  const std::string udb = argv[4];
  // An empty SEED counts as none; the seed is printed so it can be passed again.
  const unsigned seed = argc > 5 && *argv[5] ? static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10))
                                             : std::random_device{}();
  if (argc > 6) namePrefix = argv[6];
  rng.seed(seed);
  std::printf("soak: %d clients for %d s on 127.0.0.1:%u, seed %u\n", clients, seconds, port, seed);
  std::fflush(stdout);

  sims.resize(static_cast<std::size_t>(clients));
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    sims[static_cast<std::size_t>(i)].id = i;
    // First connections are spread over the first three seconds.
    sims[static_cast<std::size_t>(i)].reconnectAt = start + std::chrono::milliseconds(Rand(0, 3000));
  }
  const auto end = start + std::chrono::seconds(seconds);
  auto nextReport = start + 10s;
  std::vector<pollfd> fds;
  std::vector<std::size_t> owners;
  int probeFailures = 0;
  // Each pass connects sims that are due, runs due actions, polls every open socket for up to 10
  // ms, handles the events and reports every 10 seconds.
  while (Clock::now() < end) {
    const auto now = Clock::now();
    for (auto& s : sims) {
      if (s.fd < 0) {
        if (now >= s.reconnectAt) Connect(s);
        continue;
      }
      if (!s.connecting && s.loggedIn && now >= s.nextAction) {
        // Several requests at once now and then, as a pasted burst would be.
        for (int i = Chance(10) ? Rand(2, 20) : 1; i > 0 && s.fd >= 0; --i) RandomAction(s);
        s.nextAction = now + std::chrono::milliseconds(Rand(50, 700));
      }
    }
    fds.clear();
    owners.clear();
    for (std::size_t i = 0; i < sims.size(); ++i) {
      Sim& s = sims[i];
      if (s.fd < 0) continue;
      // Silent clients stop asking for POLLIN once connected, so their input is never read.
      short events = s.silent && !s.connecting ? 0 : POLLIN;
      if (s.connecting || !s.out.empty()) events |= POLLOUT;
      fds.push_back({s.fd, events, 0});
      owners.push_back(i);
    }
    poll(fds.data(), fds.size(), 10);
    for (std::size_t k = 0; k < fds.size(); ++k) {
      Sim& s = sims[owners[k]];
      // A sim closed earlier in this pass now has fd -1, so its stale entry is skipped.
      if (s.fd != fds[k].fd) continue;
      if (s.connecting && (fds[k].revents & (POLLOUT | POLLERR | POLLHUP))) {
        int error = 0;
        socklen_t length = sizeof error;
        // SO_ERROR yields the outcome of the non-blocking connect.
        getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
          ++stats.refusedConnects;
          Close(s, false);
          continue;
        }
        s.connecting = false;
        s.loggedIn = true;  // requests may follow the login at once; the server handles them in order
      }
      // POLLHUP and POLLERR also go to Read, so recv reports the end and the sim closes.
      if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) Read(s);
      if (s.fd >= 0 && !s.connecting && !s.out.empty()) Write(s);
      // A silent client notices its end only when a write fails.
      if (s.fd >= 0 && s.silent && (fds[k].revents & (POLLHUP | POLLERR))) Close(s, false);
    }
    if (Clock::now() >= nextReport) {
      nextReport += 10s;
      // Probes from a fresh connection while the clients run; each failure fails the run at the
      // end.
      if (!ServerAnswers()) ++probeFailures;
      long online = 0;
      for (const auto& s : sims) online += s.fd >= 0;
      std::printf(
          "soak: %3lds connected %ld, connects %ld, requests %ld, messages %ld, dropped by server %ld\n",
          static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()),
          online, stats.connects, stats.requests, stats.messages, stats.droppedByServer);
      std::fflush(stdout);
    }
  }

  // Everyone answers what is still on its way, then leaves.
  const auto settle = Clock::now() + 3s;
  // For up to three seconds, non-silent clients read late answers so acknowledgements still reach
  // accounts; it stops early when none is left.
  while (Clock::now() < settle) {
    fds.clear();
    owners.clear();
    for (std::size_t i = 0; i < sims.size(); ++i)
      if (sims[i].fd >= 0 && !sims[i].silent && !sims[i].connecting) {
        fds.push_back({sims[i].fd, POLLIN, 0});
        owners.push_back(i);
      }
    if (fds.empty()) break;
    poll(fds.data(), fds.size(), 50);
    for (std::size_t k = 0; k < fds.size(); ++k)
      if (fds[k].revents) Read(sims[owners[k]]);
  }
  // Close marks every still-unanswered account request Unknown before the check reads accounts.
  for (auto& s : sims) Close(s, false);

  int failures = 0;
  if (probeFailures > 0) {
    std::printf("FAIL: the server did not answer %d of its probes\n", probeFailures);
    ++failures;
  }
  // One more probe after every client has left.
  if (!ServerAnswers()) {
    std::printf("FAIL: the server does not answer after the soak\n");
    ++failures;
  }
  if (stats.badFrames > 0) {
    std::printf("FAIL: %ld server messages shorter than three bytes\n", stats.badFrames);
    ++failures;
  }
  failures += CheckDatabase(udb);
  std::printf(
      "soak: connects %ld (refused %ld), requests %ld, messages %ld, silent clients %ld, dropped by server "
      "%ld, "
      "abrupt ends %ld, registrations %ld, profile changes %ld, deletions %ld\n",
      stats.connects, stats.refusedConnects, stats.requests, stats.messages, stats.silentClients,
      stats.droppedByServer, stats.abrupt, stats.registrations, stats.changes, stats.deletions);
  std::printf("soak client: %s\n", failures == 0 ? "all checks passed" : "FAILED");
  // Exit 0 only when no check failed.
  return failures == 0 ? 0 : 1;
}
