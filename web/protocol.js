// The chat protocol as the page speaks it: Windows-1252 text, the framing of
// messages at 0x1F, fields at 0x01 and list items at 0x02, the password digest,
// the requests the page sends and the parsing of every server message.
// Nothing here touches the page; the view calls the request builders and reads
// the parsed messages.

export const MESSAGE_END = 0x1f;
export const FIELD = "\x01";
export const ITEM_END = "\x02";

export const Msg = Object.freeze({
  JoinRoom: 0, Invite: 1, AddressNote: 2, RoomText: 3, RoomSettings: 4, Personal: 5, RoomInfo: 6,
  Account: 7, Hello: 8, Hidden: 9, ServerInfo: 10, UserList: 11, RoomRights: 12, Away: 13,
  RoomEvent: 14, Disconnect: 15, Kick: 16, LeaveRoom: 17, Colour: 18, RoomList: 19, Mute: 20,
  Ban: 21, KickUser: 22, Whois: 23, Private: 24, Login: 26,
});

export const Evt = Object.freeze({
  MemberPresent: 0, RoomText: 1, Joined: 2, Left: 3, Away: 4, Ban: 5, KickedOut: 6, Colour: 7,
  Mute: 8, Kick: 9, Renamed: 10, Rights: 11, Settings: 12, Knock: 13,
});

export const Res = Object.freeze({
  Ok: 0, BadNickname: 1, RegisteredOnly: 2, Full: 3, WrongPassword: 4, NicknameInUse: 5,
  AlreadyRegistered: 6, AddressRefused: 7, RoomClosed: 8, TempBanned: 9, Kicked: 10, Idle: 11,
  Shutdown: 13, NotLoggedIn: 14, NoSuchUser: 15, NotPermitted: 17, Muted: 18, TooManyRooms: 19,
  AccountDisabled: 20,
});

export const Sub = Object.freeze({
  Toggle: 0, Away: 6, OperatorText: 13, Register: 15, ReadProfile: 16, ChangeProfile: 17,
  DeleteAccount: 18, Listed: 19, Unlisted: 20, Set: 21, Clear: 22,
});

export const Info = Object.freeze({ Welcome: 1, Banners: 3, Rooms: 4, Users: 5 });
export const Personal = Object.freeze({ Private: 0, Invitation: 1, Kicked: 2, AddressNote: 3 });
export const Rights = Object.freeze({
  MadeOperator: 7, Revoked: 8, MadeOwner: 9, PreviousOwner: 10, ChatOPLost: 12,
});
// Flag bits of a room settings request and event.
export const Setting = Object.freeze({ Topic: 0x08, Colour: 0x10, Limit: 0x20, Hidden: 0x40, Closed: 0x80 });

const RESULT_WORDS = {
  0: "done", 1: "nickname not allowed", 2: "only registered users may log in", 3: "full",
  4: "wrong password", 5: "nickname in use", 6: "nickname already registered", 7: "address refused",
  8: "room closed", 9: "address banned for a while", 10: "disconnected by a server operator",
  11: "idle too long", 13: "server shutting down", 14: "not logged in", 15: "no such user",
  17: "not permitted", 18: "muted", 19: "too many rooms", 20: "account disabled",
};

export function resultWords(result) {
  return RESULT_WORDS[result] ?? `refused (${result})`;
}

const RIGHTS_WORDS = { 0: "member", 1: "operator", 2: "owner", 3: "server operator", 4: "away" };

export function rightsWords(letter) {
  return RIGHTS_WORDS[letter] ?? `rights ${letter}`;
}

// --- Windows-1252 ---------------------------------------------------------

// Code points of the bytes 0x80 to 0x9F; the rest of the code page is Latin-1.
const HIGH = [
  0x20ac, 0x0081, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160, 0x2039,
  0x0152, 0x008d, 0x017d, 0x008f, 0x0090, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014,
  0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x009d, 0x017e, 0x0178,
];
const BYTE_OF_HIGH = new Map(HIGH.map((cp, i) => [cp, 0x80 + i]));

