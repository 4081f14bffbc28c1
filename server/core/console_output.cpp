/*
 * Writes the line and a newline to stdout and flushes on each call.
 */
#include "console_output.h"

#include <cstdio>

namespace koru {

void PrintLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace koru
