/*
 * Turns the command line into Options. The first argument picks the scenario, and the rest are
 * --name value pairs, each dispatched through a table of setters that both store the value and
 * judge it. The rules that tie options together run only after every pair is read, so options may
 * come in any order. The first failure fills Error and returns with Value empty. The name
 * functions map each enum back to the text the command line accepts, and the protocol names come
 * from one table used in both directions.
 */
#include "options.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <utility>

namespace korubench {
namespace {

// The whole text must be a base-10 number within [low, high], inclusive. "5x", "+5" and an empty
// string fail, and a value too big for T fails through from_chars' range error. out is written
// only on success.
template <typename T>
bool ParseInteger(const std::string& text, T low, T high, T& out) {
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) return false;
  out = v;
  return true;
}

// Serves every fractional option, including --rate. isfinite is needed because NaN fails both
// comparisons and would otherwise pass the range check.
bool ParseSeconds(const std::string& text, double low, double high, double& out) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < low || v > high)
    return false;
  out = v;
  return true;
}

}  // namespace

// "?" covers a value outside the enumerators.
const char* ScenarioName(Scenario s) {
  switch (s) {
    case Scenario::Fanout:
      return "fanout";
    case Scenario::Connect:
      return "connect";
    case Scenario::SlowReader:
      return "slowreader";
    case Scenario::Storm:
      return "storm";
  }
  return "?";
}

namespace {
// The single list of protocol spellings. ProtocolName and the --protocol setter both scan it, so a
// protocol added here is both printed and accepted.
constexpr std::pair<Protocol, const char*> kProtocolNames[] = {{Protocol::Koru, "koru"},
                                                               {Protocol::Irc, "irc"},
                                                               {Protocol::Relay, "relay"},
                                                               {Protocol::SocketIo, "socketio"},
                                                               {Protocol::None, "none"}};
}  // namespace

const char* ProtocolName(Protocol p) {
  for (const auto& [protocol, name] : kProtocolNames)
    if (protocol == p) return name;
  return "?";
}

// The --transport setter compares against these strings, so they are also the spellings the
// command line accepts.
const char* TransportName(Transport t) {
  switch (t) {
    case Transport::Tcp:
      return "tcp";
    case Transport::WebSocket:
      return "websocket";
    case Transport::Tls:
      return "tls";
    case Transport::Wss:
      return "wss";
  }
  return "?";
}

bool IsLoopbackAddress(const std::string& host) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

