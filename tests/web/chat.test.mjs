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
  }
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
  assert.match(model.pane(roomKey("Den")).lines.at(-1).text, /Connection to the server lost\. Trying again in 1 s/);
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
