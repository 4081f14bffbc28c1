// What TLS holds in memory, for the server's memory limit: every byte OpenSSL
// allocates, counted through its allocation hooks, and the plain text our
// streams keep aside for a record the kernel took in part.
#pragma once

#include <cstddef>

namespace koru {

// Installs the counting hooks. Must run before OpenSSL allocates anything,
// first thing in main; false when OpenSSL had already allocated (then only
// our own bytes are counted).
bool CountTlsAllocations();

std::size_t TlsMemoryBytes();

// Bytes a TLS stream holds of its own, or gives back (negative).
void NoteTlsBytes(std::ptrdiff_t delta);

}  // namespace koru
