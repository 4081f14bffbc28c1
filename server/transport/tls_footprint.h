// What TLS holds in memory, for the server's memory limit: every byte OpenSSL
// allocates, counted through its allocation hooks, and the two record buffers
// of Asio's stream per TLS connection, which OpenSSL does not see.
#pragma once

#include <cstddef>

namespace koru {

// Installs the counting hooks. Must run before OpenSSL allocates anything,
// first thing in main; false when OpenSSL had already allocated (then only
// the buffers are counted).
bool CountTlsAllocations();

std::size_t TlsMemoryBytes();

// A member of every object that owns a TLS stream: counts the stream's buffers.
class TlsFootprint {
 public:
  TlsFootprint();
  ~TlsFootprint();
  TlsFootprint(const TlsFootprint&) = delete;
  TlsFootprint& operator=(const TlsFootprint&) = delete;
};

}  // namespace koru
