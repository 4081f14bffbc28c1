// The typed commands of the page: the same names, arguments and meanings as
// the terminal client's table (tools/koruchat/client_commands.cpp, the
// reference; tests/web/commands.test.mjs reads both and fails when they part).
// Each entry: name, arguments, meaning, and what it does with the chat model
// and the page (ui: confirm, whois, select, lines).
import { SERVER_PANE, privateKey, roomKey } from "./chat.js";
import { foldName, isColourText, rightsWords } from "./protocol.js";

const needRoom = (c) => (c.room ? null : "You are in no room here: choose a room first.");

// Splits off the first word of the arguments.
function firstWord(args) {
  const text = args.trim();
  const at = text.indexOf(" ");
  return at < 0 ? [text, ""] : [text.slice(0, at), text.slice(at + 1).trim()];
}

function usage(name) {
  const c = COMMANDS.find((x) => x.name === name);
  return `Usage: /${c.name}${c.args ? ` ${c.args}` : ""}`;
}

// The member command of the current room: op, deop, kick and the rest.
const member = (name, action, confirmText) => (c) => {
  const [nick] = firstWord(c.args);
  if (!nick) return usage(name);
  const run = () => (action === "ban" ? c.model.ban(c.room, nick) : c.model.moderate(action, c.room, nick));
  if (confirmText) return c.ui.confirm(confirmText(nick, c.room), run);
  return run();
};

const setting = (changes) => (c) => c.model.changeRoom(c.room, changes(c));

