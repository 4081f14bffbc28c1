/*
 * Runs one koruadm command on the user database file. The command line is checked against a
 * command table, the argument is converted to the file's Windows-1252 text, the file is opened,
 * and one record is then printed or changed. When another process holds the file, reading commands
 * fall back to a snapshot and changing commands are refused. A change is saved at once and the
 * database closed before the success line is printed; every failure returns one of the AdminExit
 * codes.
 */
#include "admin_command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ansi_text.h"
#include "ole_date.h"
#include "tools.h"
#include "user_database.h"

namespace koru {

const char* const kAdminUsageText =
    "Usage: koruadm [--home DIR] COMMAND [NICKNAME|TEXT]\n"
    "The registered users of koru3srv.udb without a display. Changes need the file to\n"
    "itself: stop koru3srv (and korumgr) first; list, search and show also work while\n"
    "the server runs, on a snapshot.\n"
    "\n"
    "  list              every registered user: nickname, enabled, ChatOP, registered, last login\n"
    "  search TEXT       the users whose nickname contains TEXT (any letter case)\n"
    "  show NICKNAME     one user's fields\n"
    "  enable NICKNAME   let the user log in again\n"
    "  disable NICKNAME  refuse the user's logins\n"
    "  grant NICKNAME    make the user a ChatOP\n"
    "  revoke NICKNAME   take ChatOP away\n"
    "  passwd NICKNAME   set the password, read from standard input (asked twice on a terminal)\n"
    "  delete NICKNAME   remove the registration\n"
    "\n"
    "  --home DIR        the data folder (default: the folder of the koruadm executable)\n"
    "  --help            print this help and exit\n"
    "  --version         print the version and exit\n"
    "Exit codes: 0 done, 1 no such user (or none found), 2 usage, 3 the file is in use,\n"
    "4 the file can't be opened or is damaged, 5 the save failed (the file is unchanged).\n";

namespace {

// takesArgument fixes how many arguments RunAdminCommand demands; changes decides whether a held
// file is refused or read as a snapshot.
struct Command {
  const char* name;
  bool takesArgument;
  bool changes;
};

constexpr Command kCommands[] = {
    {"list", false, false}, {"search", true, false}, {"show", true, false},
    {"enable", true, true}, {"disable", true, true}, {"grant", true, true},
    {"revoke", true, true}, {"passwd", true, true},  {"delete", true, true},
};

std::string DateText(double oleDate) {
  // A zero or negative date stands for an event that never happened.
  if (oleDate <= 0.0) return "never";
  const std::tm t = LocalFromOleDate(oleDate);
  char text[64];  // room for any int the fields may hold, so nothing is cut
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min);
  return text;
}

void PrintRow(std::ostream& out, const UserRecord& r) {
  std::string name = AnsiToUtf8(r.Nickname());
  // Pads by characters, not bytes: a nickname of accented letters lines up too.
  std::size_t shown = 0;
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), that is, one per character.
  // Example: a four-letter name with one two-byte letter is 5 bytes and 4 characters, so 16 spaces
  // are added; names of 20 or more characters are neither padded nor cut.
  for (unsigned char c : name) shown += (c & 0xC0) != 0x80;
  if (shown < 20) name.append(20 - shown, ' ');
  out << name << "  " << (r.Enabled() ? "enabled " : "disabled") << "  " << (r.ChatOP() ? "ChatOP" : "      ")
      << "  registered " << DateText(r.RegisteredSince()) << "  last login " << DateText(r.LastLogin())
      << "\n";
}

void PrintRecord(std::ostream& out, const UserRecord& r) {
  out << "Nickname:        " << AnsiToUtf8(r.Nickname()) << "\n"
      << "Enabled:         " << (r.Enabled() ? "yes" : "no") << "\n"
      << "ChatOP:          " << (r.ChatOP() ? "yes" : "no") << "\n"
      << "Registered:      " << DateText(r.RegisteredSince()) << "\n"
      << "Last login:      " << DateText(r.LastLogin()) << "\n"
      << "Invisible:       " << (r.Invisible() ? "yes" : "no") << "\n"
      << "Colour:          " << ColourText(r.Colour()) << "\n"
      << "Profile:         " << AnsiToUtf8(r.Profile1()) << " | " << AnsiToUtf8(r.Profile2()) << " | "
      << AnsiToUtf8(r.Profile3()) << "\n";
}

// The records are held through smart pointers, so a const database still yields a pointer the
// caller can change; the first record SameName matches wins.
UserRecord* FindUser(const UserDatabase& db, std::string_view ansiName) {
  for (const auto& record : db.Records())
    if (SameName(record->Nickname(), ansiName)) return record.get();
  return nullptr;
}

}  // namespace