// The defaults in parentheses repeat the initializers of Options; the two must change together.
std::string UsageText() {
  return "usage: korubench fanout|connect|slowreader|storm [options]\n"
         "  --protocol koru|irc|relay|socketio|none   protocol of the server (koru): relay\n"
         "                        and socketio are the WebSocket room relays of bench/peers/;\n"
         "                        none speaks nothing (connect only: handshakes, held connections)\n"
         "  --host A --port P     server address, loopback only (127.0.0.1 1995)\n"
         "  --transport tcp|websocket|tls|wss  over TCP, inside WebSocket messages to the web\n"
         "                        listener's /chat (or the relay's path; --port is then the web\n"
         "                        port), inside TLS (--port is then the TLS port), or inside\n"
         "                        WebSocket inside TLS to a web listener with TLS (tcp)\n"
         "  --ca FILE             TLS, WSS: check the server's certificate with this CA\n"
         "                        (without it the certificate is not checked)\n"
         "  --resume 0|1          TLS, WSS: every connection after the first resumes the\n"
         "                        first one's session from its ticket (0: full handshakes)\n"
         "  --server-pid PID      the server's process, for its CPU share and memory\n"
         "  --label TEXT          copied into the result line\n"
         "fanout, slowreader:\n"
         "  --rooms R --members M rooms and members per room (1 50)\n"
         "  --window W            closed loop: messages in flight per sender (4)\n"
         "  --rate X              open loop: X messages per second in total instead\n"
         "  --size B              bytes per room text (40)\n"
         "  --warmup S --duration S   seconds before and of the measurement (1 5)\n"
         "connect:\n"
         "  --inflight K          connect+login attempts at once (8)\n"
         "  --logins N            at most N attempts, within --duration seconds (200000)\n"
         "  --connections N       then hold N logged-in connections for the memory figure (0)\n"
         "  --hold-window K       connects in flight while building them (4)\n"
         "  --login-window K      logins in flight while building them (256)\n"
         "  --settle S            hold them idle S seconds before reading the memory, so that\n"
         "                        the server's housekeeping pass (once a minute) has run (0)\n"
         "  --setup-timeout S     bound for connecting, logging in and joining (120)\n"
         "storm: --connections N users connect and log in, --inflight K at once, and\n"
         "  stay, each login announced to all already there; the time until every\n"
         "  login is answered and every announcement read; meanwhile 10 bystanders in a\n"
         "  room of their own send a text every 10 ms, and its latency is timed\n"
         "  --bystanders own-loop|storm-loop   the bystanders are clients on a loop and\n"
         "                        thread of their own, or read between the storm loop's\n"
         "                        rounds, to see what waiting for them adds (own-loop)\n";
}

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions result;
  if (args.empty()) {
    result.Error = "no scenario given";
    return result;
  }
  // Starts from the defaults of Options and reaches result.Value only at the end, so a failed
  // parse never yields a half-filled Options.
  Options o;
  if (args[0] == "fanout") {
    o.Kind = Scenario::Fanout;
  } else if (args[0] == "connect") {
    o.Kind = Scenario::Connect;
  } else if (args[0] == "slowreader") {
    o.Kind = Scenario::SlowReader;
  } else if (args[0] == "storm") {
    o.Kind = Scenario::Storm;
  } else {
    result.Error = "unknown scenario '" + args[0] + "'";
    return result;
  }

  using Setter = std::function<bool(const std::string&)>;
  // Each setter writes into o and returns whether the value is valid. Several store before
  // judging, which changes nothing, because a false return ends parsing. An option given twice is
  // set twice, and the last value wins.
  const std::map<std::string, Setter> setters = {
      {"--protocol",
       [&](const std::string& v) {
         for (const auto& [protocol, name] : kProtocolNames) {
           if (v != name) continue;
           o.Speaks = protocol;
           return true;
         }
         return false;
       }},
      {"--transport",
       [&](const std::string& v) {
         for (const Transport t : {Transport::Tcp, Transport::WebSocket, Transport::Tls, Transport::Wss})
           if (v == TransportName(t)) {
             o.Via = t;
             return true;
           }
         return false;
       }},
      {"--ca",
       [&](const std::string& v) {
         // An empty path is refused, since an empty CaFile means no certificate check.
         o.CaFile = v;
         return !v.empty();
       }},
      {"--resume",
       [&](const std::string& v) {
         // Only "0" and "1" are valid, and the flag is true only for "1".
         o.ResumeTls = v == "1";
         return v == "0" || v == "1";
       }},
      {"--host",
       [&](const std::string& v) {
         o.Host = v;
         // Hostnames are refused too, because IsLoopbackAddress reads only dotted IPv4.
         return IsLoopbackAddress(v);
       }},
      {"--port", [&](const std::string& v) { return ParseInteger<uint16_t>(v, 1, 65535, o.Port); }},
      {"--server-pid", [&](const std::string& v) { return ParseInteger<pid_t>(v, 1, 1 << 30, o.ServerPid); }},
      {"--label",
       [&](const std::string& v) {
         o.Label = v;
         // A blank, tab, newline or '=' would split or corrupt the key=value pairs of the result
         // line.
         return !v.empty() && v.find_first_of(" \t\n=") == std::string::npos;
       }},
      {"--rooms", [&](const std::string& v) { return ParseInteger(v, 1, 1000, o.Rooms); }},
      {"--members", [&](const std::string& v) { return ParseInteger(v, 2, 10000, o.Members); }},
      {"--window", [&](const std::string& v) { return ParseInteger(v, 1, 1000, o.Window); }},
      {"--rate", [&](const std::string& v) { return ParseSeconds(v, 1, 1e8, o.Rate); }},
      {"--size", [&](const std::string& v) { return ParseInteger(v, 1, 60000, o.TextSize); }},
      {"--warmup", [&](const std::string& v) { return ParseSeconds(v, 0, 60, o.Warmup); }},
      {"--duration", [&](const std::string& v) { return ParseSeconds(v, 0.1, 300, o.Duration); }},
      {"--inflight", [&](const std::string& v) { return ParseInteger(v, 1, 5000, o.InFlight); }},
      {"--logins", [&](const std::string& v) { return ParseInteger(v, 1, 10000000, o.Logins); }},
      {"--connections", [&](const std::string& v) { return ParseInteger(v, 0, 200000, o.Connections); }},
      {"--hold-window", [&](const std::string& v) { return ParseInteger(v, 1, 5000, o.HoldWindow); }},
      {"--login-window", [&](const std::string& v) { return ParseInteger(v, 1, 100000, o.LoginWindow); }},
      {"--settle", [&](const std::string& v) { return ParseSeconds(v, 0, 120, o.Settle); }},
      {"--setup-timeout", [&](const std::string& v) { return ParseSeconds(v, 1, 600, o.SetupTimeout); }},
      {"--bystanders",
       [&](const std::string& v) {
         // Any other word is refused, and only "own-loop" sets the flag.
         o.BystandersOwnLoop = v == "own-loop";
         return v == "own-loop" || v == "storm-loop";
       }},
  };
  // Arguments after the scenario are read in pairs, so every option takes exactly one value; a
  // name standing where a value belongs is taken as that value.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const auto it = setters.find(args[i]);
    if (it == setters.end()) {
      result.Error = "unknown option '" + args[i] + "'";
      return result;
    }
    // Checked after the name lookup, so an unknown trailing word is reported as unknown rather
    // than as missing a value.
    if (i + 1 >= args.size()) {
      result.Error = "option " + args[i] + " needs a value";
      return result;
    }
    // For example, "--port 0" or "--port 70000" fails here with the bad-value message.
    if (!it->second(args[i + 1])) {
      result.Error = "bad value '" + args[i + 1] + "' for " + args[i];
      return result;
    }
  }
  // Checked here rather than in the --members setter because this minimum depends on the scenario;
  // for the others the setter's floor of 2 applies.
  if (o.Kind == Scenario::SlowReader && o.Members < 3) {
    result.Error = "slowreader needs at least 3 members";
    return result;
  }
  // --ca and --resume apply only to TLS connections.
  if (!o.CaFile.empty() && o.Via != Transport::Tls && o.Via != Transport::Wss) {
    result.Error = "--ca goes with --transport tls or wss";
    return result;
  }
  if (o.ResumeTls && o.Via != Transport::Tls && o.Via != Transport::Wss) {
    result.Error = "--resume goes with --transport tls or wss";
    return result;
  }
  // Together with the next two checks: koru runs over all four transports, irc over tcp and tls,
  // relay and socketio over websocket only, and none over tcp and tls.
  if (o.Via == Transport::Wss && o.Speaks != Protocol::Koru) {
    result.Error = "WSS carries the koru protocol only";
    return result;
  }
  if (o.Via == Transport::WebSocket && (o.Speaks == Protocol::Irc || o.Speaks == Protocol::None)) {
    result.Error = "WebSocket carries the koru protocol and the relays' only";
    return result;
  }
  if (o.Via != Transport::WebSocket && (o.Speaks == Protocol::Relay || o.Speaks == Protocol::SocketIo)) {
    result.Error = "the relays are reached over WebSocket only";
    return result;
  }
  // none speaks nothing, so only the connect scenario's handshakes and held connections apply.
  if (o.Speaks == Protocol::None && o.Kind != Scenario::Connect) {
    result.Error = "with no protocol there is only connect";
    return result;
  }
  // Multiplied as long. For example, 1000 rooms of 101 members make 101000 and are refused, while
  // 1000 × 100 passes.
  if (static_cast<long>(o.Rooms) * o.Members > 100000) {
    result.Error = "more than 100000 clients";
    return result;
  }
  // Value is set only here, after every check has passed.
  result.Value = o;
  return result;
}

}  // namespace korubench
