#include "tls_client.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <stdexcept>

namespace korubench {

TlsClient::TlsClient(const std::string& caFile, const std::string& serverAddress, bool resume)
    : context_(SSL_CTX_new(TLS_client_method())),
      serverAddress_(serverAddress),
      verify_(!caFile.empty()),
      resume_(resume) {
  if (!context_) throw std::runtime_error("OpenSSL can't make a TLS context");
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  // Records given back when empty, writes one record at a time from a buffer
  // that may move between retries (the engine's output string grows).
  SSL_CTX_set_mode(context_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                 SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(context_, 1);
  if (verify_) {
    if (SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr) != 1) {
      SSL_CTX_free(context_);
      ERR_clear_error();
      throw std::runtime_error("the CA file " + caFile + " can't be used");
    }
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
  }
  if (resume_) {
    // The tickets come to the callback; OpenSSL keeps none of them itself.
    SSL_CTX_set_session_cache_mode(context_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context_, &TlsClient::OnNewSession);
    SSL_CTX_set_app_data(context_, this);
  }
}

TlsClient::~TlsClient() {
  if (saved_) SSL_SESSION_free(saved_);
  SSL_CTX_free(context_);
}

int TlsClient::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<TlsClient*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (!self || self->saved_ || !SSL_SESSION_is_resumable(session)) return 0;
  // A copy: the connection's own session is marked broken when it ends
  // without close_notify, as the engine's connections do.
  self->saved_ = SSL_SESSION_dup(session);
  return 0;
}

SSL* TlsClient::Start(int fd) {
  SSL* ssl = SSL_new(context_);
  if (!ssl) return nullptr;
  if (SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_connect_state(ssl);
  if (verify_) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverAddress_.c_str());
  if (resume_ && saved_) {
    // A copy of its own: a connection that ends without close_notify marks
    // the session it used as broken.
    SSL_SESSION* copy = SSL_SESSION_dup(saved_);
    if (copy) SSL_set_session(ssl, copy);
    SSL_SESSION_free(copy);
  }
  return ssl;
}

void TlsClient::Finished(SSL* ssl) {
  ++handshakes_;
  if (SSL_session_reused(ssl)) ++resumed_;
}

int TlsClient::FailureCode(SSL* ssl, int result) {
  const int saved = errno;
  const int kind = SSL_get_error(ssl, result);
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (kind == SSL_ERROR_ZERO_RETURN) return 0;
  if (kind == SSL_ERROR_SYSCALL) return code == 0 && saved != 0 ? saved : 0;
  if (kind == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return 0;
  return EPROTO;  // TLS itself failed
}

}  // namespace korubench