int RunAdminCommand(const std::vector<std::string>& args, const std::string& path, AdminIo io) {
  // Every usage error prints its message followed by the whole help text to err and returns
  // kAdminUsage.
  const auto usage = [&](const std::string& error) {
    io.err << "koruadm: " << error << "\n" << kAdminUsageText;
    return kAdminUsage;
  };
  if (args.empty()) return usage("no command");
  const Command* command = nullptr;
  // The names in kCommands differ from each other, so at most one entry matches.
  for (const Command& c : kCommands)
    if (args[0] == c.name) command = &c;
  if (!command) return usage("unknown command " + args[0]);
  if (command->takesArgument && args.size() != 2)
    return usage(std::string(command->name) + " takes one " + (args[0] == "search" ? "text" : "nickname"));
  if (!command->takesArgument && args.size() != 1)
    return usage(std::string(command->name) + " takes no argument");

  // The nickname as the file holds it: Windows-1252.
  std::string ansi;
  if (command->takesArgument) {
    // A name Windows-1252 can't hold can't be in the file either, so it is reported as no such
    // user rather than as a usage error.
    const auto converted = Utf8ToAnsi(args[1]);
    if (!converted) {
      io.err << "koruadm: " << args[1] << " has characters a nickname can't hold (Windows-1252)\n";
      return kAdminNoSuchUser;
    }
    ansi = *converted;
  }

  // A missing file is not made here: one made by root would keep the
  // service out of it.
  if (::access(path.c_str(), F_OK) != 0) {
    io.err << "koruadm: there is no user database at " << path << " (--home DIR names the data folder)\n";
    return kAdminUnavailable;
  }
  UserDatabase db;
  bool snapshot = false;
  switch (db.Open(path)) {
    case UserDatabase::OpenResult::Opened:
      break;
    case UserDatabase::OpenResult::Damaged:
      io.err << "koruadm: " << path << " is damaged (its size is no whole number of 466-byte records)\n";
      return kAdminUnavailable;
    case UserDatabase::OpenResult::Unavailable: {
      // errno is copied before any output can change it; EWOULDBLOCK means the lock is held
      // elsewhere, and any other error is a plain open failure.
      const int error = errno;
      if (error != EWOULDBLOCK) {
        io.err << "koruadm: " << path << " can't be opened: " << std::strerror(error) << "\n";
        return kAdminUnavailable;
      }
      if (command->changes) {
        io.err << "koruadm: " << path
               << " is in use by koru3srv or korumgr; stop the server first (systemctl stop koru3srv)\n";
        return kAdminInUse;
      }
      // Only reading commands get this far, and they run on the copy read here.
      if (db.ReadSnapshot(path) != UserDatabase::OpenResult::Opened) {
        io.err << "koruadm: " << path << " is in use and could not be read\n";
        return kAdminInUse;
      }
      snapshot = true;
      break;
    }
  }
  if (snapshot) io.err << "koruadm: koru3srv is running; this is a snapshot of " << path << "\n";

  if (args[0] == "list" || args[0] == "search") {
    // For list ansi stays empty, so folded is empty and every record is printed; for search both
    // sides are folded the same way before the substring test.
    const std::string folded = FoldName(ansi);
    std::size_t shown = 0;
    for (const auto& record : db.Records()) {
      if (!folded.empty() && FoldName(record->Nickname()).find(folded) == std::string::npos) continue;
      PrintRow(io.out, *record);
      ++shown;
    }
    // The count goes to err, so out holds only the rows.
    io.err << shown << " of " << db.size() << (db.size() == 1 ? " registered user\n" : " registered users\n");
    // list succeeds even on an empty file; a search with no hit returns kAdminNoSuchUser.
    return shown > 0 || args[0] == "list" ? kAdminOk : kAdminNoSuchUser;
  }

  UserRecord* user = FindUser(db, ansi);
  if (!user) {
    io.err << "koruadm: no registered user " << args[1] << "\n";
    return kAdminNoSuchUser;
  }
  // The success message uses the file's spelling of the nickname, converted before any change is
  // made.
  const std::string name = AnsiToUtf8(user->Nickname());
  std::string done;
  if (args[0] == "show") {
    PrintRecord(io.out, *user);
    return kAdminOk;
  } else if (args[0] == "enable" || args[0] == "disable") {
    user->SetEnabled(args[0] == "enable");
    done = name + (args[0] == "enable" ? " is enabled" : " is disabled");
  } else if (args[0] == "grant" || args[0] == "revoke") {
    user->SetChatOP(args[0] == "grant");
    done = name + (args[0] == "grant" ? " is a ChatOP" : " is no ChatOP");
  } else if (args[0] == "passwd") {
    // A missing reader callback is treated like a failed read.
    const auto password = io.readPassword ? io.readPassword() : std::nullopt;
    if (!password) {
      io.err << "koruadm: no password read; nothing changed\n";
      return kAdminUsage;
    }
    const auto ansiPassword = Utf8ToAnsi(*password);
    if (!ansiPassword) {
      io.err << "koruadm: the password has characters the chat can't send (Windows-1252); nothing changed\n";
      return kAdminUsage;
    }
    // The digest is taken over the Windows-1252 bytes, not over the UTF-8 text that was typed.
    user->SetPasswordDigest(TextDigest(*ansiPassword));
    done = "password of " + name + " set";
  } else if (args[0] == "delete") {
    db.Remove(*user);
    done = name + " deleted";
  }
  // Only the changing commands reach the save, since show returned above; errno from the failed
  // save is what gets reported.
  if (!db.Save()) {
    io.err << "koruadm: " << path << " could not be written (" << std::strerror(errno)
           << "); it is as it was\n";
    return kAdminWriteFailed;
  }
  // The database is closed before the success line, so that line appears only after the file is
  // written.
  db.Close();
  io.out << done << "\n";
  return kAdminOk;
}

}  // namespace koru
