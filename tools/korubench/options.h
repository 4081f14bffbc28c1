// The load generator's command line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korubench {

enum class Scenario { Fanout, Connect, SlowReader, Storm };
// Relay and SocketIo: the room relays of bench/peers/ (WebSocket only); None:
// no protocol, for handshakes and idle connections of the transport alone.
enum class Protocol { Koru, Irc, Relay, SocketIo, None };
// How the protocol travels: plain TCP, inside WebSocket messages to the web
// listener, inside TLS to the TLS listener, or inside WebSocket inside TLS to
// a web listener that speaks TLS.
enum class Transport { Tcp, WebSocket, Tls, Wss };

struct Options {
  Scenario Kind = Scenario::Fanout;
  Protocol Speaks = Protocol::Koru;
  Transport Via = Transport::Tcp;
  std::string CaFile;              // TLS and WSS: check the server's certificate with this CA (else no check)
  bool ResumeTls = false;          // TLS and WSS: later connections resume the first one's session
  std::string Host = "127.0.0.1";  // always a loopback address
  uint16_t Port = 1995;
  pid_t ServerPid = 0;  // 0: no server figures
  std::string Label;    // copied into the result line

  // fanout and slowreader
  int Rooms = 1;
  int Members = 50;
  int Window = 4;       // closed loop: messages in flight per sender
  double Rate = 0;      // open loop: total messages per second (0: closed loop)
  int TextSize = 40;    // bytes of each room text, at least the stamp
  double Warmup = 1;    // seconds before the measurement
  double Duration = 5;  // seconds measured (per phase for slowreader)

  // connect
  int InFlight = 8;       // connect+login attempts at once
  int Logins = 200000;    // at most this many attempts in the rate phase
  int Connections = 0;    // connections held afterwards for the memory figure (0: none)
  int LoginWindow = 256;  // logins in flight while building it
  int HoldWindow = 4;     // connects in flight while building the held set
  double Settle = 0;      // seconds the held set stays idle before the memory is read

  // storm: the bystanders are read on a loop and thread of their own (else
  // between the storm loop's rounds, to see what that delay adds)
  bool BystandersOwnLoop = true;

  double SetupTimeout = 120;  // seconds for connecting, logging in and joining
};

// Parses "korubench <scenario> [--name value]..."; on failure, Error says why.
struct ParsedOptions {
  std::optional<Options> Value;
  std::string Error;
};
ParsedOptions ParseOptions(const std::vector<std::string>& args);

std::string UsageText();
const char* ScenarioName(Scenario s);
const char* ProtocolName(Protocol p);
const char* TransportName(Transport t);

// True for a dotted IPv4 address in 127.0.0.0/8.
bool IsLoopbackAddress(const std::string& host);

}  // namespace korubench
