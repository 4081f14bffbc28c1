// Admission per address at the door, without sockets: the bound on open
// connections, the rate of new ones, the one log line a minute per address
// and kind of refusal, and the table that forgets idle addresses.
#include "address_admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace koru::test {
namespace {

using Clock = AddressAdmission::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint32_t kOne = 0x7F000001;  // 127.0.0.1
constexpr uint32_t kTwo = 0x7F000002;  // 127.0.0.2

TEST(AddressAdmission, OpenConnectionsAreBoundedPerAddressAndGivenBackByTheTicket) {
  AddressAdmission admission({3, 0, 1});
  const auto now = Clock::now();
  std::vector<AdmissionTicket> held;
  for (int i = 0; i < 3; ++i) {
    auto decision = admission.Admit(kOne, now);
    ASSERT_EQ(decision.Verdict, AddressVerdict::Admitted) << i;
    held.push_back(std::move(decision.Ticket));
  }
  EXPECT_EQ(admission.Admit(kOne, now).Verdict, AddressVerdict::TooManyConnections);
  EXPECT_EQ(admission.Admit(kTwo, now).Verdict, AddressVerdict::Admitted);  // another address is its own
  EXPECT_EQ(admission.OpenConnections(kOne), 3u);
  held.erase(held.begin());  // one connection closes
  EXPECT_EQ(admission.OpenConnections(kOne), 2u);
  EXPECT_EQ(admission.Admit(kOne, now).Verdict, AddressVerdict::Admitted);
}

TEST(AddressAdmission, NewConnectionsFollowTheRateAfterTheBurst) {
  struct Case {
    double rate, burst;
    int admittedAtOnce;
    milliseconds later;
    int admittedLater;
  };
  for (const Case& c : {Case{10, 20, 20, milliseconds(500), 5}, Case{1, 1, 1, milliseconds(999), 0},
                        Case{2, 5, 5, seconds(10), 5}}) {
    AddressAdmission admission({0, c.rate, c.burst});
    const auto start = Clock::now();
    int admitted = 0;
    for (int i = 0; i < 100; ++i)
      if (admission.Admit(kOne, start).Verdict == AddressVerdict::Admitted) ++admitted;  // tickets go at once
    EXPECT_EQ(admitted, c.admittedAtOnce) << c.rate << "/" << c.burst;
    admitted = 0;
    for (int i = 0; i < 100; ++i)
      if (admission.Admit(kOne, start + c.later).Verdict == AddressVerdict::Admitted) ++admitted;
    EXPECT_EQ(admitted, c.admittedLater) << c.rate << "/" << c.burst;
  }
}

TEST(AddressAdmission, ARefusalIsWorthALogLineOnceAMinutePerAddressAndKind) {
  AddressAdmission admission({1, 0, 1});
  const auto start = Clock::now();
  auto held = admission.Admit(kOne, start).Ticket;
  std::vector<bool> logged;
  for (const auto at : {seconds(0), seconds(1), seconds(59), seconds(60), seconds(61)})
    logged.push_back(admission.Admit(kOne, start + at).LogRefusal);
  EXPECT_EQ(logged, (std::vector<bool>{true, false, false, true, false}));
  // The listener's own refusals (IP list, bans) count apart from the limits.
  EXPECT_TRUE(admission.NoteRefusal(kOne, AddressVerdict::Denied, start + seconds(61)));
  EXPECT_FALSE(admission.NoteRefusal(kOne, AddressVerdict::Denied, start + seconds(62)));
}

TEST(AddressAdmission, IdleAddressesAreForgottenSoTheTableStaysBounded) {
  AddressAdmission admission({32, 10, 20});
  const auto start = Clock::now();
  // Many addresses, each one connection opened and closed.
  for (uint32_t i = 0; i < 5000; ++i) admission.Admit(0x0A000000 + i, start + milliseconds(i));
  EXPECT_LT(admission.TrackedAddresses(), 2100u);  // swept as the table doubled
  // One address with a connection open is never forgotten.
  auto held = admission.Admit(kOne, start).Ticket;
  for (uint32_t i = 0; i < 5000; ++i) admission.Admit(0x0B000000 + i, start + seconds(100) + milliseconds(i));
  EXPECT_EQ(admission.OpenConnections(kOne), 1u);
  EXPECT_LT(admission.TrackedAddresses(), 2100u);
}

}  // namespace
}  // namespace koru::test
