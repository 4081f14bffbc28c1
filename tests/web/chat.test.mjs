// The page's chat model with a recording connection: what it sends, and the
// state the server's messages leave (members and rights, unread marks, a login
// again after a reconnect).
import assert from "node:assert/strict";
import { test } from "node:test";

import { ChatModel, SERVER_PANE, privateKey, roomKey } from "../../web/chat.js";
import { MessageReader, decodeText, parseServerMessage } from "../../web/protocol.js";

const bytes = (...parts) =>
  Uint8Array.from(parts.flatMap((x) => (typeof x === "string" ? Array.from(x, (c) => c.charCodeAt(0)) : [x])));

class RecordingConnection {
  constructor() {
    this.sent = [];
    this.connected = true;
    this.opened = 0;
    this.held = false;
  }
  open() {
    this.opened += 1;
  }
  hold() {
    this.held = true;
  }
  close() {
    this.closed = true;
  }
  loginSucceeded() {}
  send(data) {
    this.sent.push(...new MessageReader().push(data).map((m) => [m[0], m[1], decodeText(m.subarray(2))]));
    return true;
  }
  take() {
    const sent = this.sent;
    this.sent = [];
    return sent;
  }
}

function loggedIn(nickname = "ann") {
  const connection = new RecordingConnection();
  const model = new ChatModel(connection);
  model.onOpen();
  model.receive(parseServerMessage(bytes(8, 0, 0, "3.263")));
  assert.equal(model.login(nickname, ""), null);
  model.receive(parseServerMessage(bytes(26, 0, 0)));
  connection.take();
  return { model, connection };
}

const event = (event, sub, room, actor, text) =>
  parseServerMessage(bytes(14, event, 0, sub, room, 1, actor, 1, "00FF00", 1, text));

test("the greeting asks for the server's lists; a login sends the nickname and the password's digest", () => {
  const connection = new RecordingConnection();
  const model = new ChatModel(connection);
  model.onOpen();
  model.receive(parseServerMessage(bytes(8, 0, 0, "3.263")));
  assert.deepEqual(connection.take(), [[8, 0, ""]]);
  assert.equal(model.login("a b", ""), "A nickname has 1 to 20 characters and no blanks.");
  assert.equal(model.login("ann", "abc"), null);
  assert.deepEqual(connection.take(), [[26, 0, "ann\x01-937220471"]]);
  model.receive(parseServerMessage(bytes(26, 0, 4)));
  assert.equal(model.loginError, "Login as ann refused: wrong password.");
  assert.equal(model.loggedIn, false);
});

test("room events keep the member list with rights, away and muted state", () => {
  const { model, connection } = loggedIn();
  model.receive(parseServerMessage(bytes(0, 0, 0, "Lobby", 1, "FF0000")));
  assert.equal(model.current, roomKey("Lobby"));
  assert.deepEqual(connection.take(), [[6, 0, "Lobby"]]);  // its settings, quietly
  model.receive(event(0, 0, "Lobby", "tina", "2"));
  model.receive(event(2, 0, "Lobby", "ann", "0"));
  model.receive(event(2, 0, "Lobby", "bob", "0"));
  model.receive(event(4, 0x31, "Lobby", "tina", "lunch\x014"));
  model.receive(event(8, 0x31, "Lobby", "tina", "bob"));
  model.receive(event(11, 7, "Lobby", "tina", "ann\x011"));
  model.receive(event(10, 0, "Lobby", "robert", "bob\x010"));
  const pane = model.pane(roomKey("Lobby"));
  const members = Object.fromEntries([...pane.members.values()].map((m) => [m.nickname, [m.rights, m.away]]));
  assert.deepEqual(members, { tina: ["2", true], ann: ["1", false], robert: ["0", false] });
  assert.deepEqual([...pane.muted], ["robert"]);
  assert.equal(model.myRights(roomKey("Lobby")), "1");
  model.receive(event(3, 0, "Lobby", "tina", ""));
  assert.equal(pane.members.has("tina"), false);
  assert.match(pane.lines.map((l) => l.text).join("\n"), /tina is away: lunch\n.*muted bob\.\n.*made ann an operator\.\nbob is now known as robert\.\ntina left\./);
});

