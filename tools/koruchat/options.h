// koruchat's command line: koruchat [OPTION]... [HOST[:PORT][,HOST[:PORT]]... [PORT]].
// Options are rows of one table, so that a new one is a row and a field.
#pragma once

#include <string>
#include <vector>

namespace koru::chat {

inline constexpr const char* kChatPort = "1995";
inline constexpr const char* kTlsPort = "1996";

// One server of the list: the nodes of a cluster, tried in turn.
struct Server {
  std::string Host;
  std::string Port;
  bool operator==(const Server&) const = default;
};

struct Options {
  std::string Host = "127.0.0.1";  // the first server's
  std::string Port = "1995";       // 1996 with --tls, the README's TLS port
  std::vector<Server> Servers;     // every server given, the first first; at least one
  bool Help = false;
  bool Version = false;
  bool Tls = false;       // TLS with the server's certificate checked
  std::string CaFile;     // with Tls: the authorities to trust, else the system's
  bool Insecure = false;  // with Tls: no check of the certificate at all
  bool Bell = true;       // the terminal's bell on a mention or a private message
  bool Log = false;       // each room's lines to a file under the data folder
};

struct ParsedOptions {
  Options Values;
  std::string Error;  // empty when the command line is good
};

// The arguments after the program name.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

// The usage text: the synopsis, then one line per option and operand.
std::string UsageText();

// The version line.
std::string VersionText();

}  // namespace koru::chat
