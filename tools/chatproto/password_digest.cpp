#include "password_digest.h"

#include "tools.h"  // TextDigest, shared with the management console

namespace koru::chat {

int32_t PasswordDigest(std::string_view password) {
  return koru::TextDigest(password);
}

std::string PasswordDigestText(std::string_view password) {
  return std::to_string(PasswordDigest(password));
}

}  // namespace koru::chat
