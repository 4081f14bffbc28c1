// koruchat: a terminal chat client. Lines typed with line editing, history and
// tab completion (libedit) go to the server as commands or room text;
// everything the server sends is shown as a time-stamped line, also while a
// line is being typed. A lost connection is taken up again with back-off.
// With --tls the connection is TLS and the server's certificate is checked.
#include <editline/readline.h>
#include <poll.h>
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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_client.h"
#include "connector.h"
#include "options.h"
#include "server_link.h"
#include "tls_link.h"

namespace {

using koru::chat::ChatClient;
using koru::chat::Connector;
using koru::chat::Outcome;
using koru::chat::ServerLink;
using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(10);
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
void Show(const std::vector<std::string>& lines) {
  if (!UpdatePrompt() && lines.empty()) return;
  std::string out;
  const bool overPrompt = g_interactive && !g_inLineHandler;
  if (overPrompt) out += "\r\033[K";  // over the prompt and the half-typed line
  for (const auto& line : lines) out += TimeStamp() + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (overPrompt) rl_forced_update_display();
}

void Apply(const Outcome& outcome) {
  Show(outcome.Lines);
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

std::string HostPort(const koru::chat::Options& o) {
  const bool ipv6 = o.Host.find(':') != std::string::npos;
  return (ipv6 ? "[" + o.Host + "]" : o.Host) + ":" + o.Port;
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
// way, or which an administrator meant: no reconnect.
bool FinalReason(uint8_t reason) {
  return reason == koru::ResAddressRefused || reason == koru::ResTempBanned || reason == koru::ResKicked ||
         reason == koru::ResIdle;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = koru::chat::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.Error.empty()) {
    std::fprintf(stderr, "koruchat: %s\n%s", parsed.Error.c_str(), koru::chat::UsageText().c_str());
    return 2;
  }
  const koru::chat::Options& options = parsed.Values;
  if (options.Help) {
    std::fputs(koru::chat::UsageText().c_str(), stdout);
    return 0;
  }
  if (options.Version) {
    std::fputs(koru::chat::VersionText().c_str(), stdout);
    return 0;
  }
  std::setlocale(LC_ALL, "");

  std::unique_ptr<koru::chat::TlsSetup> tls;
  if (options.Tls) {
    std::string problem;
    tls = koru::chat::TlsSetup::Make(!options.Insecure, options.CaFile, problem);
    if (!tls) {
      std::fprintf(stderr, "koruchat: %s\n", problem.c_str());
      return 1;
    }
    if (options.Insecure)
      std::fputs(
          "koruchat: warning: --insecure: the connection is not verified (the server's certificate is not\n"
          "  checked: anyone on the way could pose as the server and read the chat)\n",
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

  const std::string where = HostPort(options);
  Show({"Connecting to " + where + " ..."});
  Connector connector;
  connector.Start(options.Host, options.Port, kConnectTimeout);

  if (g_interactive) {
    g_prompt = g_client.Prompt();
    rl_basic_word_break_characters = " \t";
    rl_attempted_completion_function = CompleteWord;
    rl_callback_handler_install(g_prompt.c_str(), OnLine);
  }

  enum class Link { Connecting, Up, Waiting } link = Link::Connecting;
  bool everConnected = false;
  std::unique_ptr<ServerLink> handshaking;  // TLS: connected, the handshake under way
  Clock::time_point handshakeDeadline{};
  std::size_t failures = 0;
  uint8_t lastReason = 0;  // the reason of the server's last farewell, 0 for none
  Clock::time_point retryAt{};
  std::optional<Clock::time_point> heldSince;
  koru::chat::FrameSplitter frames;
  std::string typed;  // input that is not a terminal: lines cut by hand
  bool stdinOpen = true;
  int exitCode = 0;
  char buf[65536];

  auto scheduleRetry = [&](const std::string& what) {
    const int wait = kBackOffSeconds[std::min(failures, std::size(kBackOffSeconds) - 1)];
    ++failures;
    retryAt = Clock::now() + std::chrono::seconds(wait);
    link = Link::Waiting;
    Show({what + " Trying again in " + std::to_string(wait) + " s (/quit leaves)."});
  };

  while (!g_quit && !g_stop) {
    if (!g_interactive && !typed.empty()) TakeTypedLines(typed, heldSince);
    // Without a terminal and with no more input, nobody would use a new connection.
    if (link != Link::Up && everConnected && !stdinOpen) break;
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
          handshaking = tls ? tls->Open(fd, options.Host) : koru::chat::MakePlainLink(fd);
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
        if (const std::string secured = g_link->Description(); !secured.empty()) Show({secured});
        g_client.ConnectionUp();
        everConnected = true;
        failures = 0;
      } else if (progress == ServerLink::Progress::Failed) {
        handshaking.reset();
        if (!everConnected) {
          if (g_interactive) {
            rl_callback_handler_remove();
            std::fputs("\r\033[K", stdout);  // the prompt goes; the error takes its line
            std::fflush(stdout);
          }
          g_interactive = false;
          std::fprintf(stderr, "koruchat: could not connect to %s: %s\n", where.c_str(), failed.c_str());
          exitCode = 1;
          break;
        }
        scheduleRetry("Could not connect to " + where + ": " + failed + ".");
      }
    }
    if (link == Link::Waiting && Clock::now() >= retryAt) {
      Show({"Connecting to " + where + " ..."});
      connector.Start(options.Host, options.Port, kConnectTimeout);
      link = Link::Connecting;
      continue;
    }

    int timeoutMs = -1;
    if (link == Link::Waiting || link == Link::Connecting) {
      const auto until = link == Link::Waiting ? retryAt
                         : handshaking         ? handshakeDeadline
                                               : connector.Deadline();
      timeoutMs = static_cast<int>(std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count() + 1));
    }
    // Lines held for an answer are looked at again soon.
    if (!g_interactive && typed.find('\n') != std::string::npos)
      timeoutMs = timeoutMs < 0 ? 100 : std::min(timeoutMs, 100);
    // Bytes the link holds already are not waited for.
    const bool buffered = link == Link::Up && g_link->Buffered();
    if (buffered) timeoutMs = 0;
    pollfd fds[2] = {{STDIN_FILENO, static_cast<short>(stdinOpen ? POLLIN : 0), 0}, {-1, 0, 0}};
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
    if (got.Size > 0 || got.Lost) {
      bool lost = got.Lost;
      std::string why = got.Why;
      if (!lost && !frames.Append(std::string_view(buf, got.Size))) {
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
        if (FinalReason(lastReason)) {
          Show({"The connection to " + where + " is closed."});
          break;
        }
        if (!stdinOpen) {
          Show({"The connection to " + where + " is lost: " + why + "."});
          break;
        }
        scheduleRetry("The connection to " + where + " is lost: " + why + ".");
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (g_interactive) {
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
      } else {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
          stdinOpen = false;  // keep showing what the server sends until it closes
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
  g_link.reset();  // before the TLS setup it may use
  return exitCode;
}
