#include "tls_link.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

namespace koru::chat {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

struct TlsSetup::State {
  ~State() {
    for (auto& [server, session] : sessions) SSL_SESSION_free(session);
  }
  asio::io_context io;  // sockets need one; every operation here is synchronous
  ssl::context context{ssl::context::tls_client};
  bool verify = true;
  // The last resumable session of each server, by "host port".
  std::map<std::string, SSL_SESSION*> sessions;
};

namespace {

// The socket is non-blocking for reads and the handshake, so that the
// terminal loop only ever waits in poll; a send switches it to blocking for
// its few bytes, since an unfinished TLS write can't be taken up again later.
class TlsLink final : public ServerLink {
 public:
  TlsLink(TlsSetup::State& setup, int fd, const std::string& host, bool verify)
      : setup_(setup), stream_(setup.io, setup.context), host_(host), verify_(verify) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    sockaddr_storage remote{};
    length = sizeof remote;
    uint16_t port = 0;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) == 0)
      port = ntohs(remote.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&remote)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&remote)->sin_port);
    server_ = host + " " + std::to_string(port);
    error_code error;
    stream_.next_layer().assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, error);
    if (error) {
      ::close(fd);
      error_ = "the socket could not be used: " + error.message();
      return;
    }
    stream_.next_layer().non_blocking(true, error);
    SSL* ssl = stream_.native_handle();
    error_code notAddress;
    asio::ip::make_address(host, notAddress);
    if (!notAddress) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }
    // A copy of its own: a link lost without close_notify marks its session broken.
    if (const auto known = setup_.sessions.find(server_); known != setup_.sessions.end()) {
      SSL_SESSION* copy = SSL_SESSION_dup(known->second);
      if (copy) SSL_set_session(ssl, copy);
      SSL_SESSION_free(copy);
    }
  }

  int fd() const override { return stream_.next_layer().native_handle(); }

  Progress Handshake() override {
    if (!error_.empty()) return Progress::Failed;
    error_code error;
    stream_.handshake(ssl::stream_base::client, error);
    if (!error) {
      KeepSession();  // TLS 1.2 gives its ticket in the handshake
      return Progress::Done;
    }
    if (error == asio::error::would_block || error == asio::error::try_again) return Progress::Waiting;
    const long verified = SSL_get_verify_result(stream_.native_handle());
    if (verify_ && verified != X509_V_OK)
      error_ = CertificateProblem(verified, host_);
    else if (error == asio::error::eof || error == ssl::error::stream_truncated)
      error_ = "the server ended the TLS handshake";
    else
      error_ = "the TLS handshake failed (" + error.message() + "): is this the server's TLS port?";
    return Progress::Failed;
  }

  const std::string& Error() const override { return error_; }

  std::string Description() const override {
    const std::string version = SSL_get_version(stream_.native_handle());
    if (!verify_)
      return "Encrypted with " + version + "; the server's certificate was NOT checked (--insecure).";
    return "Encrypted with " + version + "; the server's certificate is valid for " + host_ + ".";
  }

  bool Send(std::string_view bytes) override {
    error_code error;
    stream_.next_layer().non_blocking(false, error);
    if (!error) asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), error);
    error_code ignored;
    stream_.next_layer().non_blocking(true, ignored);
    return !error;
  }

  Received Receive(char* buffer, std::size_t size) override {
    error_code error;
    const std::size_t n = stream_.read_some(asio::buffer(buffer, size), error);
    if (!error) {
      KeepSession();  // TLS 1.3 sends its tickets after the handshake
      return {n, false, {}};
    }
    if (error == asio::error::would_block || error == asio::error::try_again ||
        error == asio::error::interrupted)
      return {};
    // Without its close_notify (truncated) the end reads the same to the user.
    if (error == asio::error::eof || error == ssl::error::stream_truncated)
      return {0, true, "the server closed it"};
    return {0, true, error.message()};
  }

  // Whole records wait in the memory buffer between the socket and OpenSSL,
  // or decrypted bytes inside OpenSSL, after a read that took one record.
  bool Buffered() const override {
    SSL* ssl = stream_.native_handle();
    return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
  }

  bool Resumed() const override { return SSL_session_reused(stream_.native_handle()) == 1; }

 private:
  // Keeps the server's newest resumable session for the next connection to it.
  void KeepSession() {
    SSL* ssl = stream_.native_handle();
    SSL_SESSION* session = SSL_get0_session(ssl);
    if (!session || session == seen_ || !SSL_SESSION_is_resumable(session)) return;
    seen_ = session;
    // A copy: OpenSSL takes the connection's own session for broken when the
    // connection is lost without close_notify, which is when it is wanted.
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (!copy) return;
    SSL_SESSION*& kept = setup_.sessions[server_];
    if (kept) SSL_SESSION_free(kept);
    kept = copy;
  }

  TlsSetup::State& setup_;
  mutable ssl::stream<tcp::socket> stream_;
  std::string host_;
  std::string server_;           // "host port": whose session this is
  SSL_SESSION* seen_ = nullptr;  // the session last kept (only compared)
  bool verify_;
  std::string error_;
};

}  // namespace