test("unread marks for panes out of sight; mentions and private messages mark them; own lines don't", () => {
  const { model } = loggedIn();
  model.receive(parseServerMessage(bytes(0, 0, 0, "Lobby", 1, "FF0000")));
  model.select(SERVER_PANE);
  model.receive(event(1, 0, "Lobby", "bob", "hello all"));
  model.receive(event(1, 0, "Lobby", "ann", "my own"));
  const pane = model.pane(roomKey("Lobby"));
  assert.deepEqual([pane.unread, pane.mentioned], [1, false]);
  model.receive(event(1, 0, "Lobby", "bob", "hi Ann!"));
  model.receive(event(1, 0, "Lobby", "bob", "hannah is here"));
  assert.deepEqual([pane.unread, pane.mentioned], [3, true]);
  assert.deepEqual(pane.lines.filter((l) => l.mention).map((l) => l.text), ["hi Ann!"]);
  model.receive(parseServerMessage(bytes(5, 0, 0, 0, "bob", 1, "00FF00", 1, "psst")));
  assert.equal(model.pane(privateKey("bob")).mentioned, true);
  model.select(roomKey("Lobby"));
  assert.deepEqual([pane.unread, pane.mentioned], [0, false]);
});

test("text the chat can't carry is refused with a note and nothing is sent", () => {
  const { model, connection } = loggedIn();
  model.receive(parseServerMessage(bytes(0, 0, 0, "Lobby", 1, "FF0000")));
  connection.take();
  assert.match(model.say(roomKey("Lobby"), "snow ☃"), /Not sent: "☃" can't be carried/);
  assert.equal(model.say(SERVER_PANE, "hello"), "Choose a room or a conversation first, or type a /command.");
  assert.deepEqual(connection.take(), []);
  assert.equal(model.say(roomKey("Lobby"), "Grüße"), null);
  assert.deepEqual(connection.take(), [[3, 0, "Lobby\x01Grüße"]]);
});

test("after a reconnect the page logs in again with the same digest and re-enters its rooms", () => {
  const connection = new RecordingConnection();
  const model = new ChatModel(connection);
  model.onOpen();
  model.receive(parseServerMessage(bytes(8, 0, 0, "3.263")));
  model.login("ann", "abc");
  model.receive(parseServerMessage(bytes(26, 0, 0, "00FF00")));
  model.receive(parseServerMessage(bytes(0, 0, 0, "Den", 1, "FF0000")));
  model.onLost(1);
  assert.match(model.pane(roomKey("Den")).lines.at(-1).text, /Connection to the server lost\. Trying again…/);
  // One line for the loss, not one more per failed retry.
  const count = model.pane(roomKey("Den")).lines.length;
  model.onLost(2);
  model.onLost(4);
  assert.equal(model.pane(roomKey("Den")).lines.length, count);
  assert.equal(model.retrySeconds, 4);
  connection.take();
  model.onOpen();
  model.receive(parseServerMessage(bytes(8, 0, 0, "3.263")));
  assert.deepEqual(connection.take(), [[8, 0, ""], [26, 0, "ann\x01-937220471"]]);
  model.receive(parseServerMessage(bytes(26, 0, 0, "00FF00")));
  assert.deepEqual(connection.take(), [[0, 0, "Den"]]);
  assert.equal(model.registered, true);
  // Put out by a server operator: no automatic login next time.
  model.receive(parseServerMessage(bytes(15, 0, 10, "op")));
  model.onOpen();
  model.receive(parseServerMessage(bytes(8, 0, 0, "3.263")));
  assert.deepEqual(connection.take(), [[8, 0, ""]]);
});

// --- Second round: the defects ----------------------------------------------

import { ChatConnection, FIRST_PAUSE_MS } from "../../web/connection.js";
import { ChatHistory, KEPT_LINES } from "../../web/history.js";
import { runCommand } from "../../web/commands.js";
import { MAX_LINES } from "../../web/chat.js";
import { passwordDigestText } from "../../web/protocol.js";

test("a room settings event with the Closed bit (0x80) is decoded as the byte it is", () => {
  const { model } = loggedIn();
  model.receive(parseServerMessage(bytes(0, 0, 0, "Lobby", 1, "FF0000")));
  const record = (closed) => `Lobby\x01\x01FF0000\x011\x010\x010\x01${closed}\x010`;
  model.receive(parseServerMessage(bytes(14, 12, 0, 0x80, "Lobby", 1, "tina", 1, "00FF00", 1, record(1))));
  const pane = model.pane(roomKey("Lobby"));
  assert.equal(pane.lines.at(-1).text, "tina changed the room: closed.");
  assert.equal(pane.info.closed, true);
  model.receive(parseServerMessage(bytes(14, 12, 0, 0x80, "Lobby", 1, "tina", 1, "00FF00", 1, record(0))));
  assert.equal(pane.lines.at(-1).text, "tina changed the room: open.");
});

test("put out by a kick, a ban, idleness or admission: the page holds and says why; a shutdown retries", () => {
  for (const [result, by, words] of [[10, "boss", "disconnected by a server operator (boss)"], [11, "", "idle too long"],
    [9, "", "your address is banned from this server for a while"], [3, "", "the server is full (user limit reached)"],
    [7, "", "your address is not admitted by this server"]]) {
    const { model, connection } = loggedIn();
    model.receive(parseServerMessage(bytes(15, 0, result, by)));
    assert.equal(connection.held, true, words);
    assert.equal(model.putOut, `You were put out: ${words}.`);
    assert.equal(model.loggedIn, false);
  }
  const { model, connection } = loggedIn();
  model.receive(parseServerMessage(bytes(15, 0, 13)));
  assert.equal(connection.held, false);
  assert.equal(model.putOut, "");
});

class FakeSocket {
  static all = [];
  constructor(url) {
    this.url = url;
    this.listeners = {};
    this.readyState = 0;
    FakeSocket.all.push(this);
  }
  addEventListener(kind, f) {
    this.listeners[kind] = f;
  }
  fire(kind) {
    this.readyState = kind === "open" ? 1 : 3;
    this.listeners[kind]?.({});
  }
  close() {
    this.fire("close");
  }
}

test("the pause before a retry grows until a login succeeds; a hold stops retrying", () => {
  const waits = [];
  const timers = { setTimeout: (f, ms) => (waits.push(ms), f), clearTimeout: () => {} };
  const events = [];
  const c = new ChatConnection("ws://x/chat", {
    open: () => events.push("open"), message: () => {}, lost: (s) => events.push(`lost ${s}`), closed: () => events.push("closed"),
  }, { WebSocketClass: FakeSocket, timers });
  c.open();
  // Opened and closed at once (a refusal after the socket opened) three times.
  for (let i = 0; i < 3; i++) {
    FakeSocket.all.at(-1).fire("open");
    FakeSocket.all.at(-1).fire("close");
    c.open();
  }
  assert.deepEqual(waits, [FIRST_PAUSE_MS, 2 * FIRST_PAUSE_MS, 4 * FIRST_PAUSE_MS]);
  FakeSocket.all.at(-1).fire("open");
  c.loginSucceeded();
  FakeSocket.all.at(-1).fire("close");
  assert.equal(waits.at(-1), FIRST_PAUSE_MS);
  c.open();
  FakeSocket.all.at(-1).fire("open");
  c.hold();
  FakeSocket.all.at(-1).fire("close");
  assert.equal(waits.length, 4);
  assert.equal(events.at(-1), "closed");
});

test("the digest of a registration and of a new password is the one logged in with after a reconnect", () => {
  const { model, connection } = loggedIn("ann");
  assert.equal(model.register("ann", "s3cret", ["", "", ""], false), null);
  model.receive(parseServerMessage(bytes(7, 15, 0)));
  assert.equal(model.loginDigest, passwordDigestText("s3cret"));
  connection.take();
  model.onLost(1);
  model.onOpen();
  model.receive(parseServerMessage(bytes(8, 0, 0, "3.263")));
  assert.deepEqual(connection.take(), [[8, 0, ""], [26, 0, `ann\x01${passwordDigestText("s3cret")}`]]);
  model.receive(parseServerMessage(bytes(26, 0, 0, "00FF00")));
  // /passwd reads the profile first, then saves it with the new password.
  assert.equal(runCommand(model, {}, "/passwd s3cret n3w"), null);
  assert.deepEqual(connection.take(), [[7, 16, `${passwordDigestText("s3cret")}\x01\x01\x01\x01\x01`]]);
  model.receive(parseServerMessage(bytes(7, 16, 0, "p1", 1, "p2", 1, "p3", 1, "0")));
  assert.deepEqual(connection.take(), [[7, 17, `${passwordDigestText("s3cret")}\x01${passwordDigestText("n3w")}\x01p1\x01p2\x01p3\x010`]]);
  model.receive(parseServerMessage(bytes(7, 17, 0)));
  assert.equal(model.loginDigest, passwordDigestText("n3w"));
});

test("commands: /op makes an operator, /me is an action line, kick and ban ask first, a ban puts the member out", () => {
  const { model, connection } = loggedIn("ann");
  model.receive(parseServerMessage(bytes(0, 0, 0, "Lobby", 1, "FF0000")));
  model.receive(event(2, 0, "Lobby", "ann", "2"));
  model.receive(event(2, 0, "Lobby", "bob", "0"));
  connection.take();
  const asked = [];
  const ui = { confirm: (text, action) => asked.push([text, action]) };
  assert.equal(runCommand(model, ui, "/op bob"), null);
  assert.deepEqual(connection.take(), [[12, 0x31, "Lobby\x01bob"]]);
  runCommand(model, ui, "/me waves");
  assert.deepEqual(connection.take(), [[3, 0, "Lobby\x01* ann waves"]]);
  model.receive(event(1, 0, "Lobby", "ann", "* ann waves"));
  const line = model.pane(roomKey("Lobby")).lines.at(-1);
  assert.deepEqual([line.kind, line.from, line.text], ["action", "ann", "waves"]);
  runCommand(model, ui, "/kick bob");
  runCommand(model, ui, "/ban bob");
  runCommand(model, ui, "/owner bob");
  assert.deepEqual(connection.take(), []);
  assert.deepEqual(asked.map(([t]) => t), ["Put bob out of Lobby?", "Ban the address of bob from Lobby and put bob out?",
    "Hand the ownership of Lobby over to bob? You stay an operator."]);
  asked[1][1]();
  assert.deepEqual(connection.take(), [[21, 21, "Lobby\x01bob"], [16, 0, "Lobby\x01bob"]]);
  // The ban list keeps bob after he has gone; the ban can be lifted from it.
  model.receive(event(5, 0x31, "Lobby", "ann", "bob"));
  model.receive(event(9, 0, "Lobby", "ann", "bob"));
  assert.deepEqual(model.bansOf("Lobby"), ["bob"]);
  runCommand(model, ui, "/unban bob");
  assert.deepEqual(connection.take(), [[21, 22, "Lobby\x01bob"]]);
  model.receive(event(5, 0x30, "Lobby", "ann", "bob"));
  assert.deepEqual(model.bansOf("Lobby"), []);
  // /query opens a private pane, /part leaves, /opmsg is operator text.
  runCommand(model, { ...ui, select: (key) => model.select(key) }, "/query tina");
  assert.equal(model.current, privateKey("tina"));
  model.select(roomKey("Lobby"));
  runCommand(model, ui, "/opmsg quiet please");
  runCommand(model, ui, "/topic Lunch talk");
  runCommand(model, ui, "/part");
  assert.deepEqual(connection.take(), [[3, 13, "Lobby\x01quiet please"], [4, 8, "Lobby\x01Lunch talk\x01\x01\x01\x01"], [17, 0, "Lobby"]]);
  assert.match(runCommand(model, ui, "/frobnicate"), /Unknown command \/frobnicate/);
});

test("commands the terminal client has too: /ignore hides lines, /topic shows and -clear clears, /window and /clear", () => {
  const { model, connection } = loggedIn("ann");
  model.receive(parseServerMessage(bytes(0, 0, 0, "Lobby", 1, "FF0000")));
  model.receive(event(2, 0, "Lobby", "ann", "2"));
  model.receive(event(2, 0, "Lobby", "bob", "0"));
  connection.take();
  const ui = { confirm: () => {}, select: (key) => model.select(key) };
  const pane = model.pane(roomKey("Lobby"));
  runCommand(model, ui, "/ignore BOB");
  model.receive(event(1, 0, "Lobby", "bob", "hidden line"));
  assert.ok(!pane.lines.some((l) => l.text === "hidden line"));
  runCommand(model, ui, "/unignore bob");
  model.receive(event(1, 0, "Lobby", "bob", "shown line"));
  assert.equal(pane.lines.at(-1).text, "shown line");
  runCommand(model, ui, "/topic");
  assert.deepEqual(connection.take(), []);
  assert.match(pane.lines.at(-1).text, /Lobby has no topic/);
  runCommand(model, ui, "/topic -clear");
  assert.deepEqual(connection.take(), [[4, 8, "Lobby\x01\x01\x01\x01\x01"]]);
  model.select(SERVER_PANE);
  assert.equal(runCommand(model, ui, "/window 1"), null);
  assert.equal(model.current, roomKey("Lobby"));
  assert.match(runCommand(model, ui, "/window 7"), /no window 7/);
  runCommand(model, ui, "/clear");
  assert.equal(model.pane(roomKey("Lobby")).lines.length, 0);
});

test("a pane keeps its newest lines and counts the dropped ones", () => {
  const { model } = loggedIn();
  model.receive(parseServerMessage(bytes(0, 0, 0, "Lobby", 1, "FF0000")));
  const pane = model.pane(roomKey("Lobby"));
  const before = pane.lines.length;
  for (let i = 0; i < MAX_LINES + 1000; i++) model.receive(event(1, 0, "Lobby", "bob", `line ${i}`));
  assert.ok(pane.lines.length <= MAX_LINES + 500);
  assert.equal(pane.lines.length + pane.dropped, before + MAX_LINES + 1000);
  assert.equal(pane.lines.at(-1).text, `line ${MAX_LINES + 999}`);
  assert.equal(pane.lines.at(-1).seq, pane.seq);
});

test("history over a reload: kept per server and nickname, bounded, restored after login, cleared on log-out", () => {
  const store = new Map();
  const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v), removeItem: (k) => store.delete(k) };
  const history = new ChatHistory(storage, "chat.example:8080");
  const { model } = loggedIn("ann");
  model.history = history;
  model.receive(parseServerMessage(bytes(0, 0, 0, "Lobby", 1, "FF0000")));
  for (let i = 0; i < KEPT_LINES + 50; i++) model.receive(event(1, 0, "Lobby", "bob", `line ${i}`));
  history.save("ann", model);
  assert.deepEqual([...store.keys()], ["koru-history:chat.example:8080:ann"]);

  const connection = new RecordingConnection();
  const reloaded = new ChatModel(connection, { history });
  reloaded.onOpen();
  reloaded.receive(parseServerMessage(bytes(8, 0, 0, "3.263")));
  reloaded.login("Ann", "");
  reloaded.receive(parseServerMessage(bytes(26, 0, 0)));
  const pane = reloaded.pane(roomKey("Lobby"));
  assert.equal(pane.lines.filter((l) => l.restored).length, KEPT_LINES);
  assert.equal(pane.lines.filter((l) => l.restored).at(-1).text, `line ${KEPT_LINES + 49}`);
  assert.ok(connection.take().some(([code, , text]) => code === 0 && text === "Lobby"), "the room is entered again");
  reloaded.logout();
  assert.equal(store.size, 0);
  assert.equal(reloaded.loggedIn, false);
});

