// The console shows a key the file lacks with the server's default, so that
// saving from the console never changes what the server makes of it.
#include <gtest/gtest.h>

#include "configuration.h"
#include "settings.h"

namespace koru::test {
namespace {

// Reads the same profile text once as the server does and once as the console does, then compares
// every value both sides hold. The cases are an empty file, garbled numbers, an empty value, and a
// Limits section that is partly set or holds a non-number.
TEST(ConsoleDefaults, AreTheServersForEveryKeyBothRead) {
  for (const char* text :
       {"", "[General]\r\nPort=x\r\nMaximum number of user rooms=\r\n[Users]\r\nTimeout=abc\r\n",
        "[Limits]\r\nConnections per address=4\r\nRegistered users=x\r\nRegistrations per address=3\r\n",
        "[Limits]\r\nRooms per user=7\r\n", "[Limits]\r\nRooms per user=many\r\n"}) {
    const Settings server = ReadSettings(ProfileFile::FromText(text));
    // Only the console's read passes kConsoleProfileLimits to FromText, yet it must still end with
    // the server's values.
    const Configuration console = ReadConfiguration(ProfileFile::FromText(text, kConsoleProfileLimits));
    // Streaming text into each check makes a failure name the input that caused it.
    EXPECT_EQ(console.Chatname, server.Chatname) << text;
    EXPECT_EQ(console.Port, server.Port) << text;
    EXPECT_EQ(console.BindTo, server.BindTo) << text;
    EXPECT_EQ(console.MaxUserRooms, server.MaxUserRooms) << text;
    EXPECT_EQ(console.CuiFile, server.CuiFile) << text;
    EXPECT_EQ(console.OnlyRegistered, server.OnlyRegistered) << text;
    EXPECT_EQ(console.MaxUsers, server.MaxUsers) << text;
    EXPECT_EQ(console.RegistrationDigest, server.RegistrationPassword) << text;
    // The console's IPList goes through SplitCommaText so that it can be compared with the
    // server's UserIPList vector.
    EXPECT_EQ(SplitCommaText(console.IPList), server.UserIPList) << text;
    EXPECT_EQ(console.Timeout, server.Timeout) << text;
    EXPECT_EQ(console.UpdateInterval, server.BannerInterval) << text;
    EXPECT_EQ(console.ConnectionsPerAddress, server.ConnectionsPerAddress) << text;
    EXPECT_EQ(console.ConnectionRatePerAddress, server.ConnectionRatePerAddress) << text;
    EXPECT_EQ(console.ConnectionBurstPerAddress, server.ConnectionBurstPerAddress) << text;
    EXPECT_EQ(console.MaxRegisteredUsers, server.MaxRegisteredUsers) << text;
    EXPECT_EQ(console.RegistrationsPerAddress, server.RegistrationsPerAddress) << text;
    EXPECT_EQ(console.RoomsPerUser, server.RoomsPerUser) << text;
  }
}

}  // namespace
}  // namespace koru::test
