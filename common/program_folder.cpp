/*
 * Finds the executable's folder through the /proc/self/exe link. A name is looked up in a folder
 * first as spelled and then by reading the folder's entries with SameName, taking the first match
 * in readdir order.
 */
#include "program_folder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "ansi_text.h"

namespace koru {

std::string ProgramDir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "./";
  std::string exe(path, static_cast<std::size_t>(n));
  // With no '/' in the path, rfind gives npos, and npos + 1 is 0, so the result is the empty
  // string.
  return exe.substr(0, exe.rfind('/') + 1);
}

std::string FindInFolder(const std::string& folder, std::string_view name) {
  std::string exact = folder + std::string(name);
  struct stat st {};
  // lstat means a symbolic link with the exact name counts as found, even when it points nowhere.
  if (lstat(exact.c_str(), &st) == 0) return exact;
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return exact;
  std::string found;
  while (const dirent* entry = readdir(dir)) {
    if (SameName(entry->d_name, name)) {
      found = folder + entry->d_name;
      break;
    }
  }
  closedir(dir);
  return found.empty() ? exact : found;
}

}  // namespace koru