// Thrown by encodeText for a character the code page can't carry.
export class UnencodableText extends Error {
  constructor(character) {
    const shown = character.codePointAt(0) < 0x20 ? "a control character" : `"${character}"`;
    super(`Not sent: ${shown} can't be carried by the chat (Western European letters and signs only).`);
    this.name = "UnencodableText";
    this.character = character;
  }
}

// The first character of the text that Windows-1252 can't carry, or null.
export function firstUnencodable(text) {
  for (const ch of text) {
    const cp = ch.codePointAt(0);
    if (!(cp < 0x80 || (cp >= 0xa0 && cp <= 0xff) || BYTE_OF_HIGH.has(cp))) return ch;
  }
  return null;
}

export function encodeText(text) {
  const bytes = new Uint8Array(text.length);
  let n = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0);
    if (cp < 0x80 || (cp >= 0xa0 && cp <= 0xff)) bytes[n++] = cp;
    else if (BYTE_OF_HIGH.has(cp)) bytes[n++] = BYTE_OF_HIGH.get(cp);
    else throw new UnencodableText(ch);
  }
  return bytes.subarray(0, n);
}

export function decodeText(bytes) {
  let out = "";
  for (let i = 0; i < bytes.length; i += 4096) {
    const part = bytes.subarray(i, i + 4096);
    out += String.fromCharCode(...Array.from(part, (b) => (b >= 0x80 && b <= 0x9f ? HIGH[b - 0x80] : b)));
  }
  return out;
}

// Case-blind comparison of names as the server makes it: ASCII letters and the
// accented letters of the code page with their upper-case partners.
const FOLD = new Map([
  ["Š", "š"], ["Œ", "œ"], ["Ž", "ž"], ["Ÿ", "ÿ"],
]);
export function foldName(name) {
  let out = "";
  for (const ch of name) {
    const cp = ch.codePointAt(0);
    if ((cp >= 0x41 && cp <= 0x5a) || (cp >= 0xc0 && cp <= 0xde && cp !== 0xd7)) out += String.fromCharCode(cp + 32);
    else out += FOLD.get(ch) ?? ch;
  }
  return out;
}
export function sameName(a, b) {
  return a.length === b.length && foldName(a) === foldName(b);
}

// --- Password digest --------------------------------------------------------

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let i = 0; i < 256; i++) {
    let c = i;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
    table[i] = c >>> 0;
  }
  return table;
})();

// The reflected CRC-32 table and byte step, with the register started at the
// text's length in bytes and never inverted; a signed 32-bit number. The empty
// text gives 0.
export function passwordDigest(password) {
  const bytes = encodeText(password);
  if (bytes.length === 0) return 0;
  let crc = bytes.length >>> 0;
  for (const b of bytes) crc = (CRC_TABLE[(crc ^ b) & 0xff] ^ (crc >>> 8)) >>> 0;
  return crc | 0;
}

export function passwordDigestText(password) {
  return String(passwordDigest(password));
}

// --- Framing ----------------------------------------------------------------

// A request on the wire: code, sub code, the text (fields joined with 0x01), 0x1F.
// The sub code is a number or a one-character text ("1" is the byte 0x31).
// A field may hold no control character: the framing bytes are among them.
export function encodeRequest(code, sub, fields = []) {
  const list = Array.isArray(fields) ? fields : [fields];
  for (const field of list) {
    const control = /[\x00-\x1f]/.exec(field);
    if (control) throw new UnencodableText(control[0]);
  }
  const body = encodeText(list.join(FIELD));
  const out = new Uint8Array(body.length + 3);
  out[0] = code;
  out[1] = typeof sub === "string" ? sub.charCodeAt(0) : sub;
  out.set(body, 2);
  out[out.length - 1] = MESSAGE_END;
  return out;
}

// Cuts received bytes into messages at 0x1F; bytes after the last 0x1F wait
// for the rest of their message. A message that never ends breaks the stream.
export class MessageReader {
  constructor(maxPending = 1 << 20) {
    this.maxPending = maxPending;
    this.pending = new Uint8Array(0);
  }

