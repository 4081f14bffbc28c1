// koruchat's command line: koruchat [OPTION]... [HOST [PORT]].
// Options are rows of one table, so that a new one is a row and a field.
#pragma once

#include <string>
#include <vector>

namespace koru::chat {

struct Options {
  std::string Host = "127.0.0.1";
  std::string Port = "1995";
  bool Help = false;
  bool Version = false;
  bool Tls = false;       // TLS with the server's certificate checked
  std::string CaFile;     // with Tls: the authorities to trust, else the system's
  bool Insecure = false;  // with Tls: no check of the certificate at all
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
