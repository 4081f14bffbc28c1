// Every setting of koru3srv.ini, read once at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "profile_file.h"

namespace koru {

struct Settings {
  // General
  std::string Chatname = "My KORU Chat";
  int32_t Port = 1995;
  std::string BindTo = "*";
  int32_t MaxUserRooms = -1;  // negative: no limit
  std::string CuiFile;        // online-users file; empty: none
  std::string LogFile;        // the log's path (relative: in the data folder); empty: one file per run
  // System rooms: room name = colour "," topic
  ProfileEntries SystemRoomValues;
  // Users
  bool OnlyRegistered = false;
  int32_t MaxUsers = 0;              // 0 or negative: no limit
  int32_t RegistrationPassword = 0;  // digest; 0: registering needs no password
  std::vector<std::string> UserIPList;
  int32_t Timeout = 15;  // idle minutes; 0 or negative: never
  // Banners
  int32_t BannerInterval = 0;
  ProfileEntries BannerList;  // image address = target address
  // Limits: bounds against clients that take more than their share
  int32_t OutputBudgetMiB = 256;           // all output held for clients; 0: none
  int32_t InputBudgetMiB = 64;             // all unfinished input held; 0: none
  bool Pacing = true;                      // requests paced per connection by a token bucket
  int32_t PacingRate = 1000;               // work units a second
  int32_t PacingBurst = 2000;              // work units
  int32_t LogSizeMiB = 256;                // one run's log file; 0: none
  int32_t ConnectionsPerAddress = 32;      // open at once from one address; 0: no limit
  int32_t ConnectionRatePerAddress = 10;   // new connections a second from one address; 0: no limit
  int32_t ConnectionBurstPerAddress = 20;  // new connections at once from one address after a quiet time
  int32_t MaxRegisteredUsers = 100000;     // registrations the user database may hold; 0: no limit
  int32_t RegistrationsPerAddress = 20;    // registrations from one address within an hour; 0: no limit
  int32_t TlsHandshakes = 256;             // TLS handshakes under way at once; 0: no limit
  int32_t TlsHandshakesPerAddress = 8;     // of them from one address; 0: no limit
  int32_t TlsHandshakeRate = 400;          // TLS handshakes started a second; 0: no limit
  int32_t MemoryMiB = 1024;                // TLS state and held output and input; above it no new connection
  int32_t RoomsPerUser = 50;               // rooms one connection may be in at once; 0: no limit
  // Web: the browser client and its WebSocket
  int32_t WebPort = 0;  // 0: no web listener
  std::string WebBindTo = "*";
  std::string WebTrustedProxy;  // a reverse proxy whose X-Forwarded-For is believed; empty: none
  bool WebTls = false;          // HTTPS and WSS with the [TLS] certificate
  // The origins (scheme://name[:port], or name[:port] with the listener's
  // scheme) whose pages may open a chat WebSocket; empty: the addresses the
  // listener is reached under and the machine's host name.
  std::vector<std::string> WebOrigins;
  // TLS: the chat protocol inside TLS on a port of its own
  int32_t TlsPort = 0;  // 0: no TLS listener
  std::string TlsBindTo = "*";
  std::string TlsCertificate;  // PEM file: the server's certificate, then its chain
  std::string TlsKey;          // PEM file: the certificate's private key
  // Cluster: several nodes serving one chat through Redis
  std::string ClusterRedis;     // host:port or a unix socket path; empty: one node
  std::string ClusterNode;      // this node's name, unique in the cluster; empty: the host name
  std::string ClusterUser;      // Redis ACL user name; empty: Redis's default user
  std::string ClusterPassword;  // Redis AUTH secret; empty: none sent. Never logged or printed.
};

// Reads the settings in the server's order with its defaults.
Settings ReadSettings(const ProfileFile& profile);

}  // namespace koru
