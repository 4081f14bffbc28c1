// The chat protocol's constants: message codes, room events, results, and the
// bytes that frame messages and separate fields.
#pragma once

#include <cstddef>
#include <cstdint>

namespace koru {

inline constexpr char kMessageEnd = 0x1F;      // ends every message on the wire
inline constexpr char kFieldSeparator = 0x01;  // between the fields of a text
inline constexpr char kItemEnd = 0x02;         // after every item of a server list

inline constexpr int kBuildNumber = 263;

// Longest texts the server keeps from a client; longer ones are cut when
// stored, as nicknames and profile fields are. No normal client comes near
// them, and each is sent to every user in lists and events.
inline constexpr std::size_t kMaxRoomName = 64;
inline constexpr std::size_t kMaxTopic = 1024;
inline constexpr std::size_t kMaxAwayText = 1024;

// Message codes. A reply carries the code of the request it answers.
enum MsgCode : uint8_t {
  MsgJoinRoom = 0,
  MsgInvite = 1,
  MsgAddressNote = 2,
  MsgRoomText = 3,
  MsgRoomSettings = 4,
  MsgPersonal = 5,  // server only
  MsgRoomInfo = 6,
  MsgAccount = 7,
  MsgHello = 8,  // also the greeting the server sends on admission
  MsgHidden = 9,
  MsgServerInfo = 10,  // server only
  MsgUserList = 11,    // server only
  MsgRoomRights = 12,
  MsgAway = 13,
  MsgRoomEvent = 14,   // server only
  MsgDisconnect = 15,  // server only
  MsgKick = 16,
  MsgLeaveRoom = 17,
  MsgColour = 18,
  MsgRoomList = 19,  // server only
  MsgMute = 20,
  MsgBan = 21,
  MsgKickUser = 22,
  MsgWhois = 23,
  MsgPrivate = 24,
  MsgLogin = 26,
};

// Room events: byte 2 of a MsgRoomEvent.
enum EvtCode : uint8_t {
  EvtMemberPresent = 0,
  EvtRoomText = 1,
  EvtJoined = 2,
  EvtLeft = 3,
  EvtAway = 4,
  EvtBan = 5,
  EvtKickedOut = 6,
  EvtColour = 7,
  EvtMute = 8,
  EvtKick = 9,
  EvtRenamed = 10,
  EvtRights = 11,
  EvtSettings = 12,
  EvtKnock = 13,
};

// Result and reason numbers: byte 3 of every server message.
enum ResCode : uint8_t {
  ResOk = 0,
  ResBadNickname = 1,
  ResRegisteredOnly = 2,
  ResFull = 3,
  ResWrongPassword = 4,
  ResNicknameInUse = 5,
  ResAlreadyRegistered = 6,
  ResAddressRefused = 7,
  ResRoomClosed = 8,
  ResTempBanned = 9,
  ResKicked = 10,
  ResIdle = 11,
  ResShutdown = 13,
  ResNotLoggedIn = 14,
  ResNoSuchUser = 15,
  ResNotPermitted = 17,
  ResMuted = 18,
  ResTooManyRooms = 19,
  ResAccountDisabled = 20,
};

// Sub codes that are byte values.
enum SubCode : uint8_t {
  SubToggle = 0,
  SubAway = 6,  // the addressee is away (ReportAway)
  SubRegister = 15,
  SubReadProfile = 16,
  SubChangeProfile = 17,
  SubDeleteAccount = 18,
  SubListed = 19,    // MsgUserList, MsgRoomList: listed or changed
  SubUnlisted = 20,  // MsgUserList, MsgRoomList: no longer listed
  SubSet = 21,       // hide, mute, ban
  SubClear = 22,     // show, unmute, lift, back
  SubOperatorText = 13,
};

// Sub codes of MsgServerInfo.
enum ServerInfoSub : uint8_t { InfoWelcome = 1, InfoBanners = 3, InfoRooms = 4, InfoUsers = 5 };

// Kinds of MsgPersonal.
enum PersonalKind : uint8_t {
  PersonalPrivate = 0,
  PersonalInvitation = 1,
  PersonalKicked = 2,
  PersonalAddressNote = 3
};

// Bits of MsgRoomSettings' sub code: the settings a request changes.
enum RoomSettingBit : uint8_t {
  SettingTopic = 0x08,
  SettingColour = 0x10,
  SettingMemberLimit = 0x20,
  SettingHidden = 0x40,
  SettingClosed = 0x80,
};

// Sub codes of MsgRoomRights: what the request gives the member.
enum RoomRightsRequest : uint8_t {
  RightsRequestRevoke = '0',
  RightsRequestOperator = '1',
  RightsRequestOwner = '2'
};

// Event subs of EvtRights.
enum RightsSub : uint8_t {
  RightsMadeOperator = 7,
  RightsRevoked = 8,
  RightsMadeOwner = 9,
  RightsPreviousOwner = 10,
  RightsChatOPLost = 12
};

}  // namespace koru
