/*
 * Runs the certificate script with bash, quoting its path and the folder; a non-zero exit status
 * fails the test.
 */
#include "test_certificates.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace koru::test {

void MakeTestCertificates(const std::string& dir) {
  const std::string command = "bash '" KORU_TEST_CERTIFICATE_SCRIPT "' '" + dir + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace koru::test
