// koruchat: a terminal chat client. Lines typed with line editing, history and
// tab completion (libedit) go to the server as commands or room text;
// everything the server sends is shown as a time-stamped line, also while a
// line is being typed. A lost connection is taken up again with back-off.
// With --tls the connection is TLS and the server's certificate is checked.
// A peer that is no chat server (no greeting, TLS, HTTP) ends it with one
// line; the exit codes are in the man page (ExitCode below).
#include <editline/readline.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_client.h"
#include "connector.h"
#include "options.h"
#include "peer_check.h"
#include "server_link.h"
#include "tls_link.h"

namespace {

using koru::chat::ChatClient;
using koru::chat::Connector;
using koru::chat::Outcome;
using koru::chat::ServerLink;
using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(10);
// A chat server greets at once; after this a silent peer is asked in TLS,
// and after as long again it is taken for no chat server.
constexpr auto kGreetingWait = std::chrono::seconds(3);
// At the end of a script's input: the longest wait for the answers.
constexpr auto kLastAnswersWait = std::chrono::seconds(10);

// The exit codes (the man page's table).
enum ExitCode {
  kExitOk = 0,              // /quit, end of input, --help, --version
  kExitNoConnection = 1,    // the first connection could not be made (or its certificate was refused)
  kExitUsage = 2,           // the command line is wrong
  kExitNotChatServer = 3,   // the peer is no chat server (TLS, HTTP, no greeting)
  kExitTempBanned = 4,      // the address is banned from the server for a time
  kExitAddressRefused = 5,  // the server's IP list refuses the address
  kExitKicked = 6,          // a server operator disconnected the user
  kExitIdle = 7,            // the server's idle time-out
  kExitLost = 8,            // the connection was lost after the input had ended
};
// Waits before the attempts after a lost connection, the last one repeated.
constexpr int kBackOffSeconds[] = {1, 2, 4, 8, 16, 30};

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) {
  g_stop = 1;
}

ChatClient g_client;
bool g_interactive = false;
std::string g_prompt;
std::unique_ptr<ServerLink> g_link;  // while the connection is up
bool g_quit = false;
bool g_inLineHandler = false;  // libedit is between taking a line and showing the next prompt
bool g_lineDone = false;       // the line handler ran during the last key
bool g_bell = true;
std::string g_logFolder;  // --log: each room's lines go to a file here

std::string TimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "[%H:%M:%S] ", &local);
  return buf;
}

// True when the prompt changed.
bool UpdatePrompt() {
  const std::string prompt = g_client.Prompt();
  if (!g_interactive || prompt == g_prompt) return false;
  g_prompt = prompt;
  rl_set_prompt(g_prompt.c_str());
  return true;
}

// Shows lines above the prompt and what is being typed, which are drawn again
// below them (with the prompt of now).
// Lines in `stamped` carry their time stamp already.
void Show(const std::vector<std::string>& lines, const std::vector<std::string>& stamped = {}) {
  if (!UpdatePrompt() && lines.empty() && stamped.empty()) return;
  std::string out;
  const bool overPrompt = g_interactive && !g_inLineHandler;
  if (overPrompt) out += "\r\033[K";  // over the prompt and the half-typed line
  for (const auto& line : lines) out += TimeStamp() + line + "\n";
  for (const auto& line : stamped) out += line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (overPrompt) rl_forced_update_display();
}

// Control sequences (colours) off a line for a log file.
std::string Plain(const std::string& line) {
  std::string plain;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\033' && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !(line[i] >= '@' && line[i] <= '~')) ++i;
      continue;
    }
    plain += line[i];
  }
  return plain;
}

// The data folder: $XDG_DATA_HOME/koruchat or ~/.local/share/koruchat,
// made when missing; empty when there is none.
std::string DataFolder(const std::string& below = "") {
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local";
    ::mkdir(base.c_str(), 0700);
    base += "/share";
  } else {
    return {};
  }
  ::mkdir(base.c_str(), 0700);
  std::string folder = base + "/koruchat";
  ::mkdir(folder.c_str(), 0700);
  if (!below.empty()) {
    folder += "/" + below;
    ::mkdir(folder.c_str(), 0700);
  }
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? folder : std::string();
}

// --log: a room's lines appended to <room>.log, time-stamped with the date.
void LogRoomLines(const Outcome& outcome) {
  if (g_logFolder.empty()) return;
  for (const auto& [room, line] : outcome.RoomLines) {
    std::string file = koru::chat::Printable(room);
    for (char& c : file)
      if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
    if (file.empty() || file[0] == '.') file = koru::chat::Cat({"_", file});
    std::ofstream log(koru::chat::Cat({g_logFolder, "/", file, ".log"}), std::ios::app);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
    log << stamp << Plain(line) << "\n";
  }
}

