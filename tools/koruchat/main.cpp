// koruchat: a terminal chat client. Lines typed with line editing and history
// (libedit) go to the server as commands or room text; everything the server
// sends is shown as a time-stamped line, also while a line is being typed.
#include <editline/readline.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "chat_client.h"

namespace {

using koru::chat::ChatClient;
using koru::chat::Outcome;

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) {
  g_stop = 1;
}

struct Terminal {
  bool Interactive = false;
  std::string Prompt;
};

ChatClient g_client;
Terminal g_term;
int g_socket = -1;
bool g_quit = false;
bool g_inLineHandler = false;  // libedit is between taking a line and showing the next prompt

std::string TimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "[%H:%M:%S] ", &local);
  return buf;
}

// Shows lines above the prompt and what is being typed, which are drawn again
// below them (with the prompt of now).
void Show(const std::vector<std::string>& lines, bool promptChanged = false) {
  if (lines.empty() && !promptChanged) return;
  std::string out;
  const bool overPrompt = g_term.Interactive && !g_inLineHandler;
  if (overPrompt) out += "\r\033[K";  // over the prompt and the half-typed line
  for (const auto& line : lines) out += TimeStamp() + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (overPrompt) rl_forced_update_display();
}

bool SendAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(g_socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Apply(const Outcome& outcome) {
  const std::string prompt = g_client.Prompt();
  const bool promptChanged = g_term.Interactive && prompt != g_term.Prompt;
  if (promptChanged) {
    g_term.Prompt = prompt;
    rl_set_prompt(g_term.Prompt.c_str());
  }
  Show(outcome.Lines, promptChanged);
  for (const auto& request : outcome.Requests) {
    if (!SendAll(request)) {
      Show({"Sending failed: " + std::string(std::strerror(errno)) + "."});
      g_quit = true;
      return;
    }
  }
  if (outcome.Quit) g_quit = true;
}

bool g_lineDone = false;  // the line handler ran during the last key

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
  // libedit still holds the line in its buffer until the next key: empty it,
  // or the next prompt would show it again.
  g_inLineHandler = true;
  Apply(g_client.Input(entered));
  g_inLineHandler = false;
}

int Connect(const char* host, const char* port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host, port, &hints, &found); rc != 0) {
    std::fprintf(stderr, "koruchat: %s:%s: %s\n", host, port, gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  int error = 0;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    error = errno;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) {
    std::fprintf(stderr, "koruchat: can't connect to %s port %s: %s\n", host, port, std::strerror(error));
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 || (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0))) {
    std::fprintf(stderr, "usage: koruchat [host [port]]   (default 127.0.0.1 1995)\n");
    return 2;
  }
  const char* host = argc > 1 ? argv[1] : "127.0.0.1";
  const char* port = argc > 2 ? argv[2] : "1995";
  std::setlocale(LC_ALL, "");

  g_socket = Connect(host, port);
  if (g_socket < 0) return 1;

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  g_term.Interactive = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  if (g_term.Interactive) {
    g_term.Prompt = g_client.Prompt();
    rl_callback_handler_install(g_term.Prompt.c_str(), OnLine);
  }
  std::printf("Connecting to %s port %s. /help lists the commands, /quit leaves.\n", host, port);
  std::fflush(stdout);

  koru::chat::FrameSplitter frames;
  std::string typed;  // input that is not a terminal: lines cut by hand
  bool stdinOpen = true;
  char buf[65536];
  while (!g_quit && !g_stop) {
    pollfd fds[2] = {{STDIN_FILENO, static_cast<short>(stdinOpen ? POLLIN : 0), 0}, {g_socket, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(g_socket, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        Show({n == 0 ? std::string("The server closed the connection.")
                     : "Connection lost: " + std::string(std::strerror(errno)) + "."});
        break;
      }
      if (!frames.Append(std::string_view(buf, static_cast<std::size_t>(n)))) {
        Show({"The server sent a message too long to take; closing."});
        break;
      }
      while (auto message = frames.Next()) {
        if (auto decoded = koru::chat::DecodeServerMessage(*message)) Apply(g_client.Receive(*decoded));
        if (g_quit) break;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (g_term.Interactive) {
        rl_callback_read_char();
        // libedit moved to a new line when the line was entered, but keeps
        // the line in its buffer and draws no prompt until the next key.
        // Installing the handler again starts a fresh line with its prompt.
        if (g_lineDone && !g_quit) {
          rl_callback_handler_remove();
          rl_callback_handler_install(g_term.Prompt.c_str(), OnLine);
        }
        g_lineDone = false;
      } else {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
          stdinOpen = false;  // keep showing what the server sends until it closes
          continue;
        }
        typed.append(buf, static_cast<std::size_t>(n));
        std::size_t end;
        while (!g_quit && (end = typed.find('\n')) != std::string::npos) {
          const std::string line = typed.substr(0, end);
          typed.erase(0, end + 1);
          Apply(g_client.Input(line));
        }
      }
    }
  }
  if (g_term.Interactive) {
    rl_callback_handler_remove();
    std::fputs("\n", stdout);
  }
  ::close(g_socket);
  return 0;
}
