// The rooms one connection is a member of, in order of entry, with indexes by
// name (case-blind) and by room, so that finding or leaving one room costs the
// same however many rooms the connection has joined.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ansi_text.h"

namespace koru {

class TRoom;

class JoinedRoomList {
 public:
  using Entry = std::pair<std::string, TRoom*>;
  using const_iterator = std::list<Entry>::const_iterator;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry& back() const { return entries_.back(); }
  // Walks from the first entry: for tests and small lists only.
  const Entry& operator[](std::size_t index) const {
    return *std::next(entries_.begin(), static_cast<std::ptrdiff_t>(index));
  }

  // Room names are distinct case-blind, so a name joins at most once.
  void emplace_back(std::string name, TRoom* room) {
    entries_.emplace_back(std::move(name), room);
    const auto it = std::prev(entries_.end());
    byName_.emplace(std::string_view(it->first), it);
    byRoom_.emplace(room, it);
  }

  TRoom* Find(std::string_view name) const {
    const auto found = byName_.find(name);
    return found == byName_.end() ? nullptr : found->second->second;
  }

  void Remove(const TRoom* room) {
    const auto found = byRoom_.find(room);
    if (found == byRoom_.end()) return;
    const auto it = found->second;
    byRoom_.erase(found);
    byName_.erase(std::string_view(it->first));
    entries_.erase(it);
  }

 private:
  std::list<Entry> entries_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator, FoldedHash, FoldedEqual> byName_;
  std::unordered_map<const TRoom*, std::list<Entry>::iterator> byRoom_;
};

}  // namespace koru
