// An ordered list of names and values: iteration in insertion order, lookups by
// name without regard to letter case through a folded-name index. A lookup
// finds the first entry in list order whose name matches, as a scan would.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ansi_text.h"

namespace koru {

template <class V>
class NameList {
 public:
  struct Entry {
    std::string Name;
    V Value;
    uint64_t Order;  // position in the list; entries only ever join at the end
  };
  using iterator = typename std::list<Entry>::iterator;
  using const_iterator = typename std::list<Entry>::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  iterator Append(std::string name, V value) {
    entries_.push_back(Entry{std::move(name), std::move(value), nextOrder_++});
    auto it = std::prev(entries_.end());
    index_.emplace(std::string_view(it->Name), it);
    return it;
  }

  iterator Find(std::string_view name) {
    const auto [first, last] = index_.equal_range(name);
    iterator best = entries_.end();
    for (auto i = first; i != last; ++i)
      if (best == entries_.end() || i->second->Order < best->Order) best = i->second;
    return best;
  }
  const_iterator Find(std::string_view name) const { return const_cast<NameList*>(this)->Find(name); }

  bool Contains(std::string_view name) const { return Find(name) != end(); }

  // The first entry holding the value, found through its name.
  iterator FindValue(std::string_view name, const V& value) {
    return FindWhere(name, [&](const V& held) { return held == value; });
  }

  // An entry of the name whose value passes the test.
  template <class Test>
  iterator FindWhere(std::string_view name, Test&& test) {
    const auto [first, last] = index_.equal_range(name);
    for (auto i = first; i != last; ++i)
      if (test(i->second->Value)) return i->second;
    return entries_.end();
  }
  const_iterator FindValue(std::string_view name, const V& value) const {
    return const_cast<NameList*>(this)->FindValue(name, value);
  }

  void Rename(iterator it, std::string name) {
    Unindex(it);
    it->Name = std::move(name);
    index_.emplace(std::string_view(it->Name), it);
  }

  void Erase(iterator it) {
    Unindex(it);
    entries_.erase(it);
  }

 private:
  void Unindex(iterator it) {
    const auto [first, last] = index_.equal_range(std::string_view(it->Name));
    for (auto i = first; i != last; ++i)
      if (i->second == it) {
        index_.erase(i);
        return;
      }
  }

  std::list<Entry> entries_;
  // Keys view the names held by the entries, which never move.
  std::unordered_multimap<std::string_view, iterator, FoldedHash, FoldedEqual> index_;
  uint64_t nextOrder_ = 0;
};

}  // namespace koru
