// Throwaway certificates for the TLS tests, made by
// make_test_certificates.sh (which lists the files) in a test's folder.
#pragma once

#include <string>

namespace koru::test {

// Makes the files in dir; a failure fails the calling test.
void MakeTestCertificates(const std::string& dir);

}  // namespace koru::test
