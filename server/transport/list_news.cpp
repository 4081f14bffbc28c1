#include "list_news.h"

#include "wire.h"

namespace koru {

bool IsListNews(const std::string& frame) {
  return !frame.empty() && (frame[0] == MsgUserList || frame[0] == MsgRoomList);
}

std::optional<ListNewsKey> ListNewsKeyOf(const std::string& frame) {
  // code, sub, result, the entry's fields, the end byte
  if (frame.size() < 4 || !IsListNews(frame) || (frame[1] != SubListed && frame[1] != SubUnlisted))
    return std::nullopt;
  const std::string_view text(frame.data() + 3, frame.size() - 4);
  return ListNewsKey{frame[0], text.substr(0, text.find(kFieldSeparator))};
}

}  // namespace koru
