// A place an admitted connection holds in a count kept per client address (its
// open connections, its TLS handshakes under way): given back when the ticket
// goes, whichever object holds the connection by then.
#pragma once

#include <cstdint>
#include <utility>

namespace koru {

// Counter: a class with Released(uint32_t address), which makes the ticket its friend.
template <class Counter>
class AddressTicket {
 public:
  AddressTicket() = default;
  AddressTicket(Counter* counter, uint32_t address) : counter_(counter), address_(address) {}
  AddressTicket(AddressTicket&& other) noexcept { *this = std::move(other); }
  AddressTicket& operator=(AddressTicket&& other) noexcept {
    if (this != &other) {
      Release();
      counter_ = std::exchange(other.counter_, nullptr);
      address_ = other.address_;
    }
    return *this;
  }
  AddressTicket(const AddressTicket&) = delete;
  AddressTicket& operator=(const AddressTicket&) = delete;
  ~AddressTicket() { Release(); }

  void Release() {
    if (counter_) std::exchange(counter_, nullptr)->Released(address_);
  }

 private:
  Counter* counter_ = nullptr;
  uint32_t address_ = 0;
};

}  // namespace koru
