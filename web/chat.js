// What the page knows of the chat: the server's lists, the panes (the server
// pane, one per room, one per private conversation) and their lines. It turns
// parsed server messages into state and sends requests through the protocol
// module; it knows nothing of the page's elements.
import {
  Evt, Msg, Personal, Res, Rights, Setting, Sub, eventFields, foldName, isColourText, isValidNickname,
  parseRoomDescription as parseRecord, passwordDigestText, request, resultWords, rightsWords, sameName,
} from "./protocol.js";

export const SERVER_PANE = "server";
export const roomKey = (name) => `room:${foldName(name)}`;
export const privateKey = (name) => `private:${foldName(name)}`;

// Rights of a member for permission checks (the away letter hides them in lists).
export const canModerate = (rights) => rights >= "1" && rights <= "3";
export const canHandOver = (rights) => rights === "2" || rights === "3";

// A pane keeps at most MAX_LINES; older ones are dropped DROP_STEP at a time
// (counted in pane.dropped), so a long burst costs no copying per line.
export const MAX_LINES = 5000;

// The lines /ignore hides: what an ignored user says, not what happens to it.
const IGNORABLE = new Set(["text", "action", "private", "invitation"]);
const DROP_STEP = 500;

// Reasons to be put out that a retry can't mend: the page waits for the user.
const PUT_OUT = new Set([Res.Kicked, Res.TempBanned, Res.Idle, Res.AddressRefused, Res.Full]);
const PUT_OUT_WORDS = {
  [Res.Kicked]: (by) => `disconnected by a server operator${by ? ` (${by})` : ""}`,
  [Res.TempBanned]: () => "your address is banned from this server for a while",
  [Res.Idle]: () => "idle too long",
  [Res.AddressRefused]: () => "your address is not admitted by this server",
  [Res.Full]: () => "the server is full (user limit reached)",
};

// Pleasant colours for a nickname or room still at the server's default.
export const PALETTE = ["2557A7", "B3261E", "1B7F3B", "8A4FBF", "C2410C", "0E7490", "A21CAF", "4D7C0F", "9A3412", "1D4ED8"];
export function paletteColour(name) {
  let h = 0;
  for (const ch of foldName(name)) h = (h * 31 + ch.codePointAt(0)) >>> 0;
  return PALETTE[h % PALETTE.length];
}

export class ChatModel {
  // history: optional { load(nickname), save(nickname, model), clear(nickname) }
  constructor(connection, { history = null } = {}) {
    this.connection = connection;
    this.history = history;
    this.listeners = new Set();
    this.reset();
    this.loginDigest = null; // kept for a login after a reconnect; the password itself is not kept
    this.wantedNickname = "";
    this.roomsToRejoin = [];
    this.putOut = ""; // why the server put this page out; shown on the login form
    this.retrySeconds = 0;
    this.lostShown = false;
    this.pendingAccount = null;
    this.bans = new Map(); // room key -> Map(folded nickname -> nickname)
    this.invitation = "";
  }

  reset() {
    this.connected = false;
    this.version = "";
    this.chatName = "";
    this.welcome = [];
    this.banners = [];
    this.nickname = "";
    this.registered = false;
    this.colour = "000000";
    this.away = false;
    this.hidden = true;
    this.roomList = new Map();
    this.userList = new Map();
    this.panes = new Map([[SERVER_PANE, newPane("server", "")]]);
    this.ignored = this.ignored ?? new Set();
    this.current = SERVER_PANE;
    this.onScreen = true; // the view says when the page is hidden: lines then count as unread
    this.pendingLogins = [];
    this.loginError = "";
    this.accountNote = null; // { sub, ok, text, profile }
    this.roomInfo = null;
    this.whois = null;
  }

