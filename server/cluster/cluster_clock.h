// The engine's clock on a node of a cluster: while an entry of the log is
// applied it reads the entry's time (the same on every node); otherwise the
// system's, for this node's own housekeeping.
#pragma once

#include <optional>

#include "connection.h"

namespace koru::cluster {

class ClusterClock : public Clock {
 public:
  OleDate Now() const override { return fixed_ ? *fixed_ : OleDateNow(); }
  void Fix(OleDate time) { fixed_ = time; }
  void Release() { fixed_.reset(); }

 private:
  std::optional<OleDate> fixed_;
};

}  // namespace koru::cluster
