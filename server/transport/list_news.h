// List news: a change of the server's user or room list, told to every online
// user. Each frame describes one entry of one list, named by its first field,
// so a later change of the same entry makes an earlier one that was not sent
// yet worth nothing to the receiver.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace koru {

bool IsListNews(const std::string& frame);

// The list and the entry one news frame is about; it points into the frame.
struct ListNewsKey {
  char list = 0;
  std::string_view name;
  bool operator==(const ListNewsKey&) const = default;
};

struct ListNewsKeyHash {
  std::size_t operator()(const ListNewsKey& key) const {
    return std::hash<std::string_view>{}(key.name) ^ static_cast<unsigned char>(key.list);
  }
};

// The key of a listed or unlisted entry; nothing for any other frame.
std::optional<ListNewsKey> ListNewsKeyOf(const std::string& frame);

}  // namespace koru
