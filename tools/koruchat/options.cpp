/*
 * Turns koruchat's command-line arguments into an Options value or a one-line error, and builds
 * the usage and version texts from the same option table. ParseOptions walks the arguments once,
 * using kOptions to recognise each option and its setter to fill the result. It then checks how
 * the options combine, applies PORT, and splits HOST at commas into servers with ParseServer. The
 * first server is copied back into Host and Port. UsageText reads kOptions in table order, so a
 * new row shows up in both the synopsis and the option list.
 */
#include "options.h"

#include <algorithm>
#include <array>
#include <optional>

#include "wording.h"

namespace koru::chat {
namespace {

// One row per option: its name, the name of its value (empty if it takes none), its help text, and
// a setter that gets the value (an empty string for flags).
struct OptionSpec {
  std::string_view Name;   // "--help"
  std::string_view Value;  // the value's name for options that take one, else empty
  std::string_view Meaning;
  void (*Set)(Options& options, const std::string& value);
};

constexpr std::array<OptionSpec, 7> kOptions{{
    {"--help", "", "show this help and leave", [](Options& o, const std::string&) { o.Help = true; }},
    {"--version", "", "show the version and leave", [](Options& o, const std::string&) { o.Version = true; }},
    {"--tls", "", "speak TLS and check the server's certificate and name",
     [](Options& o, const std::string&) { o.Tls = true; }},
    {"--ca", "FILE", "with --tls: trust the authorities in FILE (PEM), not the system's",
     [](Options& o, const std::string& file) { o.CaFile = file; }},
    {"--insecure", "", "with --tls: don't check the certificate (for tests: NOT safe)",
     [](Options& o, const std::string&) { o.Insecure = true; }},
    {"--no-bell", "", "no terminal bell on a mention or a private message",
     [](Options& o, const std::string&) { o.Bell = false; }},
    {"--log", "", "write each room's lines to ~/.local/share/koruchat/logs/",
     [](Options& o, const std::string&) { o.Log = true; }},
}};

// The length check keeps std::stoi from overflowing on long digit strings: "65536" passes the
// check and is then refused by the range test, and "000080" is refused for its length.
bool IsPort(const std::string& text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const int port = std::stoi(text);
  return port >= 1 && port <= 65535;
}

// "host", "host:port", "[v6]" or "[v6]:port"; a bare address with several
// colons is an IPv6 host. Nothing when the port is there but no port.
std::optional<Server> ParseServer(const std::string& item, const std::string& defaultPort) {
  // Starts as the whole item on the default port, so a bare "host", or an IPv6 address with
  // several colons that skips both branches, is kept unchanged.
  Server server{item, defaultPort};
  std::string port;
  if (!item.empty() && item[0] == '[') {
    const std::size_t close = item.find(']');
    if (close == std::string::npos) return std::nullopt;
    // "[]" or "[]:80" give an empty host here, and the check at the end refuses them.
    server.Host = item.substr(1, close - 1);
    if (close + 1 < item.size()) {
      // Anything after ']' must be ":PORT"; "[::1]x" or "[::1]:" fail.
      if (item[close + 1] != ':') return std::nullopt;
      port = item.substr(close + 2);
      if (!IsPort(port)) return std::nullopt;
      server.Port = port;
    }
  } else if (const std::size_t colon = item.find(':');
             colon != std::string::npos && item.find(':', colon + 1) == std::string::npos) {
    // "host:" and ":80" both fail, the first on the port and the second on the empty host.
    server.Host = item.substr(0, colon);
    port = item.substr(colon + 1);
    if (!IsPort(port)) return std::nullopt;
    server.Port = port;
  }
  if (server.Host.empty()) return std::nullopt;
  return server;
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  std::vector<std::string> operands;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and anything after "--" count as operands; single-dash words such as "-h" fall
    // through and are refused as unknown.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // "--name=value" or "--name value" for options that take a value.
    const std::size_t equals = arg.find('=');
    // With no '=', equals is npos and the whole argument is the name.
    const std::string name = arg.substr(0, equals);
    const auto row =
        std::find_if(kOptions.begin(), kOptions.end(), [&](const OptionSpec& o) { return o.Name == name; });
    if (row == kOptions.end()) {
      parsed.Error = "unknown option " + arg;
      return parsed;
    }
    std::string value;
    if (row->Value.empty()) {
      if (equals != std::string::npos) {
        parsed.Error = "option " + name + " takes no value";
        return parsed;
      }
    } else if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // Takes the next argument as the value even if it begins with '-', so "--ca --tls" sets
      // CaFile to "--tls".
      value = args[++i];
    } else {
      parsed.Error = "option " + name + " needs a value";
      return parsed;
    }
    // Catches "--ca=" with nothing after it, and an empty next argument.
    if (!row->Value.empty() && value.empty()) {
      parsed.Error = "option " + name + " needs a value";
      return parsed;
    }
    row->Set(parsed.Values, value);
  }
  const Options& o = parsed.Values;
  // Set before PORT is read, so an explicit PORT operand still overrides the TLS default.
  if (o.Tls) parsed.Values.Port = kTlsPort;
  if (!o.Tls && (o.Insecure || !o.CaFile.empty())) {
    parsed.Error = std::string(o.Insecure ? "--insecure" : "--ca") + " goes with --tls";
    return parsed;
  }
  if (o.Insecure && !o.CaFile.empty()) {
    parsed.Error = "--ca and --insecure exclude each other";
    return parsed;
  }
  if (operands.size() > 2) {
    parsed.Error = "too many arguments";
    return parsed;
  }
  if (operands.size() == 2) {
    if (!IsPort(operands[1])) {
      parsed.Error = "the port must be a number from 1 to 65535, not \"" + operands[1] + "\"";
      return parsed;
    }
    parsed.Values.Port = operands[1];
  }
  // HOST: one server or several, each with a port of its own or PORT's.
  const std::string list = operands.empty() ? parsed.Values.Host : operands[0];
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    const std::string item =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // A leading, trailing or doubled comma makes an empty item: "a," fails on its second item.
    if (item.empty()) {
      parsed.Error = "the host is empty";
      return parsed;
    }
    const auto server = ParseServer(item, parsed.Values.Port);
    if (!server) {
      parsed.Error = "\"" + item + "\" is not HOST, HOST:PORT or [IPv6]:PORT with a port from 1 to 65535";
      return parsed;
    }
    parsed.Values.Servers.push_back(*server);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The loop either returns with an error or pushes at least one server, so front() is always
  // valid here.
  parsed.Values.Host = parsed.Values.Servers.front().Host;
  parsed.Values.Port = parsed.Values.Servers.front().Port;
  return parsed;
}