export const COMMANDS = [
  { name: "nick", args: "<nickname> [password]", meaning: "log in or change nickname; registered names need the password",
    run: (c) => {
      const [nick, password] = firstWord(c.args);
      return nick ? c.model.login(nick, password) : usage("nick");
    } },
  { name: "join", args: "[room]", meaning: "enter or create a room; without a name, the room you were invited to",
    run: (c) => c.model.join(c.args.trim()) },
  { name: "j", args: "[room]", meaning: "same as /join", run: (c) => c.model.join(c.args.trim()) },
  { name: "leave", args: "[room]", meaning: "leave a room (the current one by default)", run: (c) => leave(c) },
  { name: "part", args: "[room]", meaning: "same as /leave", run: (c) => leave(c) },
  { name: "room", args: "<room>", meaning: "make another joined room the current one",
    run: (c) => {
      const name = c.args.trim();
      if (!name) return usage("room");
      if (!c.model.pane(roomKey(name))) return `You are not in ${name}.`;
      c.ui.select(roomKey(name));
      return null;
    } },
  { name: "msg", args: "<nickname> <text>", meaning: "private message",
    run: (c) => {
      const [nick, text] = firstWord(c.args);
      return nick && text ? c.model.privateMessage(nick, text) : usage("msg");
    } },
  { name: "window", args: "[number]", meaning: "go to the room of that number in the list of panes; without one, list them",
    run: (c) => {
      const rooms = [...c.model.panes.entries()].filter(([, pane]) => pane.kind === "room");
      const word = c.args.trim();
      if (!word) return lines(c, rooms.map(([, pane], i) => `${i + 1}: ${pane.name}`), "You are in no room.");
      const chosen = rooms[Number(word) - 1];
      if (!/^[1-9][0-9]*$/.test(word) || !chosen) return `There is no window ${word}.`;
      c.ui.select(chosen[0]);
      return null;
    } },
  { name: "query", args: "[nickname]", meaning: "send plain lines to a user privately; without one, to the room again",
    run: (c) => {
      const [nick] = firstWord(c.args);
      if (!nick) {
        const room = [...c.model.panes.entries()].find(([, pane]) => pane.kind === "room" && !pane.left);
        if (room) c.ui.select(room[0]);
        return null;
      }
      c.model.openPrivate(nick);
      c.ui.select(privateKey(nick));
      return null;
    } },
  { name: "note", args: "<nickname> <text>", meaning: "note that shows your address to the addressee",
    run: (c) => {
      const [nick, text] = firstWord(c.args);
      if (!nick || !text) return usage("note");
      return c.ui.confirm(`The note shows ${nick} your address. Send it?`, () => c.model.addressNote(nick, text));
    } },
  { name: "me", args: "<text>", meaning: "an action line in the current room: * nickname text",
    run: (c) => (c.args.trim() ? needRoom(c) ?? c.model.action(c.model.current, c.args.trim()) : usage("me")) },
  { name: "away", args: "[text]", meaning: "set yourself away", run: (c) => c.model.setAway(c.args.trim()) },
  { name: "back", args: "", meaning: "come back", run: (c) => c.model.setBack() },
  { name: "hide", args: "", meaning: "leave the server's user list", run: (c) => c.model.setHidden(true) },
  { name: "show", args: "", meaning: "appear in the server's user list", run: (c) => c.model.setHidden(false) },
  { name: "colour", args: "<RRGGBB>", meaning: "your colour, six hexadecimal digits", run: (c) => c.model.setColour(c.args.trim()) },
  { name: "color", args: "<RRGGBB>", meaning: "same as /colour", run: (c) => c.model.setColour(c.args.trim()) },
  { name: "whois", args: "<nickname>", meaning: "about an online or registered user",
    run: (c) => (c.args.trim() ? c.ui.whois(firstWord(c.args)[0]) : usage("whois")) },
  { name: "invite", args: "<nickname> [room]", meaning: "invite a user into a room",
    run: (c) => {
      const [nick, room] = firstWord(c.args);
      if (!nick) return usage("invite");
      const target = room || c.room;
      return target ? c.model.invite(target, nick) : "You are in no room here: name the room.";
    } },
  { name: "topic", args: "[text | -clear]", meaning: "show the topic of the current room, set it, or clear it",
    needsRoom: true,
    run: (c) => {
      const text = c.args.trim();
      if (!text) {
        const topic = c.model.pane(roomKey(c.room))?.topic;
        return lines(c, [topic ? `Topic of ${c.room}: ${topic}` : `${c.room} has no topic.`], "");
      }
      return c.model.changeRoom(c.room, { topic: text === "-clear" ? "" : text });
    } },
  { name: "limit", args: "<number>", meaning: "member limit of the current room, 0 for none", needsRoom: true,
    run: (c) => (c.args.trim() ? c.model.changeRoom(c.room, { limit: c.args.trim() }) : usage("limit")) },
  { name: "close", args: "", meaning: "close the current room to uninvited users", needsRoom: true,
    run: setting(() => ({ closed: true })) },
  { name: "open", args: "", meaning: "open the current room again", needsRoom: true, run: setting(() => ({ closed: false })) },
  { name: "hidden", args: "[on|off]", meaning: "hide the current room from room lists (no argument toggles)", needsRoom: true,
    run: (c) => {
      const word = c.args.trim().toLowerCase();
      if (word && word !== "on" && word !== "off") return usage("hidden");
      const now = c.model.pane(c.model.current)?.info?.hidden ?? false;
      return c.model.changeRoom(c.room, { hidden: word ? word === "on" : !now });
    } },
  { name: "roomcolour", args: "<RRGGBB>", meaning: "colour of the current room", needsRoom: true,
    run: (c) => (isColourText(c.args.trim()) ? c.model.changeRoom(c.room, { colour: c.args.trim() }) : usage("roomcolour")) },
  { name: "info", args: "[room]", meaning: "settings of a room",
    run: (c) => {
      const room = c.args.trim() || c.room;
      return room ? c.ui.roomInfo(room) : usage("info");
    } },
  { name: "opmsg", args: "<text>", meaning: "operator message to the current room", needsRoom: true,
    run: (c) => (c.args.trim() ? c.model.say(c.model.current, c.args.trim(), { operator: true }) : usage("opmsg")) },
  { name: "op", args: "<nickname>", meaning: "make a member an operator of the current room", needsRoom: true, run: member("op", "op") },
  { name: "deop", args: "<nickname>", meaning: "take operator rights away", needsRoom: true, run: member("deop", "deop") },
  { name: "owner", args: "<nickname>", meaning: "hand the ownership of the current room over", needsRoom: true,
    run: member("owner", "owner", (nick, room) => `Hand the ownership of ${room} over to ${nick}? You stay an operator.`) },
  { name: "kick", args: "<nickname>", meaning: "put a member out of the current room", needsRoom: true,
    run: member("kick", "kick", (nick, room) => `Put ${nick} out of ${room}?`) },
  { name: "mute", args: "<nickname>", meaning: "forbid a member to talk in the current room", needsRoom: true, run: member("mute", "mute") },
  { name: "unmute", args: "<nickname>", meaning: "allow a muted member to talk again", needsRoom: true, run: member("unmute", "unmute") },
  { name: "ban", args: "<nickname>", meaning: "ban a user's address from the current room while it exists", needsRoom: true,
    run: member("ban", "ban", (nick, room) => `Ban the address of ${nick} from ${room} and put ${nick} out?`) },
  { name: "unban", args: "<nickname>", meaning: "lift an address ban of the current room", needsRoom: true, run: member("unban", "unban") },
  { name: "kickuser", args: "<nickname> [minutes]", meaning: "server operators: disconnect a user, optionally ban the address",
    run: (c) => {
      const [nick, minutes] = firstWord(c.args);
      if (!nick || (minutes && !/^\d+$/.test(minutes))) return usage("kickuser");
      return c.ui.confirm(`Disconnect ${nick} from the server${minutes ? ` and ban the address for ${minutes} minutes` : ""}?`,
        () => c.model.kickUser(nick, minutes));
    } },
  { name: "register", args: "[nickname] <password>", meaning: "register your nickname (or another one)",
    run: (c) => {
      const [a, b] = firstWord(c.args);
      if (!a) return usage("register");
      return b ? c.model.register(a, b, ["", "", ""], false) : c.model.register(c.model.nickname, a, ["", "", ""], false);
    } },
  { name: "profile", args: "<password> [text1 | text2 | text3]", meaning: "show your profile, or change its three texts",
    run: (c) => {
      const [password, texts] = firstWord(c.args);
      if (!password) return usage("profile");
      if (!texts) return c.model.readProfile(password);
      const parts = texts.split("|").map((t) => t.trim());
      return c.model.changeProfile(password, "", [parts[0] ?? "", parts[1] ?? "", parts[2] ?? ""], false);
    } },
  { name: "passwd", args: "<old password> <new password>", meaning: "change your password",
    run: (c) => {
      const [old, fresh] = firstWord(c.args);
      return old && fresh ? c.model.changePassword(old, fresh) : usage("passwd");
    } },
  { name: "unregister", args: "<password>", meaning: "delete your registration",
    run: (c) => (c.args.trim()
      ? c.ui.confirm("Delete your registration? You go on as a guest.", () => c.model.deleteAccount(c.args.trim()))
      : usage("unregister")) },
  { name: "rooms", args: "", meaning: "list the rooms of the server",
    run: (c) => lines(c, [...c.model.roomList.values()].map((r) => `${r.name} – ${r.members} ${r.members === 1 ? "member" : "members"}${r.topic ? ` – ${r.topic}` : ""}`), "No rooms.") },
  { name: "users", args: "", meaning: "list the users of the server",
    run: (c) => lines(c, [...c.model.userList.values()].map((u) => u.nickname), "Nobody is listed.") },
  { name: "members", args: "[room]", meaning: "list the members of a room",
    run: (c) => {
      const room = c.args.trim() || c.room;
      const pane = room && c.model.pane(roomKey(room));
      if (!pane || pane.kind !== "room") return room ? `You are not in ${room}.` : usage("members");
      return lines(c, [...pane.members.values()].map((x) => `${x.nickname} (${rightsWords(x.rights)}${x.away ? ", away" : ""})`), "Nobody.");
    } },
  { name: "names", args: "[room]", meaning: "same as /members", run: (c) => BY_NAME.get("members").run(c) },
  { name: "ignore", args: "[nickname]", meaning: "hide a user's room lines and private messages (this page, until it closes)",
    run: (c) => {
      const [nick] = firstWord(c.args);
      if (!nick) return lines(c, [...c.model.ignored], "Nobody is ignored.");
      c.model.ignore(nick);
      return lines(c, [`Lines of ${nick} are hidden (/unignore ${nick} shows them again).`], "");
    } },
  { name: "unignore", args: "<nickname>", meaning: "show a user's lines again",
    run: (c) => {
      const [nick] = firstWord(c.args);
      if (!nick) return usage("unignore");
      return lines(c, [c.model.unignore(nick) ? `Lines of ${nick} are shown again.` : `${nick} was not ignored.`], "");
    } },
  { name: "clear", args: "", meaning: "clear the screen", run: (c) => (c.model.clearLines(c.model.current), null) },
  { name: "hello", args: "", meaning: "ask the server for its welcome, room and user lists again", run: (c) => c.model.hello() },
  { name: "help", args: "", meaning: "this list",
    run: (c) => lines(c, COMMANDS.map((x) => `/${x.name}${x.args ? ` ${x.args}` : ""} – ${x.meaning}`), "") },
  { name: "quit", args: "", meaning: "leave the chat (log out; the kept history is forgotten)",
    run: (c) => c.ui.confirm("Log out? The history kept in this browser is forgotten.", () => (c.model.logout(), null)) },
];