  subscribe(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  changed(what, detail) {
    for (const listener of this.listeners) listener(what, detail);
  }

  // Shown in the server's user list.
  get listed() {
    return this.loggedIn && this.userList.has(foldName(this.nickname));
  }

  get loggedIn() {
    return this.nickname !== "";
  }

  pane(key) {
    return this.panes.get(key);
  }

  // The pane of a room or private conversation, made on first use.
  ensurePane(key, kind, name) {
    let pane = this.panes.get(key);
    if (!pane) {
      pane = newPane(kind, name);
      this.panes.set(key, pane);
    }
    return pane;
  }

  select(key) {
    const pane = this.panes.get(key);
    if (!pane) return;
    this.current = key;
    pane.unread = 0;
    pane.mentioned = false;
    this.changed("panes");
  }

  // Users whose room lines and private messages this page does not show
  // (/ignore): folded nicknames, for as long as the page is open.
  ignore(nickname) {
    this.ignored.add(foldName(nickname));
  }
  unignore(nickname) {
    return this.ignored.delete(foldName(nickname));
  }

  // Empties a pane's lines (/clear).
  clearLines(key) {
    const pane = this.panes.get(key);
    if (!pane) return;
    pane.lines = [];
    pane.dropped = 0;
    pane.unread = 0;
    this.changed("all");
  }

  // Adds a line to a pane; unread and mention marks for panes not on screen.
  add(key, line) {
    if (line.from && IGNORABLE.has(line.kind) && this.ignored.has(foldName(line.from))) return;
    if (!this.panes.has(key)) key = SERVER_PANE;
    const pane = this.panes.get(key);
    const entry = { time: new Date(), kind: "notice", ...line };
    if ((entry.kind === "text" || entry.kind === "action") && this.nickname && mentions(entry.text, this.nickname) &&
        !sameName(entry.from ?? "", this.nickname))
      entry.mention = true;
    entry.seq = ++pane.seq;
    pane.lines.push(entry);
    if (pane.lines.length > MAX_LINES + DROP_STEP) {
      const drop = pane.lines.length - MAX_LINES;
      pane.lines.splice(0, drop);
      pane.dropped += drop;
    }
    const counts = entry.kind === "text" || entry.kind === "action" || entry.kind === "private" || entry.kind === "invitation";
    if (!entry.own && counts && (key !== this.current || !this.onScreen)) {
      pane.unread += 1;
      if (entry.mention || entry.kind === "private" || entry.kind === "invitation") pane.mentioned = true;
    }
    if (!entry.own && !entry.restored && (entry.mention || entry.kind === "private" || entry.kind === "invitation"))
      this.changed("alert", { key, entry });
    this.changed("line", { key, entry });
  }

  notice(key, text) {
    this.add(key, { kind: "notice", text });
  }

  error(key, text) {
    this.add(key, { kind: "error", text });
  }

  // --- Sending -----------------------------------------------------------------

  // Builds and sends one request; the refusal of text the chat can't carry
  // comes back as a message for the place that caused it.
  send(build) {
    let bytes;
    try {
      bytes = build();
    } catch (e) {
      return e.message;
    }
    if (!this.connection.send(bytes)) return "Not sent: there is no connection to the server right now.";
    return null;
  }

  login(nickname, password) {
    if (!isValidNickname(nickname)) return "A nickname has 1 to 20 characters and no blanks.";
    let digest = "";
    if (password) {
      try {
        digest = passwordDigestText(password);
      } catch (e) {
        return e.message;
      }
    }
    this.loginError = "";
    if (!this.connection.connected) {
      // Put out before (or between retries): this asks for a new connection,
      // which logs in once the server greets it.
      if (this.loggedIn) return "Not sent: there is no connection to the server right now.";
      this.wantedNickname = nickname;
      this.loginDigest = digest;
      this.putOut = "";
      this.connection.open();
      this.changed("login");
      return null;
    }
    const error = this.send(() => request.loginWithDigest(nickname, digest));
    if (error) return error;
    this.pendingLogins.push({ nickname, digest });
    return null;
  }

  // Leaves the chat: the stored history of this nickname is forgotten and a
  // fresh connection waits for the next login.
  logout() {
    if (this.nickname && this.history) this.history.clear(this.nickname);
    this.wantedNickname = "";
    this.loginDigest = null;
    this.roomsToRejoin = [];
    this.loggingOut = true;
    this.connection.close();
    this.reset();
    this.panes = new Map([[SERVER_PANE, newPane("server", "")]]);
    this.loggingOut = false;
    this.connection.open();
    this.changed("all");
  }

  join(room) {
    if (!room && !this.invitation) return "No invitation to accept: /join <room>.";
    const key = roomKey(room || this.invitation);
    if (room && this.panes.get(key)?.kind === "room" && !this.panes.get(key).left) {
      this.select(key);
      return null;
    }
    return this.send(() => request.join(room || this.invitation));
  }

  leave(room) {
    const error = this.send(() => request.leave(room));
    if (error) return error;
    // The server tells the leaving user nothing: the pane closes here.
    this.closePane(roomKey(room));
    return null;
  }

  closePane(key) {
    if (key === SERVER_PANE) return;
    this.panes.delete(key);
    if (this.current === key) this.current = SERVER_PANE;
    this.changed("panes");
  }

  // An action line: plain room text "* nickname text", as koruchat sends it.
  action(key, text) {
    const pane = this.panes.get(key);
    if (!pane || pane.kind === "server") return "Choose a room or a conversation first.";
    return this.say(key, `* ${this.nickname} ${text}`);
  }

  say(key, text, { operator = false } = {}) {
    const pane = this.panes.get(key);
    if (!pane || pane.kind === "server") return "Choose a room or a conversation first, or type a /command.";
    if (pane.kind === "private") return this.send(() => request.privateMessage(pane.name, text));
    return this.send(() => (operator ? request.operatorText(pane.name, text) : request.say(pane.name, text)));
  }

  privateMessage(nickname, text) {
    const error = this.send(() => request.privateMessage(nickname, text));
    if (!error) this.ensurePane(privateKey(nickname), "private", nickname);
    return error;
  }

  addressNote(nickname, text) {
    return this.send(() => request.addressNote(nickname, text));
  }

  openPrivate(nickname) {
    this.ensurePane(privateKey(nickname), "private", nickname);
    this.select(privateKey(nickname));
  }

  setAway(text) {
    return this.send(() => request.away(text));
  }

  setBack() {
    return this.send(() => request.back());
  }

  setHidden(on) {
    return this.send(() => (on ? request.hide() : request.show()));
  }

  setColour(colour) {
    if (!isColourText(colour)) return "A colour is six hexadecimal digits, like 3366CC.";
    this.colourChosen = true;
    return this.send(() => request.colour(colour));
  }

  askWhois(nickname) {
    this.whois = null;
    return this.send(() => request.whois(nickname));
  }

  invite(room, nickname) {
    return this.send(() => request.invite(room, nickname));
  }

  askRoomInfo(room) {
    this.roomInfo = null;
    return this.send(() => request.roomInfo(room));
  }

  // changes: the settings to apply; only those named are sent as changed.
  changeRoom(room, changes) {
    let flags = 0;
    if ("topic" in changes) flags |= Setting.Topic;
    if ("colour" in changes) {
      if (!isColourText(changes.colour)) return "A colour is six hexadecimal digits, like 3366CC.";
      flags |= Setting.Colour;
    }
    if ("limit" in changes) {
      if (!/^\d{1,6}$/.test(String(changes.limit))) return "The member limit is a whole number, 0 for none.";
      flags |= Setting.Limit;
    }
    if ("closed" in changes) flags |= Setting.Closed;
    if ("hidden" in changes) flags |= Setting.Hidden;
    if (flags === 0) return null;
    return this.send(() => request.roomSettings(room, changes, flags));
  }

  // A ban puts the member out of the room too; the ban list of the room keeps
  // the name so that the ban can be lifted after the user has gone.
  ban(room, nickname) {
    const error = this.moderate("ban", room, nickname);
    if (error) return error;
    const pane = this.panes.get(roomKey(room));
    if (pane?.members.has(foldName(nickname))) this.send(() => request.kick(room, nickname));
    return null;
  }

  bansOf(room) {
    return [...(this.bans.get(roomKey(room))?.values() ?? [])];
  }

  moderate(action, room, nickname) {
    const build = {
      op: () => request.makeOperator(room, nickname),
      deop: () => request.revokeOperator(room, nickname),
      owner: () => request.handOver(room, nickname),
      kick: () => request.kick(room, nickname),
      mute: () => request.mute(room, nickname, true),
      unmute: () => request.mute(room, nickname, false),
      ban: () => request.ban(room, nickname, true),
      unban: () => request.ban(room, nickname, false),
    }[action];
    return build ? this.send(build) : `Unknown action ${action}.`;
  }

  kickUser(nickname, minutes) {
    return this.send(() => request.kickUser(nickname, minutes));
  }

  // Account requests; their answers land in accountNote.
  register(nickname, password, profile, invisible) {
    if (!isValidNickname(nickname)) return "A nickname has 1 to 20 characters and no blanks.";
    this.accountNote = null;
    this.pendingRegistration = nickname;
    const error = this.send(() => request.register(nickname, password, profile, invisible));
    if (!error) this.pendingAccount = { sub: Sub.Register, nickname, digest: digestOf(password) };
    return error;
  }

  readProfile(password) {
    this.accountNote = null;
    return this.send(() => request.readProfile(password));
  }

  changeProfile(password, newPassword, profile, invisible) {
    this.accountNote = null;
    const error = this.send(() => request.changeProfile(password, newPassword, profile, invisible));
    if (!error) this.pendingAccount = { sub: Sub.ChangeProfile, nickname: this.nickname, digest: digestOf(newPassword || password) };
    return error;
  }

  // A new password keeps the profile: it is read first, then saved with it.
  changePassword(password, newPassword) {
    this.accountNote = null;
    const error = this.send(() => request.readProfile(password));
    if (!error) this.pendingPassword = { password, newPassword };
    return error;
  }

  hello() {
    return this.send(() => request.hello());
  }

  deleteAccount(password) {
    this.accountNote = null;
    return this.send(() => request.deleteAccount(password));
  }

  // --- Connection ------------------------------------------------------------------

  onOpen() {
    const rejoin = [...this.panes.values()].filter((p) => p.kind === "room").map((p) => p.name);
    const keep = this.panes;
    const current = this.current;
    const wanted = this.nickname || this.wantedNickname;
    this.reset();
    // Conversations stay on screen across a reconnect.
    for (const [key, pane] of keep) {
      if (pane.kind === "room") pane.members.clear();
      this.panes.set(key, pane);
    }
    this.current = keep.has(current) ? current : SERVER_PANE;
    this.connected = true;
    this.roomsToRejoin = rejoin;
    this.wantedNickname = wanted;
    if (this.lostShown) this.notice(SERVER_PANE, "Connected to the server again.");
    this.changed("connection");
  }

  // One line for a lost connection, not one per failed retry; the status
  // tells the time to the next try.
  onLost(seconds) {
    const wasConnected = this.connected;
    this.connected = false;
    this.retrySeconds = seconds;
    if (wasConnected && !this.lostShown && this.loggedIn) {
      this.lostShown = true;
      for (const key of new Set([SERVER_PANE, this.current]))
        this.error(key, "Connection to the server lost. Trying again…");
    }
    if (wasConnected) for (const pane of this.panes.values()) pane.members.clear();
    this.changed("connection");
  }

  // Closed for good (log-out, or put out by the server).
  onClosed() {
    this.connected = false;
    this.retrySeconds = 0;
    for (const pane of this.panes.values()) pane.members.clear();
    this.changed("connection");
  }

  // --- Receiving -----------------------------------------------------------------

  receive(m) {
    const handler = this[`on_${m.kind}`];
    if (handler) handler.call(this, m);
    else if (m.result !== Res.Ok) this.error(SERVER_PANE, `Server: ${resultWords(m.result)} (message ${m.code}).`);
  }

  on_notLoggedIn(m) {
    if (m.code === Msg.Account) this.accountNote = { sub: m.sub, ok: false, text: "Log in first." };
    this.error(this.current, "Not logged in: log in first.");
    this.changed("account");
  }

  on_greeting(m) {
    this.version = m.version;
    this.connection.send(request.hello());
    // After a reconnect the same nickname logs in again.
    if (this.wantedNickname) {
      this.connection.send(loginBytes(this.wantedNickname, this.loginDigest ?? ""));
      this.pendingLogins.push({ nickname: this.wantedNickname, digest: this.loginDigest ?? "", again: true });
      this.changed("login");
    }
    this.changed("connection");
  }

  on_welcome(m) {
    this.chatName = m.chatName;
    this.welcome = m.lines;
    if (!this.welcomeShown) {
      this.welcomeShown = true;
      if (m.chatName) this.notice(SERVER_PANE, `Welcome to ${m.chatName}`);
      for (const line of m.lines) this.add(SERVER_PANE, { kind: "motd", text: line });
    }
    this.changed("welcome");
  }

  on_banners(m) {
    this.banners = m.banners;
    this.changed("welcome");
  }

  on_roomList(m) {
    this.roomList = new Map(m.rooms.map((r) => [foldName(r.name), r]));
    this.changed("rooms");
  }

  on_userList(m) {
    this.userList = new Map(m.users.map((u) => [foldName(u.nickname), u]));
    this.changed("users");
  }

  on_userListed(m) {
    this.userList.set(foldName(m.user.nickname), m.user);
    this.changed("users");
  }

  on_userUnlisted(m) {
    this.userList.delete(foldName(m.nickname));
    this.changed("users");
  }

  on_roomListed(m) {
    this.roomList.set(foldName(m.room.name), m.room);
    const pane = this.panes.get(roomKey(m.room.name));
    if (pane) Object.assign(pane, { topic: m.room.topic, colour: m.room.colour });
    this.changed("rooms");
  }

  on_roomUnlisted(m) {
    this.roomList.delete(foldName(m.name));
    this.changed("rooms");
  }

  on_login(m) {
    const asked = this.pendingLogins.shift() ?? { nickname: this.nickname, digest: "" };
    if (m.result !== Res.Ok) {
      this.loginError = `Login as ${asked.nickname} refused: ${resultWords(m.result)}.`;
      this.error(SERVER_PANE, this.loginError);
      if (asked.again) this.wantedNickname = "";
      this.changed("login");
      return;
    }
    const old = this.nickname;
    this.nickname = asked.nickname;
    this.wantedNickname = asked.nickname;
    this.loginDigest = asked.digest;
    this.registered = m.colour !== "";
    if (m.colour) this.colour = m.colour;
    this.loginError = "";
    this.putOut = "";
    this.lostShown = false;
    this.connection.loginSucceeded?.();
    if (!old && this.history && this.panes.size === 1 && !asked.again) this.restoreHistory();
    this.notice(SERVER_PANE, `You are logged in as ${this.nickname}${this.registered ? " (registered)" : " (guest)"}.`);
    // Nobody stays at the server's black: a colour of its own from the palette.
    if (this.colour === "000000" && !this.colourChosen) {
      this.colour = paletteColour(this.nickname);
      this.connection.send(request.colour(this.colour));
    }
    if (!old) {
      // Rooms entered again stay where they are in the list; the pane on
      // screen stays on screen.
      this.rejoining = new Set(this.roomsToRejoin.map(foldName));
      for (const room of this.roomsToRejoin) this.connection.send(request.join(room));
      this.roomsToRejoin = [];
    }
    this.changed("login");
  }

  on_joinReply(m) {
    if (m.result === Res.Ok) {
      const key = roomKey(m.room);
      const pane = this.ensurePane(key, "room", m.room);
      pane.name = m.room;
      pane.colour = m.colour;
      pane.members.clear();
      pane.muted.clear();
      pane.left = false;
      const listed = this.roomList.get(foldName(m.room));
      if (listed) pane.topic = listed.topic;
      if (this.rejoining?.delete(foldName(m.room))) this.changed("panes");
      else this.select(key);
      this.connection.send(request.roomInfo(m.room));
      pane.quietInfo = true;
      return;
    }
    const why = {
      [Res.TooManyRooms]: "the server has too many rooms",
      [Res.AddressRefused]: "your address is banned there",
      [Res.RoomClosed]: "the room is closed (invitation only)",
    }[m.result] ?? resultWords(m.result);
    this.error(this.current, m.result === Res.TooManyRooms ? `No new room: ${why}.` : `Can't enter ${m.room}: ${why}.`);
  }

  on_away(m) {
    const where = m.code === Msg.Private ? privateKey(m.nickname) : this.current;
    this.notice(this.panes.has(where) ? where : this.current, `${m.nickname} is away${m.awayText ? `: ${m.awayText}` : "."}`);
  }

  on_inviteReply(m) {
    const key = this.panes.has(roomKey(m.room)) ? roomKey(m.room) : this.current;
    if (m.result === Res.NoSuchUser) this.error(key, `No such user: ${m.nickname}.`);
    else if (m.result === Res.NotPermitted) this.error(key, `Not permitted to invite into ${m.room}.`);
    else this.notice(key, `Invited ${m.nickname} into ${m.room}.`);
  }

  on_privateReply(m) {
    const key = privateKey(m.nickname);
    if (m.result === Res.NoSuchUser) {
      this.error(this.panes.has(key) ? key : this.current, `No such user: ${m.nickname}.`);
      return;
    }
    this.ensurePane(key, "private", m.nickname);
    this.add(key, { kind: "text", from: this.nickname, colour: m.colour, text: m.message, own: true });
  }

  on_noteReply(m) {
    if (m.result === Res.NoSuchUser) this.error(this.current, `No such user: ${m.nickname}.`);
    else this.notice(this.current, `Note sent to ${m.nickname}.`);
  }

  on_roomRefused(m) {
    const key = this.panes.has(roomKey(m.room)) ? roomKey(m.room) : this.current;
    if (m.code === Msg.RoomSettings) {
      this.error(key, `Not permitted to change the settings of ${m.room}.`);
      this.roomInfo = { refused: true, room: m.room };
      this.changed("roomInfo");
    } else if (m.result === Res.Muted) this.error(key, `You are muted in ${m.room}.`);
    else this.error(key, `Not permitted: operator messages in ${m.room} need room rights.`);
  }

  on_personal(m) {
    if (m.notice === Personal.Private) {
      const key = privateKey(m.sender);
      const pane = this.ensurePane(key, "private", m.sender);
      pane.colour = m.colour;
      this.add(key, { kind: "private", from: m.sender, colour: m.colour, text: m.body });
      this.changed("panes");
    } else if (m.notice === Personal.Invitation) {
      this.invitation = m.body;
      this.add(SERVER_PANE, { kind: "invitation", from: m.sender, colour: m.colour, room: m.body,
        text: `${m.sender} invites you into ${m.body}.` });
      if (this.current !== SERVER_PANE) this.notice(this.current, `${m.sender} invites you into ${m.body} (see the server pane to accept).`);
    } else if (m.notice === Personal.Kicked) {
      const key = roomKey(m.body);
      const pane = this.panes.get(key);
      if (pane) {
        pane.left = true;
        pane.members.clear();
        this.error(key, `${m.sender} put you out of ${m.body}.`);
      } else this.error(SERVER_PANE, `${m.sender} put you out of ${m.body}.`);
      this.changed("members");
    } else if (m.notice === Personal.AddressNote) {
      this.add(SERVER_PANE, { kind: "private", from: m.sender, colour: m.colour,
        text: `Note from ${m.sender} (address ${m.address}): ${m.note}` });
      this.changed("panes");
    }
  }

  on_roomInfo(m) {
    const pane = this.panes.get(roomKey(m.room.name));
    if (pane) {
      Object.assign(pane, { topic: m.room.topic, colour: m.room.colour, info: m.room, mayChange: m.mayChange });
      if (pane.quietInfo) {
        pane.quietInfo = false;
        this.changed("members");
        return;
      }
    }
    this.roomInfo = { ...m.room, mayChange: m.mayChange };
    this.changed("roomInfo");
  }

  on_account(m) {
    const texts = {
      [Sub.Register]: "Nickname registered.",
      [Sub.ReadProfile]: "Profile read.",
      [Sub.ChangeProfile]: "Profile and password saved.",
      [Sub.DeleteAccount]: "Your registration is deleted; you go on as a guest.",
    };
    const ok = m.result === Res.Ok;
    const text = ok ? texts[m.sub] ?? "Done." : `${m.sub === Sub.Register ? "Registration refused" : "Refused"}: ${resultWords(m.result)}.`;
    // The digest of a registration or password change of the own nickname is
    // the one to log in with again (after a reconnect or a server restart).
    const asked = this.pendingAccount;
    if (asked && asked.sub === m.sub) {
      this.pendingAccount = null;
      if (ok && sameName(asked.nickname, this.nickname)) this.loginDigest = asked.digest;
    }
    this.accountNote = { sub: m.sub, ok, text, profile: m.profile };
    if (m.sub === Sub.ReadProfile && this.pendingPassword) {
      const { password, newPassword } = this.pendingPassword;
      this.pendingPassword = null;
      if (ok) {
        const p = m.profile;
        this.changeProfile(password, newPassword, [p.profile1, p.profile2, p.profile3], p.invisible);
        return;
      }
    }
    if (ok && m.sub === Sub.DeleteAccount) this.registered = false;
    if (ok && m.sub === Sub.Register && this.pendingRegistration && sameName(this.pendingRegistration, this.nickname))
      this.registered = this.pendingRegistration === this.nickname;
    this.add(SERVER_PANE, { kind: ok ? "notice" : "error", text });
    this.changed("account");
  }

  on_hidden(m) {
    this.hidden = m.hidden;
    this.notice(SERVER_PANE, m.hidden ? "You are hidden from the user list." : "You are shown in the user list.");
    this.changed("me");
  }

  on_moderationRefused(m) {
    const key = this.panes.has(roomKey(m.room)) ? roomKey(m.room) : this.current;
    if (m.result === Res.NoSuchUser) this.error(key, `No such ${m.code === Msg.Ban ? "user" : "member"}: ${m.nickname}.`);
    else this.error(key, `Not permitted in ${m.room}.`);
  }

  on_disconnect(m) {
    const words = PUT_OUT_WORDS[m.reason]?.(m.by) ?? resultWords(m.reason);
    this.error(SERVER_PANE, `Disconnected by the server: ${words}.`);
    if (m.reason !== Res.Shutdown) {
      // Refused or put out: no automatic login on the next connection.
      this.wantedNickname = "";
      this.nickname = "";
      this.roomsToRejoin = [];
    }
    if (m.reason !== Res.Shutdown)
      for (const pane of this.panes.values()) if (pane.kind === "room") pane.left = true;
    if (PUT_OUT.has(m.reason)) {
      // A retry would be refused again (or put the user back against the
      // operator's will): the page waits until the user logs in again.
      this.putOut = `You were put out: ${words}.`;
      this.connection.hold?.();
    }
    // Put out: the server pane tells why; a shutdown leaves the panes as they are.
    if (m.reason === Res.Shutdown) {
      if (this.current !== SERVER_PANE) this.error(this.current, `Disconnected by the server: ${words}.`);
    } else if (this.current !== SERVER_PANE) this.select(SERVER_PANE);
    this.changed("login");
  }

  on_kickUserReply(m) {
    if (m.result === Res.Ok) this.notice(this.current, `${m.nickname} was disconnected.`);
    else if (m.result === Res.NoSuchUser) this.error(this.current, `No such user: ${m.nickname}.`);
    else this.error(this.current, "Not permitted: only server operators may disconnect users.");
  }

  on_whois(m) {
    this.whois = m;
    if (m.result !== Res.Ok) this.error(this.current, `No such user: ${m.nickname}.`);
    this.changed("whois");
  }

  on_other(m) {
    if (m.result !== Res.Ok) this.error(SERVER_PANE, `Server message ${m.code}/${m.sub}: ${resultWords(m.result)}.`);
  }

  on_roomEvent(e) {
    const key = roomKey(e.room);
    const pane = this.panes.get(key);
    if (!pane || pane.kind !== "room") return;
    const members = pane.members;
    const member = (nick) => members.get(foldName(nick));
    const setLetter = (nick, colour, letter) => {
      const m = member(nick) ?? { nickname: nick, colour, rights: "0", away: false };
      m.nickname = nick;
      if (colour) m.colour = colour;
      if (letter === "4") m.away = true;
      else if (letter) m.rights = letter;
      members.set(foldName(nick), m);
      return m;
    };
    const me = sameName(e.actor, this.nickname);
    switch (e.event) {
      case Evt.MemberPresent:
        setLetter(e.actor, e.actorColour, e.body);
        break;
      case Evt.RoomText: {
        // "* nickname text" is an action line (/me): shown as "* nickname text".
        const prefix = `* ${e.actor} `;
        if (e.eventSub !== Sub.OperatorText && e.body.startsWith(prefix)) {
          this.add(key, { kind: "action", from: e.actor, colour: e.actorColour, text: e.body.slice(prefix.length), own: me });
          return;
        }
        this.add(key, { kind: e.eventSub === Sub.OperatorText ? "operator" : "text", from: e.actor,
          colour: e.actorColour, text: e.body, own: me });
        return;
      }
      case Evt.Joined: {
        setLetter(e.actor, e.actorColour, e.body);
        if (me) {
          const others = [...members.values()].filter((x) => !sameName(x.nickname, this.nickname)).map((x) => x.nickname);
          // A room this page just made: a colour from the palette, not the server's white.
          if (e.body === "2" && others.length === 0 && /^f{6}$/i.test(pane.colour || "FFFFFF"))
            this.send(() => request.roomSettings(e.room, { colour: paletteColour(e.room) }, Setting.Colour));
          this.notice(key, `You are in ${e.room} as ${rightsWords(e.body || "0")}; ${others.length ? `also here: ${others.join(", ")}` : "nobody else is here"}.`);
        } else this.notice(key, `${e.actor} entered (${rightsWords(e.body || "0")}).`);
        break;
      }
      case Evt.Left:
        members.delete(foldName(e.actor));
        this.notice(key, `${e.actor} left.`);
        break;
      case Evt.Away: {
        const [text, letter] = eventFields(e.body);
        const m = setLetter(e.actor, e.actorColour, e.eventSub === 0x31 ? "4" : letter);
        m.away = e.eventSub === 0x31;
        if (me) this.away = m.away;
        this.notice(key, m.away ? `${e.actor} is away${text ? `: ${text}` : "."}` : `${e.actor} is back.`);
        break;
      }
      case Evt.Ban: {
        const bans = this.bans.get(key) ?? new Map();
        if (e.eventSub === 0x31) bans.set(foldName(e.body), e.body);
        else bans.delete(foldName(e.body));
        this.bans.set(key, bans);
        this.notice(key, `${e.actor} ${e.eventSub === 0x31 ? "banned the address of" : "lifted the ban on"} ${e.body}.`);
        break;
      }
      case Evt.KickedOut:
        this.notice(key, `${e.actor} disconnected ${e.body} from the server.`);
        break;
      case Evt.Colour:
        setLetter(e.actor, e.actorColour, "");
        if (me) this.colour = e.actorColour;
        this.notice(key, `${e.actor} changed colour.`);
        break;
      case Evt.Mute: {
        const on = e.eventSub === 0x31;
        if (on) pane.muted.add(foldName(e.body));
        else pane.muted.delete(foldName(e.body));
        this.notice(key, `${e.actor} ${on ? "muted" : "unmuted"} ${e.body}.`);
        break;
      }
      case Evt.Kick:
        members.delete(foldName(e.body));
        this.notice(key, `${e.actor} kicked ${e.body} out.`);
        break;
      case Evt.Renamed: {
        const [old, letter] = eventFields(e.body);
        const m = member(old);
        members.delete(foldName(old));
        if (pane.muted.delete(foldName(old))) pane.muted.add(foldName(e.actor));
        setLetter(e.actor, e.actorColour, letter).away = m?.away ?? false;
        this.notice(key, `${old} is now known as ${e.actor}.`);
        break;
      }
      case Evt.Rights: {
        const [nick, letter] = eventFields(e.body);
        setLetter(nick, "", letter);
        const text = {
          [Rights.MadeOperator]: `${e.actor} made ${nick} an operator.`,
          [Rights.Revoked]: `${e.actor} took the operator rights of ${nick}.`,
          [Rights.MadeOwner]: `${e.actor} made ${nick} the owner.`,
          [Rights.PreviousOwner]: `${nick} is now ${rightsWords(letter)}.`,
          [Rights.ChatOPLost]: `${nick} is no longer a server operator.`,
        }[e.eventSub] ?? `${e.actor} left the rights of ${nick} as they were.`;
        this.notice(key, text);
        break;
      }
      case Evt.Settings: {
        const d = parseRecord(e.body);
        if (!d) break;
        Object.assign(pane, { topic: d.topic, colour: d.colour, info: d });
        const parts = [];
        if (e.eventSub & Setting.Topic) parts.push(d.topic ? `topic “${d.topic}”` : "no topic");
        if (e.eventSub & Setting.Colour) parts.push(`colour ${d.colour}`);
        if (e.eventSub & Setting.Limit) parts.push(d.limit ? `limit ${d.limit}` : "no limit");
        if (e.eventSub & Setting.Closed) parts.push(d.closed ? "closed" : "open");
        if (e.eventSub & Setting.Hidden) parts.push(d.hidden ? "hidden" : "listed");
        this.notice(key, `${e.actor} changed the room: ${parts.join("; ")}.`);
        break;
      }
      case Evt.Knock:
        this.notice(key, `${e.body} was refused entry.`);
        break;
      default:
        this.notice(key, `Room event ${e.event} from ${e.actor}: ${e.body}`);
    }
    this.changed("members", { key });
  }

  // The panes of this nickname kept over a reload of the page: their lines
  // come back marked as restored, and the rooms are entered again.
  restoreHistory() {
    const stored = this.history.load(this.nickname);
    if (!stored) return;
    for (const p of stored.panes) {
      if (p.kind !== "room" && p.kind !== "private" && p.kind !== "server") continue;
      const key = p.kind === "server" ? SERVER_PANE : p.kind === "room" ? roomKey(p.name) : privateKey(p.name);
      const pane = this.ensurePane(key, p.kind, p.name);
      const lines = p.lines.map((l) => ({ ...l, time: new Date(l.time), restored: true, seq: 0 }));
      pane.lines.unshift(...lines);
      pane.lines.forEach((l, i) => (l.seq = i + 1));
      pane.seq = pane.lines.length;
      if (p.kind === "room") {
        pane.left = true; // until the server lets us in again
        this.roomsToRejoin.push(p.name);
      }
    }
    this.changed("panes");
  }

  // Own rights in a room, for what the page offers.
  myRights(key) {
    const pane = this.panes.get(key);
    const m = pane?.members.get(foldName(this.nickname));
    return m ? m.rights : "0";
  }
}

function newPane(kind, name) {
  return {
    kind, name, lines: [], seq: 0, dropped: 0, unread: 0, mentioned: false, members: new Map(), muted: new Set(),
    topic: "", colour: "", info: null, mayChange: false, left: false, quietInfo: false,
  };
}

function digestOf(password) {
  try {
    return password ? passwordDigestText(password) : "";
  } catch {
    return "";
  }
}

function loginBytes(nickname, digest) {
  return request.loginWithDigest(nickname, digest);
}

// The own nickname as a word of the text, letter case ignored.
function mentions(text, nickname) {
  const t = foldName(text);
  const n = foldName(nickname);
  for (let at = t.indexOf(n); at >= 0; at = t.indexOf(n, at + 1)) {
    const before = at === 0 ? "" : t[at - 1];
    const after = t[at + n.length] ?? "";
    if (!/[\p{L}\p{N}_]/u.test(before) && !/[\p{L}\p{N}_]/u.test(after)) return true;
  }
  return false;
}
