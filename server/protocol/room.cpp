#include "room.h"

#include <algorithm>
#include <memory>

#include "act_user.h"
#include "server_state.h"
#include "wire.h"

namespace koru {

TRoom* TRoom::Create(ServerState& server, std::string name) {
  if (server.Rooms.Contains(name)) return nullptr;
  std::unique_ptr<TRoom> room(new TRoom(server, name));
  TRoom* created = room.get();
  server.Rooms.Append(std::move(name), std::move(room));
  return created;
}

void TRoom::Join(TActUser& user, bool invited) {
  if (Members.FindValue(user.Nickname, &user) != Members.end()) return;
  if (!invited) {
    if (std::find(BannedAddresses.begin(), BannedAddresses.end(), user.PeerAddress()) != BannedAddresses.end())
      return Refuse(user, ResAddressRefused, false);
    if (MemberLimit > 0 && Members.size() >= MemberLimit) return Refuse(user, ResFull, true);
    if (Closed) return Refuse(user, ResRoomClosed, true);
  }
  Members.Append(user.Nickname, &user);
  if (Members.size() == 1 && !SystemRoom) {
    Owner = &user;
    AddOperator(&user);
  }
  user.JoinedRooms.emplace_back(Name, this);
  user.Reply(MsgJoinRoom, 0, ResOk, Name + kFieldSeparator + Colour);

  const std::string letter(1, user.RightsLetter(this, true));
  const Frame joined = MakeFrame(MsgRoomEvent, EvtJoined, 0,
                                 std::string(1, '\0') + Name + kFieldSeparator + user.Nickname + kFieldSeparator +
                                     user.Colour + kFieldSeparator + letter);
  for (const auto& member : Members) {
    TActUser* m = member.Value;
    if (m != &user) {
      user.Reply(MsgRoomEvent, EvtMemberPresent, 0,
                 std::string(1, '\0') + Name + kFieldSeparator + m->Nickname + kFieldSeparator + m->Colour +
                     kFieldSeparator + m->RightsLetter(this, true));
    }
    m->Send(joined);
  }
  Publish();
}

void TRoom::Refuse(TActUser& user, uint8_t result, bool knock) {
  user.Reply(MsgJoinRoom, 0, result, Name);
  if (knock) SendToRoom(EvtKnock, 0, nullptr, user.Nickname);
}

void TRoom::Leave(TActUser& user) {
  const auto member = Members.Find(user.Nickname);
  if (member == Members.end()) return;
  Members.Erase(member);
  RemoveOperator(&user);
  if (Owner == &user) Owner = nullptr;
  user.RemoveJoinedRoom(this);
  if (!Members.empty() || SystemRoom) {
    SendToRoom(EvtLeft, 0, &user, "");
    Publish();
  } else {
    Destroy();
  }
}

void TRoom::Destroy() {
  server_.SendToAllOnline(MakeFrame(MsgRoomList, SubUnlisted, ResOk, Name));
  server_.Rooms.Erase(server_.Rooms.Find(Name));  // releases this room
}

void TRoom::SendToRoom(uint8_t event, uint8_t sub, const TActUser* actor, std::string_view text) {
  std::string body;
  body.reserve(Name.size() + text.size() + 32);
  body += static_cast<char>(sub);
  body += Name;
  body += kFieldSeparator;
  if (actor) body += actor->Nickname;
  body += kFieldSeparator;
  if (actor) body += actor->Colour;
  body += kFieldSeparator;
  body += text;
  const Frame frame = MakeFrame(MsgRoomEvent, event, 0, body);
  for (const auto& member : Members) member.Value->Send(frame);
}

std::string TRoom::Describe() const {
  std::string text = Name;
  for (const std::string& field :
       {Topic, Colour, std::to_string(Members.size()), std::to_string(MemberLimit), std::string(SystemRoom ? "1" : "0"),
        std::string(Closed ? "1" : "0"), std::string(Hidden ? "1" : "0")}) {
    text += kFieldSeparator;
    text += field;
  }
  return text;
}

void TRoom::Publish() {
  if (Hidden) return;
  server_.SendToAllOnline(MakeFrame(MsgRoomList, SubListed, ResOk, Describe()));
}

bool TRoom::IsOperator(const TActUser* user) const {
  return std::find(Operators.begin(), Operators.end(), user) != Operators.end();
}

void TRoom::AddOperator(TActUser* user) {
  if (!IsOperator(user)) Operators.push_back(user);
}

void TRoom::RemoveOperator(TActUser* user) { std::erase(Operators, user); }

bool TRoom::IsMuted(const TActUser& user) const { return Muted.count(user.Serial()) != 0; }

}  // namespace koru
