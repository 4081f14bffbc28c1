// The event-loop library as this program names it: Boost.Asio, whose HTTP and
// WebSocket companion (Beast) shares its loop.
#pragma once

// Boost 1.74 uses std::exchange in C++20 mode without including <utility>,
// so it must come first.
// clang-format off
#include <utility>
#include <boost/asio.hpp>
// clang-format on

namespace koru {
namespace asio = boost::asio;
using error_code = boost::system::error_code;
}  // namespace koru
