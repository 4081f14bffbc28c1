// Console lines of the server: each written and flushed at once, so that a
// file or a service manager reading standard output sees it immediately.
#pragma once

#include <string_view>

namespace koru {

void PrintLine(std::string_view line);

}  // namespace koru