  // Returns the complete messages (without 0x1F) of the received bytes.
  push(bytes) {
    let data = bytes;
    if (this.pending.length > 0) {
      data = new Uint8Array(this.pending.length + bytes.length);
      data.set(this.pending);
      data.set(bytes, this.pending.length);
    }
    const messages = [];
    let start = 0;
    for (let end = data.indexOf(MESSAGE_END); end >= 0; end = data.indexOf(MESSAGE_END, start)) {
      messages.push(data.subarray(start, end));
      start = end + 1;
    }
    this.pending = data.slice(start);
    if (this.pending.length > this.maxPending) throw new Error("unfinished message too long");
    return messages;
  }
}

// --- Fields -------------------------------------------------------------------

// At most `maximum` fields (the last keeps any further separators), padded with
// empty fields to `minimum`.
export function splitFields(text, minimum, maximum) {
  const list = [];
  let rest = text;
  while (rest.length > 0) {
    const at = rest.indexOf(FIELD);
    if (at < 0 || list.length + 1 >= maximum) {
      list.push(rest);
      break;
    }
    list.push(rest.slice(0, at));
    rest = rest.slice(at + 1);
  }
  while (list.length < minimum) list.push("");
  return list;
}

// The items of a server list, each ended by 0x02.
export function splitItems(text) {
  const items = text.split(ITEM_END);
  if (items[items.length - 1] === "") items.pop();
  return items;
}

function number(text) {
  const n = Number.parseInt(text, 10);
  return Number.isFinite(n) ? n : 0;
}

// The eight fields of a room description record, or null.
export function parseRoomDescription(record) {
  const f = splitFields(record, 0, 8);
  if (f.length !== 8) return null;
  return {
    name: f[0], topic: f[1], colour: f[2], members: number(f[3]), limit: number(f[4]),
    system: f[5] === "1", closed: f[6] === "1", hidden: f[7] === "1",
  };
}

// Nickname, colour, display rights letter.
export function parseUserEntry(text) {
  const f = splitFields(text, 3, 3);
  return { nickname: f[0], colour: f[1], letter: f[2] || "0" };
}

// --- Server messages -----------------------------------------------------------