test("nicknames are drawn readable: at least 4.5:1 against the light and the dark background", async () => {
  const { readableColour, contrast } = await import("../../web/view.js");
  const { PALETTE } = await import("../../web/chat.js");
  for (const background of ["F6F7F9", "15191E"])
    for (const colour of [...PALETTE, "000000", "FFFFFF", "FFFF00", "0000FF", "808080"]) {
      const shown = readableColour(colour, background);
      assert.ok(contrast(shown, background) >= 4.5, `${colour} on ${background} drawn as ${shown}`);
    }
  assert.equal(readableColour("1B7F3B", "F6F7F9"), "1B7F3B", "a readable colour stays as it is");
  assert.equal(readableColour("nonsense", "F6F7F9"), null);
});

test("log-out closes the connection and opens a fresh one at once", () => {
  const events = [];
  const c = new ChatConnection("ws://x/chat", {
    open: () => events.push("open"), message: () => {}, lost: () => events.push("lost"), closed: () => events.push("closed"),
  }, { WebSocketClass: FakeSocket, timers: { setTimeout: () => 0, clearTimeout: () => {} } });
  c.open();
  FakeSocket.all.at(-1).fire("open");
  const before = FakeSocket.all.length;
  c.close();
  c.open();
  assert.equal(FakeSocket.all.length, before + 1, "a new socket");
  FakeSocket.all.at(-2).fire("close"); // the old one's late close changes nothing
  FakeSocket.all.at(-1).fire("open");
  assert.deepEqual(events, ["open", "closed", "open"]);
  assert.equal(c.connected, true);
});