void Apply(const Outcome& outcome) {
  if (outcome.Clear && g_interactive) {
    std::fputs("\033[H\033[2J", stdout);
    std::fflush(stdout);
    if (!g_inLineHandler) rl_forced_update_display();
  }
  LogRoomLines(outcome);
  if (outcome.Alert && g_bell && g_interactive) {
    std::fputs("\a", stdout);
    std::fflush(stdout);
  }
  Show(outcome.Lines, outcome.Released);
  if (g_link)
    for (const auto& request : outcome.Requests)
      if (!g_link->Send(request)) break;  // the read side notices the loss and says so
  if (outcome.Quit) g_quit = true;
}

void OnLine(char* line) {
  g_lineDone = true;
  if (line == nullptr) {  // end of input (Ctrl-D)
    g_quit = true;
    return;
  }
  if (*line && !koru::chat::HoldsPassword(line)) add_history(line);
  const std::string entered = line;
  std::free(line);
  // The entered line stays on the screen; what it leads to goes below it, and
  // the next prompt is drawn once libedit is done with this line (main loop).
  g_inLineHandler = true;
  Apply(g_client.Input(entered));
  g_inLineHandler = false;
}

// Alt+N (Esc N): libedit calls this inside its key handling; the window
// changes once it is done with the key (main loop).
int g_windowKey = 0;
int WindowKey(int, int key) {
  g_windowKey = key == '0' ? 10 : key - '0';
  return 0;
}
// Binds Esc 0..9 to WindowKey. libedit's readline layer runs a function added
// for a key by that key's character, so the digits are added and then bound
// back to plain insertion.
void BindWindowKeys() {
  for (char digit = '0'; digit <= '9'; ++digit) {
    const std::string name = std::string("koru-window-") + digit;
    rl_add_defun(name.c_str(), WindowKey, digit);
    rl_parse_and_bind((std::string("bind ") + digit + " ed-insert").c_str());
    rl_parse_and_bind((std::string("bind ^[") + digit + " " + name).c_str());
  }
}

// Tab: commands at the start of the line, nicknames elsewhere.
std::vector<std::string> g_matches;
char* NextMatch(const char*, int state) {
  static std::size_t index;
  if (state == 0) index = 0;
  return index < g_matches.size() ? strdup(g_matches[index++].c_str()) : nullptr;
}
char** CompleteWord(const char* text, int, int end) {
  rl_attempted_completion_over = 1;  // never file names
  g_matches = g_client.Complete(std::string(rl_line_buffer, static_cast<std::size_t>(std::max(end, 0))));
  if (g_matches.empty()) return nullptr;
  return rl_completion_matches(text, NextMatch);
}

std::string HostPort(const koru::chat::Server& s) {
  const bool ipv6 = s.Host.find(':') != std::string::npos;
  return (ipv6 ? "[" + s.Host + "]" : s.Host) + ":" + s.Port;
}

// Lines from a script or pipe: each line is taken once the answers that the
// one before it waits for (a login, a room entry) are in, or after a while.
void TakeTypedLines(std::string& typed, std::optional<Clock::time_point>& heldSince) {
  constexpr auto kLongestHold = std::chrono::seconds(5);
  std::size_t end;
  while (!g_quit && (end = typed.find('\n')) != std::string::npos) {
    if (g_client.AwaitingAnswer()) {
      if (!heldSince) heldSince = Clock::now();
      if (Clock::now() - *heldSince < kLongestHold) return;
    }
    heldSince.reset();
    const std::string line = typed.substr(0, end);
    typed.erase(0, end + 1);
    Apply(g_client.Input(line));
  }
}

// Reasons after which the server would refuse or end a new connection the same
// way, or which an administrator meant: no reconnect, and an exit code each.
int FinalExitCode(uint8_t reason) {
  switch (reason) {
    case koru::ResTempBanned:
      return kExitTempBanned;
    case koru::ResAddressRefused:
      return kExitAddressRefused;
    case koru::ResKicked:
      return kExitKicked;
    case koru::ResIdle:
      return kExitIdle;
    default:
      return kExitOk;
  }
}

// Ends the line editing for good, so that the last lines stand alone.
void EndLineEditing() {
  if (!g_interactive) return;
  rl_callback_handler_remove();
  std::fputs("\r\033[K", stdout);  // the prompt goes; the last line takes its place
  std::fflush(stdout);
  g_interactive = false;
}