// One message (without 0x1F) as an object: code, sub, result, text, and the
// fields of its kind under `kind`. Null when shorter than its three header bytes.
export function parseServerMessage(bytes) {
  if (bytes.length < 3) return null;
  const m = { code: bytes[0], sub: bytes[1], result: bytes[2], text: decodeText(bytes.subarray(3)) };
  const t = m.text;
  const f = (min, max = min) => splitFields(t, min, max);
  if (m.result === Res.NotLoggedIn) return { ...m, kind: "notLoggedIn" };
  switch (m.code) {
    case Msg.Hello:
      return { ...m, kind: "greeting", version: t };
    case Msg.ServerInfo:
      if (m.sub === Info.Welcome) {
        const [chatName, welcome] = f(2);
        return { ...m, kind: "welcome", chatName, lines: splitLines(welcome) };
      }
      if (m.sub === Info.Banners) {
        const colon = t.indexOf(":");
        const lines = splitLines(colon < 0 ? t : t.slice(colon + 1));
        const banners = lines.map((line) => {
          const eq = line.indexOf("=");
          return eq < 0 ? { image: line, target: "" } : { image: line.slice(0, eq), target: line.slice(eq + 1) };
        });
        return { ...m, kind: "banners", interval: number(colon < 0 ? "" : t.slice(0, colon)), banners };
      }
      if (m.sub === Info.Rooms)
        return { ...m, kind: "roomList", rooms: splitItems(t).map(parseRoomDescription).filter(Boolean) };
      if (m.sub === Info.Users) return { ...m, kind: "userList", users: splitItems(t).map(parseUserEntry) };
      return { ...m, kind: "other" };
    case Msg.UserList:
      if (m.sub === Sub.Listed) return { ...m, kind: "userListed", user: parseUserEntry(t) };
      return { ...m, kind: "userUnlisted", nickname: t };
    case Msg.RoomList:
      if (m.sub === Sub.Listed) {
        const room = parseRoomDescription(t);
        return room ? { ...m, kind: "roomListed", room } : { ...m, kind: "other" };
      }
      return { ...m, kind: "roomUnlisted", name: t };
    case Msg.Login:
      return { ...m, kind: "login", colour: t };
    case Msg.JoinRoom: {
      const [room, colour] = f(2);
      return { ...m, kind: "joinReply", room, colour };
    }
    case Msg.Invite:
    case Msg.AddressNote:
    case Msg.Private: {
      const [a, b, c] = f(3);
      if (m.sub === Sub.Away) return { ...m, kind: "away", nickname: a, awayText: b, room: c };
      if (m.code === Msg.Invite) return { ...m, kind: "inviteReply", room: a, nickname: b };
      if (m.code === Msg.Private) return { ...m, kind: "privateReply", nickname: a, colour: b, message: c };
      return { ...m, kind: "noteReply", nickname: a };
    }
    case Msg.RoomText:
    case Msg.RoomSettings:
      return { ...m, kind: "roomRefused", room: t };
    case Msg.Personal: {
      if (t.length === 0 || t.charCodeAt(0) !== 0) return { ...m, kind: "other" };
      const [sender, colour, body] = splitFields(t.slice(1), 3, 3);
      const notice = { ...m, kind: "personal", notice: m.sub, sender, colour, body };
      if (m.sub === Personal.AddressNote) {
        const [address, note] = splitFields(body, 2, 2);
        return { ...notice, address, note };
      }
      return notice;
    }
    case Msg.RoomInfo: {
      const room = parseRoomDescription(t);
      return room ? { ...m, kind: "roomInfo", room, mayChange: m.sub === 0x31 } : { ...m, kind: "other" };
    }
    case Msg.Account: {
      if (m.sub === Sub.ReadProfile && m.result === Res.Ok) {
        const [profile1, profile2, profile3, invisible] = f(4);
        return { ...m, kind: "account", profile: { profile1, profile2, profile3, invisible: invisible === "1" } };
      }
      return { ...m, kind: "account" };
    }
    case Msg.Hidden:
      return { ...m, kind: "hidden", hidden: m.sub === 0x31 };
    case Msg.RoomRights:
    case Msg.Kick:
    case Msg.Mute:
    case Msg.Ban: {
      const [room, nickname] = f(2);
      return { ...m, kind: "moderationRefused", room, nickname };
    }
    case Msg.RoomEvent: {
      if (t.length === 0) return { ...m, kind: "other" };
      const [room, actor, actorColour, body] = splitFields(t.slice(1), 4, 4);
      // The event's own code is a byte, not text: 0x80 (Closed) stays 0x80.
      return { ...m, kind: "roomEvent", event: m.sub, eventSub: bytes[3], room, actor, actorColour, body };
    }
    case Msg.Disconnect:
      return { ...m, kind: "disconnect", reason: m.result, by: t };
    case Msg.KickUser:
      return { ...m, kind: "kickUserReply", nickname: t };
    case Msg.Whois: {
      if (m.result !== Res.Ok) return { ...m, kind: "whois", nickname: t };
      const w = f(10);
      return {
        ...m, kind: "whois", nickname: w[0], colour: w[1], away: w[2] === "1", awayText: w[3],
        online: w[4] !== "", idleSeconds: w[4] === "" ? null : number(w[4]), address: w[5],
        profile: [w[6], w[7], w[8]], chatOP: w[9] === "1", registered: w[9] !== "",
      };
    }
    default:
      return { ...m, kind: "other" };
  }
}

// Lines ended by CR LF; a last line without its CR LF still counts.
export function splitLines(text) {
  const lines = text.split("\r\n");
  if (lines[lines.length - 1] === "") lines.pop();
  return lines;
}

// The parts of a room event's text for the events that carry two fields.
export function eventFields(body) {
  return splitFields(body, 2, 2);
}

// --- Requests -------------------------------------------------------------------

