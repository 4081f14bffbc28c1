// The certificate store on its own: which files it refuses and in what words,
// and how often a renewal that went wrong is said.
#include "certificate_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "temp_folder.h"
#include "test_certificates.h"

namespace koru::test {
namespace {

using Trigger = CertificateStore::Trigger;

class CertificateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeTestCertificates(folder.Dir()); }
  TempFolder folder;
};

TEST_F(CertificateStoreTest, AnUnusablePairIsRefusedNamingTheFileAndTheProblem) {
  std::filesystem::create_directory(folder / "folder.pem");
  folder.Write("huge.pem", std::string(kMaxCredentialFile + 1, 'a'));
  struct Case {
    const char* certificate;
    const char* key;
    std::string problem;
  };
  const Case cases[] = {
      {"", "server.key", "[TLS] Certificate and Key must name a certificate and a key file"},
      {"missing.pem", "server.key",
       "the certificate file " + folder / "missing.pem" + " can't be read: No such file"},
      {"folder.pem", "server.key",
       "the certificate file " + folder / "folder.pem" + " is not a regular file"},
      {"huge.pem", "server.key", "the certificate file " + folder / "huge.pem" + " is larger than 1 MiB"},
      {"server.key", "server.key",
       "the certificate file " + folder / "server.key" + " can't be used: no PEM"},
      {"server.pem", "server.pem", "the key file " + folder / "server.pem" + " can't be used: "},
      {"server.pem", "ca.key",
       "the key file " + folder / "ca.key" + " does not belong to the certificate in " +
           folder / "server.pem"},
      {"server.pem", "encrypted.key",
       "the key file " + folder / "encrypted.key" +
           " is encrypted; the server needs the key without a pass phrase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + " with " + c.key);
    CertificateStore store(*c.certificate ? folder / c.certificate : "", folder / c.key);
    const std::string problem = store.Load();
    EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem) << problem;
    EXPECT_EQ(store.Current(), nullptr);
  }
}

// A renewal that writes the certificate before its key passes through a
// broken pair: said once (not at every housekeeping pass, but again when a
// signal asks), the pair in use stays, and the whole new pair is then taken.
TEST_F(CertificateStoreTest, ABrokenPairIsSaidOnceAndTheWholeNewPairIsTaken) {
  CertificateStore store(folder / "server.pem", folder / "server.key");
  ASSERT_EQ(store.Load(), "");
  const auto first = store.Current();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(store.Check(Trigger::Housekeeping), "");
  EXPECT_EQ(store.Check(Trigger::Signal), "TLS certificate unchanged: " + folder / "server.pem");
  EXPECT_EQ(store.Current(), first);

  folder.Write("server.pem", folder.Read("wronghost.pem"));
  const std::string warning = store.Check(Trigger::Housekeeping);
  EXPECT_EQ(warning, "WARNING: The TLS certificate was not reloaded: the key file " + folder / "server.key" +
                         " does not belong to the certificate in " + folder / "server.pem" +
                         "; the certificate loaded before stays in use.");
  EXPECT_EQ(store.Check(Trigger::Housekeeping), "");
  EXPECT_EQ(store.Check(Trigger::Signal), warning);
  EXPECT_EQ(store.Current(), first);

  folder.Write("server.key", folder.Read("wronghost.key"));
  const std::string reloaded = store.Check(Trigger::Housekeeping);
  EXPECT_EQ(reloaded.rfind("TLS certificate reloaded from " + folder / "server.pem" + ", valid until ", 0),
            0u)
      << reloaded;
  EXPECT_NE(store.Current(), first);
  EXPECT_EQ(store.Check(Trigger::Housekeeping), "");

  // Broken, mended back to the pair in use, and broken the same way again:
  // the second time is news too.
  folder.Write("server.pem", folder.Read("selfsigned.pem"));
  const std::string again = store.Check(Trigger::Housekeeping);
  EXPECT_NE(again.find("does not belong"), std::string::npos) << again;
  folder.Write("server.pem", folder.Read("wronghost.pem"));
  EXPECT_EQ(store.Check(Trigger::Housekeeping), "");
  folder.Write("server.pem", folder.Read("selfsigned.pem"));
  EXPECT_EQ(store.Check(Trigger::Housekeeping), again);
}

}  // namespace
}  // namespace koru::test
