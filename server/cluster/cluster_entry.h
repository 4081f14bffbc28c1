// One entry of the cluster's log: a request that may change shared state, or
// an event a node made (a connection opened or ended, a node gone). Every node
// applies every entry in the log's order, so every engine holds the same state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ole_date.h"

namespace koru::cluster {

enum class EntryKind : char {
  Open = 'o',     // a connection came in: admission
  Request = 'r',  // one message of a connection
  End = 'e',      // a connection's read side ended: clean-up
  Gone = 'g',     // a node left or died: every connection of it ends (Data: the node's member id)
};

struct Entry {
  std::string Id;  // the log's id, set when read back
  EntryKind Kind = EntryKind::Request;
  std::string Member;       // the node incarnation that made it
  uint64_t Connection = 0;  // the connection's serial on that node
  OleDate Time = 0;         // the node's clock when it was made: the engine's clock while applied
  uint32_t Address = 0;     // Open: the client's IPv4 address
  std::string Data;         // Request: the message; Gone: the member id
};

// True when the stream id a ("milliseconds-sequence") comes before b; an id
// that does not read comes before every other.
bool IdBefore(std::string_view a, std::string_view b);

// A time as the log carries it: the shortest text that reads back exactly.
std::string TimeText(OleDate time);

// The XADD command that appends the entry to the stream.
std::vector<std::string> AppendCommand(std::string_view stream, const Entry& entry);
// The entry from its id and field-value pairs; nothing when a field is missing
// or malformed (every node skips such an entry alike).
std::optional<Entry> ParseEntry(std::string id,
                                const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace koru::cluster