std::string UsageText() {
  std::string text = "Usage: koruchat";
  for (const auto& o : kOptions) text += Cat({" [", o.Name, o.Value.empty() ? "" : " ", o.Value, "]"});
  text += " [HOST[:PORT][,HOST[:PORT]]... [PORT]]\n\nA terminal client of the KORU chat server.\n\n";
  for (const auto& o : kOptions) {
    std::string left = Cat({o.Name, o.Value.empty() ? "" : " ", o.Value});
    // Pads to 14 columns, or to the name plus two spaces if that is longer. "--ca FILE" (9
    // characters) becomes 14, so the help texts line up.
    left.resize(std::max<std::size_t>(left.size() + 2, 14), ' ');
    text += "  " + left + std::string(o.Meaning) + "\n";
  }
  text += "  HOST          the server's name or address (default 127.0.0.1); several, split by commas,\n";
  text += "                are tried in turn, and a lost connection goes on with the next\n";
  text += "  PORT          the server's chat port (default 1995), its TLS port with --tls (default 1996)\n";
  text += "\nType /help once connected for the chat commands.\n";
  return text;
}

std::string VersionText() {
  // Adjacent string literals join at compile time, so KORU_VERSION must expand to a string
  // literal.
  return "koruchat " KORU_VERSION "\n";  // the project's version, as koru3srv and korumgr print it
}

}  // namespace koru::chat
