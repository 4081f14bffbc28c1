// The connection to the server once its TCP connection stands: the bytes as
// they are, or inside TLS (tls_link.h). The terminal loop polls fd() and asks
// the link for what arrived; it never touches the socket itself.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace koru::chat {

class ServerLink {
 public:
  enum class Progress { Done, Waiting, Failed };

  struct Received {
    std::size_t Size = 0;  // bytes put into the buffer
    bool Lost = false;     // the connection ended; Why says how
    std::string Why;
  };

  virtual ~ServerLink() = default;

  // The socket to poll for input.
  virtual int fd() const = 0;
  // Runs the handshake as far as the bytes at hand allow; a plain link is
  // ready at once. After Failed, Error() says why in words.
  virtual Progress Handshake() { return Progress::Done; }
  virtual const std::string& Error() const;
  // A line to show once the link is up (empty: none).
  virtual std::string Description() const { return {}; }
  // Sends all of bytes; false when the connection is lost.
  virtual bool Send(std::string_view bytes) = 0;
  // Takes what arrived (Size 0 and not Lost: nothing yet).
  virtual Received Receive(char* buffer, std::size_t size) = 0;
  // True when bytes were taken from the socket that Receive has not handed
  // out yet: poll would not show them.
  virtual bool Buffered() const { return false; }
  // The handshake resumed the session of an earlier connection to the same server.
  virtual bool Resumed() const { return false; }
};

// The plain protocol on a connected, blocking socket; the link closes it.
std::unique_ptr<ServerLink> MakePlainLink(int fd);

}  // namespace koru::chat
