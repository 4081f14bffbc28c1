// koruadm: the registered users of koru3srv.udb from the command line, for
// servers without a display. It opens the file under the same exclusive lock
// the server and korumgr take (common/user_database), changes what it is told
// and saves at once; while the server runs, only list and show work, on a
// snapshot of the file.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace koru {

// Exit codes (the man page's table).
enum AdminExit : int {
  kAdminOk = 0,
  kAdminNoSuchUser = 1,   // no registered user of that nickname; list/search found none
  kAdminUsage = 2,        // a wrong command line
  kAdminInUse = 3,        // the server or korumgr holds the file
  kAdminUnavailable = 4,  // the file can't be opened or created, or is damaged
  kAdminWriteFailed = 5,  // the save failed; the file is as it was
};

struct AdminIo {
  std::ostream& out;
  std::ostream& err;
  // The new password as typed (UTF-8), or nothing when none could be read.
  std::function<std::optional<std::string>()> readPassword;
};

// args: what follows the options (--home DIR is the caller's); databasePath
// the file. Returns the exit code.
int RunAdminCommand(const std::vector<std::string>& args, const std::string& databasePath, AdminIo io);

extern const char* const kAdminUsageText;

}  // namespace koru