const BY_NAME = new Map(COMMANDS.map((c) => [c.name, c]));

function leave(c) {
  const room = c.args.trim() || c.room;
  if (!room) return c.model.current === SERVER_PANE ? "You are in no room." : (c.model.closePane(c.model.current), null);
  if (!c.model.pane(roomKey(room))) return `You are not in ${room}.`;
  return c.model.leave(room);
}

function lines(c, list, empty) {
  for (const text of list.length ? list : [empty]) if (text) c.model.notice(c.model.current, text);
  return null;
}

// Runs one typed line that starts with "/"; returns an error text or null.
export function runCommand(model, ui, line) {
  const text = line.slice(1);
  const space = text.indexOf(" ");
  const word = (space < 0 ? text : text.slice(0, space)).toLowerCase();
  const args = space < 0 ? "" : text.slice(space + 1);
  const command = BY_NAME.get(word);
  if (!command) return `Unknown command /${word} – /help lists the commands.`;
  const pane = model.pane(model.current);
  const room = pane?.kind === "room" && !pane.left ? pane.name : "";
  const c = { model, ui, args, room };
  if (command.needsRoom && !room) return needRoom(c);
  return command.run(c);
}

// Names for completion: commands after "/", else rooms and nicknames.
export function commandNames() {
  return COMMANDS.map((c) => c.name);
}

export { foldName };
