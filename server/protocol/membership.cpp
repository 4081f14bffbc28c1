/*
 * Answers rights questions for one membership, and keeps each connection's chain of memberships
 * linked through fields of the records themselves.
 */
#include "membership.h"

#include "act_user.h"

namespace koru {

bool Membership::HasRoomRights() const {
  return IsRoomOperator() || User->IsChatOP();
}

bool Membership::HasOwnerRights() const {
  return IsRoomOwner() || User->IsChatOP();
}

char RightsLetter(const TActUser& user, RoomRights rights) {
  // Away comes before server operator, which comes before room rights: an away owner shows '4'.
  if (user.Away) return '4';
  if (user.IsChatOP()) return '3';
  switch (rights) {
    case RoomRights::Owner:
      return '2';
    case RoomRights::Operator:
      return '1';
    case RoomRights::Member:
      break;
  }
  return '0';
}

void JoinedRooms::Append(Membership& membership) {
  membership.previousOfUser_ = last_;
  membership.nextOfUser_ = nullptr;
  // An empty chain gets the record as its first entry too.
  if (last_) {
    last_->nextOfUser_ = &membership;
  } else {
    first_ = &membership;
  }
  last_ = &membership;
  ++size_;
}

void JoinedRooms::Remove(Membership& membership) {
  Membership* previous = membership.previousOfUser_;
  Membership* next = membership.nextOfUser_;
  if (previous) {
    previous->nextOfUser_ = next;
  } else {
    first_ = next;
  }
  if (next) {
    next->previousOfUser_ = previous;
  } else {
    last_ = previous;
  }
  // The removed record keeps no links into the chain it left.
  membership.previousOfUser_ = membership.nextOfUser_ = nullptr;
  --size_;
}

}  // namespace koru
