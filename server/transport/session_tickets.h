// Session tickets for every TLS context of the server: a client that comes
// back presents its ticket and resumes its session (TLS 1.3 PSK, or a TLS 1.2
// ticket) without a new key exchange or signature. The keys that seal the
// tickets are the server's own, made at random, shared by the contexts of
// every certificate loaded since the start (a renewal does not cost the
// clients their sessions), and replaced every kTicketKeyLifetime: a ticket
// sealed with the key before is still taken (and the client sent a fresh
// one), older ones no longer. The keys live in memory only and are never
// written anywhere.
#pragma once

#include <openssl/ssl.h>

#include <chrono>

namespace koru {

inline constexpr auto kTicketKeyLifetime = std::chrono::hours(1);

// Seals and opens the context's tickets with the rotating keys.
void UseRotatingTicketKeys(SSL_CTX* context);

}  // namespace koru