// Each returns the bytes to send; every one throws UnencodableText for text
// the code page can't carry, before anything is sent.
export const request = Object.freeze({
  hello: () => encodeRequest(Msg.Hello, 0),
  // A guest leaves the password empty; a registered nickname sends its digest.
  login: (nickname, password) =>
    encodeRequest(Msg.Login, 0, [nickname, password ? passwordDigestText(password) : ""]),
  // The same with a digest computed before (a login again after a reconnect).
  loginWithDigest: (nickname, digestText) => encodeRequest(Msg.Login, 0, [nickname, digestText]),
  join: (room) => encodeRequest(Msg.JoinRoom, 0, room),
  leave: (room) => encodeRequest(Msg.LeaveRoom, 0, room),
  say: (room, text) => encodeRequest(Msg.RoomText, 0, [room, text]),
  operatorText: (room, text) => encodeRequest(Msg.RoomText, Sub.OperatorText, [room, text]),
  roomInfo: (room) => encodeRequest(Msg.RoomInfo, 0, room),
  // Only the changes named by their flag bits are applied by the server.
  roomSettings: (room, { topic = "", colour = "", limit = "", closed = "", hidden = "" }, flags) =>
    encodeRequest(Msg.RoomSettings, flags, [room, topic, colour, String(limit), flagText(closed), flagText(hidden)]),
  invite: (room, nickname) => encodeRequest(Msg.Invite, 0, [room, nickname]),
  privateMessage: (nickname, text) => encodeRequest(Msg.Private, 0, [nickname, text]),
  addressNote: (nickname, text) => encodeRequest(Msg.AddressNote, 0, [nickname, text]),
  away: (text) => encodeRequest(Msg.Away, Sub.Set, text),
  back: () => encodeRequest(Msg.Away, Sub.Clear),
  hide: () => encodeRequest(Msg.Hidden, Sub.Set),
  show: () => encodeRequest(Msg.Hidden, Sub.Clear),
  colour: (colour) => encodeRequest(Msg.Colour, 0, colour),
  whois: (nickname) => encodeRequest(Msg.Whois, 0, nickname),
  makeOperator: (room, nickname) => encodeRequest(Msg.RoomRights, "1", [room, nickname]),
  revokeOperator: (room, nickname) => encodeRequest(Msg.RoomRights, "0", [room, nickname]),
  handOver: (room, nickname) => encodeRequest(Msg.RoomRights, "2", [room, nickname]),
  kick: (room, nickname) => encodeRequest(Msg.Kick, 0, [room, nickname]),
  mute: (room, nickname, on) => encodeRequest(Msg.Mute, on ? Sub.Set : Sub.Clear, [room, nickname]),
  ban: (room, nickname, on) => encodeRequest(Msg.Ban, on ? Sub.Set : Sub.Clear, [room, nickname]),
  kickUser: (nickname, minutes) =>
    encodeRequest(Msg.KickUser, 0, minutes === undefined || minutes === "" ? nickname : [nickname, String(minutes)]),
  register: (nickname, password, profile = ["", "", ""], invisible = false) =>
    encodeRequest(Msg.Account, Sub.Register, [nickname, passwordDigestText(password), ...profile, invisible ? "1" : "0"]),
  readProfile: (password) => encodeRequest(Msg.Account, Sub.ReadProfile, [passwordDigestText(password), "", "", "", "", ""]),
  // Without a new password the current one stays.
  changeProfile: (password, newPassword, profile, invisible) =>
    encodeRequest(Msg.Account, Sub.ChangeProfile, [
      passwordDigestText(password), passwordDigestText(newPassword || password), ...profile, invisible ? "1" : "0",
    ]),
  deleteAccount: (password) =>
    encodeRequest(Msg.Account, Sub.DeleteAccount, [passwordDigestText(password), "", "", "", "", ""]),
});

function flagText(value) {
  if (value === true) return "1";
  if (value === false) return "0";
  return value;
}

// Nickname rules of the server: 1 to 20 characters, none of them a blank, a
// control character or the no-break space.
export function isValidNickname(nickname) {
  if (firstUnencodable(nickname) !== null) return false;
  const bytes = encodeText(nickname);
  return bytes.length >= 1 && bytes.length <= 20 && bytes.every((b) => b >= 33 && b !== 160);
}

export function isColourText(text) {
  return /^[0-9a-fA-F]{6}$/.test(text);
}
