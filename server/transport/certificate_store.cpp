/*
 * Reads the certificate and key files and builds a TLS server context from them, keeping the
 * context in use for new connections. Build does the reading and checking, and returns either a
 * context or a problem in words, always with a fingerprint. The fingerprint is the SHA-256 of both
 * files' bytes, or the problem text itself when a file can't be read or isn't configured. Load
 * installs the first context. Check compares each new fingerprint with the loaded one and with the
 * last failed one, to decide whether to swap the context and whether anything is worth reporting.
 */
#include "certificate_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "session_tickets.h"
#include "tls_stream.h"

namespace koru {
namespace {

// The key's bytes are wiped from our buffer once OpenSSL holds its own copy.
struct WipedOnExit {
  std::string& bytes;
  // The destructor wipes whatever the string holds when the scope ends, so every early return from
  // Build is covered.
  ~WipedOnExit() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Reads a whole small regular file. A named pipe or device is refused before
// it could hold up the loop; so is a file beyond the bound.
std::string ReadCredentialFile(const std::string& path, const std::string& name, std::string& bytes) {
  // O_NONBLOCK keeps the open itself from waiting on a pipe that has no writer; the file type is
  // checked right after.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return name + " can't be read: " + std::generic_category().message(errno);
  struct stat info {};
  std::string problem;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) problem = name + " is not a regular file";
  // One byte of room beyond the bound lets an oversized file show itself. A file of exactly
  // 1048576 bytes ends at end of file with that size, while a longer one fills all 1048577 bytes,
  // ends the loop, and is refused below.
  bytes.resize(kMaxCredentialFile + 1);
  std::size_t size = 0;
  while (problem.empty() && size < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + size, bytes.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) problem = name + " can't be read: " + std::generic_category().message(errno);
    // A read of 0 is end of file; a failed read has already set the problem and also stops the
    // loop.
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (problem.empty() && size > kMaxCredentialFile) problem = name + " is larger than 1 MiB";
  OPENSSL_cleanse(bytes.data() + size, bytes.size() - size);
  bytes.resize(problem.empty() ? size : 0);
  return problem;
}

// The raw 32-byte digest, not hex text, used only to compare fingerprints.
std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// "Jun  1 12:00:00 2026 GMT": the end of the loaded certificate's validity.
std::string ValidUntil(ssl::context& context) {
  // If there is no loaded certificate or the memory BIO can't be made, a placeholder phrase stands
  // in for the date.
  const X509* certificate = SSL_CTX_get0_certificate(context.native_handle());
  BIO* text = BIO_new(BIO_s_mem());
  if (!certificate || !text) {
    BIO_free(text);
    return "an unknown date";
  }
  ASN1_TIME_print(text, X509_get0_notAfter(certificate));
  char* data = nullptr;
  // The memory BIO's text is not null-terminated, so its length comes from BIO_get_mem_data.
  const long size = BIO_get_mem_data(text, &data);
  std::string result(data, size > 0 ? static_cast<std::size_t>(size) : 0);
  BIO_free(text);
  return result;
}

}  // namespace

std::string TlsErrorText(const error_code& error) {
  std::string text = error.message();
  // Only errors in Asio's SSL category carry an OpenSSL code to look up; when OpenSSL has no
  // reason string for it, Asio's message stays.
  if (error.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value()));
    if (reason) text = reason;
  }
  return text;
}

CertificateStore::CertificateStore(std::string certificate, std::string key)
    : certificate_(std::move(certificate)), key_(std::move(key)) {}

