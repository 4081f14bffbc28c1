// Membership: one connection in one room, with its rights there and whether it
// is muted. The room's member list holds the record; the connection's
// JoinedRooms chains the very same records in order of entry. Both sides read
// one record, so neither keeps a copy of the other's facts to be kept in step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace koru {

class TActUser;
class TRoom;

// Rights within one room, each including the ones before it.
enum class RoomRights : uint8_t { Member, Operator, Owner };

class Membership {
 public:
  Membership(TActUser& user, TRoom& room) : User(&user), Room(&room) {}

  bool IsRoomOwner() const { return Rights == RoomRights::Owner; }
  // A room operator; the owner is one too.
  bool IsRoomOperator() const { return Rights != RoomRights::Member; }
  // Room rights: a room operator, the owner or a server operator.
  bool HasRoomRights() const;
  // The owner's rights: the owner or a server operator.
  bool HasOwnerRights() const;

  TActUser* User;
  TRoom* Room;
  RoomRights Rights = RoomRights::Member;
  bool Muted = false;

 private:
  friend class JoinedRooms;
  Membership* previousOfUser_ = nullptr;
  Membership* nextOfUser_ = nullptr;
};

// The rights letter others are shown for the user: 0 member, 1 room operator,
// 2 owner, 3 server operator, 4 away. The only place the letter is made.
char RightsLetter(const TActUser& user, RoomRights rights);

// The memberships of one connection in order of entry, chained through the
// records themselves: joining and leaving cost the same however many rooms the
// connection is in, and a connection in no room holds two null pointers.
class JoinedRooms {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Membership;
    using difference_type = std::ptrdiff_t;
    using pointer = Membership*;
    using reference = Membership&;

    iterator() = default;
    explicit iterator(Membership* at) : at_(at) {}
    Membership& operator*() const { return *at_; }
    Membership* operator->() const { return at_; }
    iterator& operator++() {
      at_ = at_->nextOfUser_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator&) const = default;

   private:
    Membership* at_ = nullptr;
  };

  JoinedRooms() = default;
  JoinedRooms(const JoinedRooms&) = delete;
  JoinedRooms& operator=(const JoinedRooms&) = delete;

  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(); }
  bool empty() const { return first_ == nullptr; }
  std::size_t size() const { return size_; }
  Membership& back() const { return *last_; }

  void Append(Membership& membership);
  void Remove(Membership& membership);

 private:
  Membership* first_ = nullptr;
  Membership* last_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace koru