std::string CertificateProblem(long verifyResult, const std::string& host) {
  switch (verifyResult) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "the server's certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "the server's certificate is not valid yet";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "the server's certificate is not for " + host;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return "the server's certificate is self-signed and not trusted";
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "the server's certificate is not trusted (not signed by an authority this client trusts)";
    case X509_V_ERR_CERT_REVOKED:
      return "the server's certificate has been revoked";
    default:
      return std::string("the server's certificate is refused (") +
             X509_verify_cert_error_string(verifyResult) + ")";
  }
}

std::string TlsClientHello(const std::string& host) {
  std::string hello;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) return hello;
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (ssl && in && out) {
    SSL_set_bio(ssl, in, out);  // the SSL owns both from here
    in = out = nullptr;
    error_code notAddress;
    asio::ip::make_address(host, notAddress);
    if (notAddress) SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_connect(ssl);  // writes the ClientHello, then wants the answer
    char buffer[4096];
    for (int n; (n = BIO_read(SSL_get_wbio(ssl), buffer, sizeof buffer)) > 0;)
      hello.append(buffer, static_cast<std::size_t>(n));
  }
  BIO_free(in);
  BIO_free(out);
  SSL_free(ssl);
  SSL_CTX_free(context);
  return hello;
}

TlsSetup::TlsSetup(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsSetup::~TlsSetup() = default;

std::unique_ptr<TlsSetup> TlsSetup::Make(bool verify, const std::string& caFile, std::string& error) {
  auto state = std::make_unique<State>();
  state->verify = verify;
  SSL_CTX_set_min_proto_version(state->context.native_handle(), TLS1_2_VERSION);
  error_code problem;
  if (!verify) {
    state->context.set_verify_mode(ssl::verify_none);
  } else {
    if (caFile.empty()) {
      state->context.set_default_verify_paths(problem);
      if (problem) {
        error = "the system's trusted certificates can't be read (" + problem.message() + ")";
        return nullptr;
      }
    } else {
      // OpenSSL's words for a missing file are vague: the system's come first.
      if (std::FILE* file = std::fopen(caFile.c_str(), "r"))
        std::fclose(file);
      else {
        error = "the CA file " + caFile + " can't be read: " + std::strerror(errno);
        return nullptr;
      }
      state->context.load_verify_file(caFile, problem);
      if (problem) {
        error = "the CA file " + caFile + " holds no certificate koruchat can use (PEM expected)";
        return nullptr;
      }
    }
    state->context.set_verify_mode(ssl::verify_peer);
  }
  return std::unique_ptr<TlsSetup>(new TlsSetup(std::move(state)));
}

std::unique_ptr<ServerLink> TlsSetup::Open(int fd, const std::string& host) {
  return std::make_unique<TlsLink>(*state_, fd, host, state_->verify);
}

}  // namespace koru::chat
