/*
 * Gives the stream's shared core a non-blocking socket, arms and disarms its deadline, and closes
 * the socket, also for Beast's teardown and close hooks; a passed deadline marks the core expired
 * and closes the socket, so waiting operations end with a timeout.
 */
#include "tls_asio_stream.h"

namespace koru {

TlsAsioStream::TlsAsioStream(asio::ip::tcp::socket socket, SSL_CTX* context)
    : core_(std::make_shared<Core>(std::move(socket), context)) {
  error_code ignored;
  core_->socket.non_blocking(true, ignored);  // OpenSSL's reads and writes must never wait
}

void TlsAsioStream::expires_after(std::chrono::steady_clock::duration wait) {
  core_->expired = false;
  core_->timer.expires_after(wait);
  // The handler holds only a weak pointer, so a pending deadline neither keeps a destroyed
  // stream's core alive nor touches it afterwards.
  core_->timer.async_wait([weak = std::weak_ptr<Core>(core_)](const error_code& error) {
    if (error) return;  // set again, or no deadline any more
    const auto core = weak.lock();
    if (!core) return;
    core->expired = true;
    error_code ignored;
    core->socket.close(ignored);
  });
}

void TlsAsioStream::expires_never() {
  core_->expired = false;
  core_->timer.cancel();
}

void TlsAsioStream::close() {
  core_->timer.cancel();
  error_code ignored;
  core_->socket.close(ignored);
}

void teardown(boost::beast::role_type, TlsAsioStream& stream, error_code& error) {
  error = {};
  stream.close();
}

void beast_close_socket(TlsAsioStream& stream) {
  stream.close();
}

}  // namespace koru