// A key typed on the terminal, to libedit; then Alt+N's window.
void TakeKey() {
  rl_callback_read_char();
  // libedit moved to a new line when the line was entered, but keeps
  // the line in its buffer and draws no prompt until the next key.
  // Installing the handler again starts a fresh line with its prompt.
  if (g_lineDone && !g_quit) {
    UpdatePrompt();
    rl_callback_handler_remove();
    rl_callback_handler_install(g_prompt.c_str(), OnLine);
  }
  g_lineDone = false;
  if (g_windowKey > 0 && !g_quit) {
    const int window = g_windowKey;
    g_windowKey = 0;
    Apply(g_client.Input("/window " + std::to_string(window)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = koru::chat::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.Error.empty()) {
    std::fprintf(stderr, "koruchat: %s\n%s", parsed.Error.c_str(), koru::chat::UsageText().c_str());
    return kExitUsage;
  }
  const koru::chat::Options& options = parsed.Values;
  if (options.Help) {
    std::fputs(koru::chat::UsageText().c_str(), stdout);
    return kExitOk;
  }
  if (options.Version) {
    std::fputs(koru::chat::VersionText().c_str(), stdout);
    return kExitOk;
  }
  std::setlocale(LC_ALL, "");

  std::unique_ptr<koru::chat::TlsSetup> tls;
  if (options.Tls) {
    std::string problem;
    tls = koru::chat::TlsSetup::Make(!options.Insecure, options.CaFile, problem);
    if (!tls) {
      std::fprintf(stderr, "koruchat: %s\n", problem.c_str());
      return kExitNoConnection;
    }
    if (options.Insecure)
      std::fputs(
          "koruchat: warning: --insecure: the connection is not verified (the server's certificate is not\n"
          "  checked: anyone on the way could pose as the server and read the chat)\n",
          stderr);
  }
  g_bell = options.Bell;
  if (options.Log) {
    g_logFolder = DataFolder("logs");
    if (g_logFolder.empty())
      std::fputs("koruchat: warning: --log: no folder for the logs (HOME is not set): nothing is logged\n",
                 stderr);
  }

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const bool outputIsTerminal = isatty(STDOUT_FILENO);
  g_interactive = isatty(STDIN_FILENO) && outputIsTerminal;
  g_client.SetStyle(koru::chat::TerminalStyle(koru::chat::DetectColourDepth(
      outputIsTerminal, std::getenv("NO_COLOR"), std::getenv("TERM"), std::getenv("COLORTERM"))));
  g_client.SetWindows(g_interactive);
  g_client.SetTimeStamp(TimeStamp);

  // The typed lines of earlier runs (never those with a password).
  std::string historyFile;
  if (g_interactive) {
    historyFile = DataFolder();
    if (!historyFile.empty()) historyFile += "/history";
    stifle_history(1000);
    if (!historyFile.empty()) read_history(historyFile.c_str());
  }

  // The servers are tried in turn: the first that answers is used, and a lost
  // connection goes on with the next (the nodes of one cluster).
  std::size_t serverIndex = 0;
  const auto server = [&]() -> const koru::chat::Server& { return options.Servers[serverIndex]; };
  std::string where = HostPort(server());
  const auto nextServer = [&] {
    serverIndex = (serverIndex + 1) % options.Servers.size();
    where = HostPort(server());
  };
  std::size_t unansweredAtStart = 0;  // servers that failed before any answered
  Show({"Connecting to " + where + " ..."});
  Connector connector;
  connector.Start(server().Host, server().Port, kConnectTimeout);

  if (g_interactive) {
    g_prompt = g_client.Prompt();
    rl_basic_word_break_characters = " \t";
    rl_attempted_completion_function = CompleteWord;
    rl_callback_handler_install(g_prompt.c_str(), OnLine);
    BindWindowKeys();
  }

  enum class Link { Connecting, Up, Waiting } link = Link::Connecting;
  bool everGreeted = false;  // a chat server answered once: a later silence is a restart
  bool greeted = false;      // this connection's peer spoke the chat protocol
  std::string firstBytes;    // what the peer sent before it was recognised
  Clock::time_point greetingDeadline{};
  bool helloSent = false;                   // a TLS hello went to a silent peer
  std::unique_ptr<ServerLink> handshaking;  // TLS: connected, the handshake under way
  Clock::time_point handshakeDeadline{};
  std::size_t failures = 0;
  uint8_t lastReason = 0;  // the reason of the server's last farewell, 0 for none
  Clock::time_point retryAt{};
  std::optional<Clock::time_point> heldSince;
  std::optional<Clock::time_point> lastAnswersBy;  // input ended: leave once answered, or then
  koru::chat::FrameSplitter frames;
  std::string typed;  // input that is not a terminal: lines cut by hand
  bool stdinOpen = true;
  int exitCode = kExitOk;
  char buf[65536];

  auto scheduleRetry = [&](const std::string& what) {
    const int wait = kBackOffSeconds[std::min(failures, std::size(kBackOffSeconds) - 1)];
    ++failures;
    nextServer();
    retryAt = Clock::now() + std::chrono::seconds(wait);
    link = Link::Waiting;
    Show({what + " Trying again in " + std::to_string(wait) + " s (/quit leaves)."});
  };
  // The first peer is no chat server: one line, and the end.
  auto notAChatServer = [&](koru::chat::PeerKind kind) {
    g_link.reset();
    EndLineEditing();
    std::fprintf(stderr, "koruchat: %s\n",
                 koru::chat::NotAChatServer(kind, server().Host, server().Port, firstBytes).c_str());
    exitCode = kExitNotChatServer;
  };

  while (!g_quit && !g_stop) {
    if (!g_interactive && !typed.empty()) TakeTypedLines(typed, heldSince);
    // The input ended and every line of it was taken: leave once what was
    // sent is answered (a sync request behind it), or after a while.
    if (!stdinOpen && !g_interactive && typed.empty()) {
      if (link != Link::Up) {
        if (everGreeted) {  // between connections: nobody would use a new one
          exitCode = kExitLost;
          break;
        }
      } else if (!greeted) {
        // The first peer is not recognised yet.
      } else if (!lastAnswersBy) {
        lastAnswersBy = Clock::now() + kLastAnswersWait;
        Apply(g_client.Sync());
      } else if (g_client.Settled()) {
        break;
      } else if (Clock::now() >= *lastAnswersBy) {
        Show({"Leaving: the server did not answer everything within 10 s."});
        break;
      }
    }
    if (link == Link::Connecting) {
      std::string failed;  // why this attempt failed, when it did
      auto progress = ServerLink::Progress::Waiting;
      if (handshaking) {
        progress = handshaking->Handshake();
        if (progress == ServerLink::Progress::Waiting && Clock::now() >= handshakeDeadline) {
          progress = ServerLink::Progress::Failed;
          failed = "no answer to the TLS handshake (timed out)";
        } else if (progress == ServerLink::Progress::Failed) {
          failed = handshaking->Error();
        }
      } else {
        const auto state =
            connector.state() == Connector::State::InProgress ? connector.Continue() : connector.state();
        if (state == Connector::State::Connected) {
          handshakeDeadline = connector.Deadline();
          const int fd = connector.Release();
          handshaking = tls ? tls->Open(fd, server().Host) : koru::chat::MakePlainLink(fd);
          progress = handshaking->Handshake();
          if (progress == ServerLink::Progress::Failed) failed = handshaking->Error();
        } else if (state == Connector::State::Failed) {
          progress = ServerLink::Progress::Failed;
          failed = connector.Error();
        }
      }
      if (progress == ServerLink::Progress::Done) {
        g_link = std::move(handshaking);
        frames = koru::chat::FrameSplitter();
        link = Link::Up;
        lastReason = 0;
        greeted = false;
        firstBytes.clear();
        helloSent = false;
        greetingDeadline = Clock::now() + kGreetingWait;
        if (const std::string secured = g_link->Description(); !secured.empty()) Show({secured});
        g_client.ConnectionUp();
        failures = 0;
      } else if (progress == ServerLink::Progress::Failed) {
        handshaking.reset();
        if (!everGreeted && ++unansweredAtStart < options.Servers.size()) {
          Show({"Could not connect to " + where + ": " + failed + "."});
          nextServer();
          Show({"Connecting to " + where + " ..."});
          connector.Start(server().Host, server().Port, kConnectTimeout);
          continue;
        }
        if (!everGreeted) {
          EndLineEditing();
          std::fprintf(stderr, "koruchat: could not connect to %s: %s\n", where.c_str(), failed.c_str());
          exitCode = kExitNoConnection;
          break;
        }
        scheduleRetry("Could not connect to " + where + ": " + failed + ".");
      }
    }
    if (link == Link::Waiting && Clock::now() >= retryAt) {
      Show({"Connecting to " + where + " ..."});
      connector.Start(server().Host, server().Port, kConnectTimeout);
      link = Link::Connecting;
      continue;
    }
    // A first peer that stays silent: asked in TLS once, then given up.
    if (link == Link::Up && !greeted && !everGreeted && firstBytes.empty() &&
        Clock::now() >= greetingDeadline) {
      const std::string hello = tls ? std::string() : koru::chat::TlsClientHello(server().Host);
      if (helloSent || hello.empty() || !g_link->Send(hello)) {
        notAChatServer(koru::chat::PeerKind::NotYet);
        break;
      }
      helloSent = true;
      greetingDeadline = Clock::now() + kGreetingWait;
    }

    int timeoutMs = -1;
    auto waitUntil = [&](Clock::time_point until) {
      const int ms = static_cast<int>(std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count() + 1));
      timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
    };
    if (link == Link::Waiting) waitUntil(retryAt);
    if (link == Link::Connecting) waitUntil(handshaking ? handshakeDeadline : connector.Deadline());
    if (link == Link::Up && !greeted && !everGreeted) waitUntil(greetingDeadline);
    if (lastAnswersBy) waitUntil(*lastAnswersBy);
    // Lines held for an answer are looked at again soon.
    if (!g_interactive && typed.find('\n') != std::string::npos)
      timeoutMs = timeoutMs < 0 ? 100 : std::min(timeoutMs, 100);
    // Bytes the link holds already are not waited for.
    const bool buffered = link == Link::Up && g_link->Buffered();
    if (buffered) timeoutMs = 0;
    // An input that ended is not polled: it would be "ready" all the time.
    pollfd fds[2] = {{stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}, {-1, 0, 0}};
    if (link == Link::Up) fds[1] = {g_link->fd(), POLLIN, 0};
    if (link == Link::Connecting)
      fds[1] = handshaking ? pollfd{handshaking->fd(), POLLIN, 0} : pollfd{connector.fd(), POLLOUT, 0};
    if (::poll(fds, 2, timeoutMs) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ServerLink::Received got;
    if (link == Link::Up && (buffered || (fds[1].revents & (POLLIN | POLLHUP | POLLERR))))
      got = g_link->Receive(buf, sizeof buf);
    std::string_view chunk(buf, got.Size);
    // The first bytes of a peer never greeted: a chat server, or what else.
    if (link == Link::Up && !greeted && (got.Size > 0 || got.Lost)) {
      firstBytes.append(chunk);
      auto kind = koru::chat::ClassifyFirstBytes(firstBytes);
      if (kind == koru::chat::PeerKind::NotYet && got.Lost) kind = koru::chat::PeerKind::Other;
      if (kind == koru::chat::PeerKind::Chat) {
        greeted = everGreeted = true;
        chunk = firstBytes;  // all of it goes to the frames
      } else if (kind == koru::chat::PeerKind::NotYet) {
        chunk = {};  // more bytes are needed to tell
        got.Size = 0;
      } else if (!everGreeted) {
        notAChatServer(firstBytes.empty() ? koru::chat::PeerKind::NotYet : kind);
        break;
      } else {
        got.Lost = true;  // after a restart the port serves something else: try again later
        got.Why = "the server there does not speak the chat protocol";
      }
    }
    if (!chunk.empty() || got.Lost) {
      bool lost = got.Lost;
      std::string why = got.Why;
      if (!lost && !frames.Append(chunk)) {
        lost = true;
        why = "the server sent a message too long to take";
      }
      while (!lost) {
        auto message = frames.Next();
        if (!message) break;
        if (auto decoded = koru::chat::DecodeServerMessage(*message)) {
          if (decoded->Code == koru::MsgDisconnect) lastReason = decoded->Result;
          Apply(g_client.Receive(*decoded));
        }
        if (g_quit) break;
      }
      if (lost) {
        g_link.reset();
        g_client.ConnectionLost();
        if (const int final = FinalExitCode(lastReason); final != kExitOk) {
          Show({"The connection to " + where + " is closed."});
          exitCode = final;
          break;
        }
        if (!stdinOpen && !g_interactive) {
          Show({"The connection to " + where + " is lost: " + why + "."});
          exitCode = kExitLost;
          break;
        }
        scheduleRetry("The connection to " + where + " is lost: " + why + ".");
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (g_interactive) {
        TakeKey();
      } else {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          stdinOpen = false;  // what was typed is answered, then the client ends
          if (!typed.empty() && typed.back() != '\n') typed += '\n';  // a last line without its end
          continue;
        }
        typed.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (!g_interactive) TakeTypedLines(typed, heldSince);
  }
  if (g_interactive) {
    rl_callback_handler_remove();
    std::fputs("\n", stdout);
  }
  if (!historyFile.empty()) {
    write_history(historyFile.c_str());
    ::chmod(historyFile.c_str(), 0600);
  }
  g_link.reset();  // before the TLS setup it may use
  return exitCode;
}