CertificateStore::Attempt CertificateStore::Build() const {
  // A file that can't be read is told apart by its problem; the same problem
  // again is the same failure.
  const auto unreadable = [](std::string problem) { return Attempt{nullptr, problem, problem}; };
  if (certificate_.empty() || key_.empty())
    return unreadable("[TLS] Certificate and Key must name a certificate and a key file");
  const std::string certificateName = "the certificate file " + certificate_;
  const std::string keyName = "the key file " + key_;
  std::string chain, key;
  // Declared before the reads, so the key bytes are wiped on every return path below, including
  // the failures.
  WipedOnExit wipe{key};
  if (auto problem = ReadCredentialFile(certificate_, certificateName, chain); !problem.empty())
    return unreadable(std::move(problem));
  if (auto problem = ReadCredentialFile(key_, keyName, key); !problem.empty())
    return unreadable(std::move(problem));
  // The fingerprint is set before the context is built. A pair that reads fine but fails to load
  // therefore still carries a fingerprint of its bytes, so Check warns about it once until the
  // files change.
  Attempt attempt{nullptr, Sha256(chain) + Sha256(key), {}};

  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  // TLS 1.2 and 1.3 only; no compression, no renegotiation by the client.
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_options(context->native_handle(), SSL_OP_NO_RENEGOTIATION);
  PrepareServerContext(context->native_handle());
  UseRotatingTicketKeys(context->native_handle());
  // An encrypted key fails instead of asking for a pass phrase on the terminal.
  context->set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); });

  error_code error;
  context->use_certificate_chain(asio::buffer(chain), error);
  if (error) {
    // Asio answers ERR_R_PEM_LIB when the file held no certificate at all.
    attempt.problem = certificateName + " can't be used: " +
                      (error.value() == ERR_R_PEM_LIB ? "no PEM certificate in it" : TlsErrorText(error));
    return attempt;
  }
  context->use_private_key(asio::buffer(key), ssl::context::pem, error);
  // OpenSSL may already refuse a key of another certificate while loading it.
  const bool mismatch =
      error && ERR_GET_REASON(static_cast<unsigned long>(error.value())) == X509_R_KEY_VALUES_MISMATCH;
  // The encrypted case is tested first, so it wins over any other load error. A mismatch found
  // while loading gets the same message as one found by SSL_CTX_check_private_key.
  if (error && key.find("ENCRYPTED") != std::string::npos)
    attempt.problem = keyName + " is encrypted; the server needs the key without a pass phrase";
  else if (error && !mismatch)
    attempt.problem = keyName + " can't be used: " + TlsErrorText(error);
  else if (mismatch || SSL_CTX_check_private_key(context->native_handle()) != 1)
    attempt.problem = keyName + " does not belong to the certificate in " + certificate_;
  else
    attempt.context = std::move(context);
  // attempt.context stays null whenever problem is set, and that null is what Load and Check test.
  return attempt;
}

std::string CertificateStore::Load() {
  Attempt attempt = Build();
  // On failure nothing is kept, not even the fingerprint, so the first Check after a failed start
  // reports the problem again.
  if (!attempt.context) return attempt.problem;
  current_ = std::move(attempt.context);
  loadedFingerprint_ = std::move(attempt.fingerprint);
  return {};
}

std::string CertificateStore::Describe() const {
  // Before a successful Load there is no context whose date could be read.
  if (!current_) return certificate_ + ", not loaded";
  return certificate_ + ", valid until " + ValidUntil(*current_);
}

std::string CertificateStore::Check(Trigger trigger) {
  // A signal always gets an answer; housekeeping speaks only about a change or a failure not yet
  // reported.
  const bool asked = trigger == Trigger::Signal;
  Attempt attempt = Build();
  // Matching bytes clear the failure memory. Say pair A is loaded and broken pair B is reported
  // once; restoring A makes this check silent, and a later return to B is reported again.
  if (attempt.fingerprint == loadedFingerprint_) {
    failedFingerprint_.clear();
    return asked ? "TLS certificate unchanged: " + certificate_ : std::string();
  }
  if (!attempt.context) {
    // On housekeeping, the same broken pair or read problem as last time stays silent. For
    // example, a mismatched key is warned about at the first minute's check and not at the next
    // ones.
    const bool saidBefore = attempt.fingerprint == failedFingerprint_;
    failedFingerprint_ = attempt.fingerprint;
    if (saidBefore && !asked) return {};
    return "WARNING: The TLS certificate was not reloaded: " + attempt.problem +
           "; the certificate loaded before stays in use.";
  }
  current_ = std::move(attempt.context);
  loadedFingerprint_ = std::move(attempt.fingerprint);
  failedFingerprint_.clear();
  return "TLS certificate reloaded from " + certificate_ + ", valid until " + ValidUntil(*current_);
}

}  // namespace koru
