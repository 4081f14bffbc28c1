// The page's protocol module under Node's test runner: code page, digest,
// framing and the parsing of server messages.
import assert from "node:assert/strict";
import { test } from "node:test";

import * as p from "../../web/protocol.js";

const bytes = (...parts) =>
  Uint8Array.from(parts.flatMap((x) => (typeof x === "string" ? Array.from(x, (c) => c.charCodeAt(0)) : [x])));

// The digest bit by bit, without the table, over Windows-1252 bytes.
function bitwiseDigest(data) {
  if (data.length === 0) return 0;
  let crc = data.length >>> 0;
  for (const b of data) {
    crc = (crc ^ b) >>> 0;
    for (let k = 0; k < 8; k++) crc = crc & 1 ? ((crc >>> 1) ^ 0xedb88320) >>> 0 : crc >>> 1;
  }
  return crc | 0;
}

test("Windows-1252 round trip of every byte, and refusal of what the code page lacks", () => {
  const all = Uint8Array.from({ length: 256 }, (_, i) => i);
  assert.deepEqual(p.encodeText(p.decodeText(all)), all);
  assert.equal(p.decodeText(bytes(0x80, 0x8a, 0x9f, 0xe4, 0xff)), "€ŠŸäÿ");
  assert.deepEqual(p.encodeText("€ – “x” é"), bytes(0x80, " ", 0x96, " ", 0x93, "x", 0x94, " ", 0xe9));
  for (const text of ["Привет", "日本", "a😀b", "Ā"]) {
    assert.throws(() => p.encodeText(text), p.UnencodableText, text);
    assert.notEqual(p.firstUnencodable(text), null);
  }
  assert.equal(p.firstUnencodable("Grüße €5"), null);
  assert.equal(p.firstUnencodable("ok 😀"), "😀");
});

test("password digest: worked values and the bitwise form, over the code page's bytes", () => {
  assert.equal(p.passwordDigest(""), 0);
  assert.equal(p.passwordDigest("abc"), -937220471);
  assert.equal(p.passwordDigestText("abc"), "-937220471");
  assert.notEqual(p.passwordDigest("abc"), p.passwordDigest("ABC"));
  for (const text of ["a", "password", "Pass word ", "äöüß", "€uro", "x".repeat(300)])
    assert.equal(p.passwordDigest(text), bitwiseDigest(p.encodeText(text)), text);
  assert.throws(() => p.passwordDigest("пароль"), p.UnencodableText);
});

test("requests: code, sub code as number or letter, fields at 0x01, 0x1F at the end", () => {
  assert.deepEqual(p.request.hello(), bytes(8, 0, 0x1f));
  assert.deepEqual(p.request.say("Lobby", "hé"), bytes(3, 0, "Lobby", 1, "h", 0xe9, 0x1f));
  assert.deepEqual(p.request.login("ann", ""), bytes(26, 0, "ann", 1, 0x1f));
  assert.deepEqual(p.request.login("ann", "abc"), bytes(26, 0, "ann", 1, "-937220471", 0x1f));
  assert.deepEqual(p.request.makeOperator("R", "bob"), bytes(12, 0x31, "R", 1, "bob", 0x1f));
  assert.deepEqual(p.request.mute("R", "bob", true), bytes(20, 21, "R", 1, "bob", 0x1f));
  assert.deepEqual(p.request.ban("R", "bob", false), bytes(21, 22, "R", 1, "bob", 0x1f));
  assert.deepEqual(p.request.kickUser("bob"), bytes(22, 0, "bob", 0x1f));
  assert.deepEqual(p.request.kickUser("bob", 10), bytes(22, 0, "bob", 1, "10", 0x1f));
  assert.deepEqual(
    p.request.roomSettings("R", { topic: "t", closed: true }, p.Setting.Topic | p.Setting.Closed),
    bytes(4, 0x88, "R", 1, "t", 1, 1, 1, "1", 1, 0x1f),
  );
  assert.deepEqual(p.request.register("ann", "abc"), bytes(7, 15, "ann", 1, "-937220471", 1, 1, 1, 1, "0", 0x1f));
  // Without a new password the current one is sent as the new one.
  assert.deepEqual(
    p.request.changeProfile("abc", "", ["a", "b", "c"], true),
    bytes(7, 17, "-937220471", 1, "-937220471", 1, "a", 1, "b", 1, "c", 1, "1", 0x1f),
  );
});

test("requests refuse text the code page lacks and control characters, whatever the field", () => {
  assert.throws(() => p.request.say("Lobby", "日本"), p.UnencodableText);
  assert.throws(() => p.request.say("Lobby", "a\x1fb"), /control character/);
  assert.throws(() => p.request.privateMessage("bo\x01b", "hi"), p.UnencodableText);
});

test("the reader cuts at 0x1F across and within chunks and keeps the unfinished rest", () => {
  const reader = new p.MessageReader(8);
  assert.deepEqual(reader.push(bytes(8, 0, 0, "3.2")), []);
  const out = reader.push(bytes("63", 0x1f, 0x1f, 11, 20, 0, "x", 0x1f, 14));
  assert.deepEqual(out.map((m) => Array.from(m)), [Array.from(bytes(8, 0, 0, "3.263")), [], Array.from(bytes(11, 20, 0, "x"))]);
  assert.deepEqual(reader.push(bytes(1, 0, 0x1f)).map((m) => Array.from(m)), [[14, 1, 0]]);
  assert.throws(() => reader.push(new Uint8Array(9)), /too long/);
});

test("splitFields keeps further separators in the last field and pads to the minimum", () => {
  assert.deepEqual(p.splitFields("a\x01b\x01c", 2, 2), ["a", "b\x01c"]);
  assert.deepEqual(p.splitFields("a\x01", 2, 2), ["a", ""]);
  assert.deepEqual(p.splitFields("", 3, 3), ["", "", ""]);
  assert.deepEqual(p.splitFields("a\x01\x01c", 0, 8), ["a", "", "c"]);
});

const message = (code, sub, result, ...text) => p.parseServerMessage(bytes(code, sub, result, ...text));

test("server information: welcome lines, banners, room and user lists", () => {
  assert.deepEqual(message(10, 1, 0, "My Chat", 1, "Hi\r\nthere\r\n"), {
    code: 10, sub: 1, result: 0, text: "My Chat\x01Hi\r\nthere\r\n", kind: "welcome", chatName: "My Chat",
    lines: ["Hi", "there"],
  });
  const banners = message(10, 3, 0, "30:img.png=http://x/\r\nother.png=\r\n");
  assert.equal(banners.interval, 30);
  assert.deepEqual(banners.banners, [{ image: "img.png", target: "http://x/" }, { image: "other.png", target: "" }]);
  const rooms = message(10, 4, 0, "Lobby", 1, "Talk", 1, "FF0000", 1, "3", 1, "0", 1, "1", 1, "0", 1, "0", 2);
  assert.deepEqual(rooms.rooms, [
    { name: "Lobby", topic: "Talk", colour: "FF0000", members: 3, limit: 0, system: true, closed: false, hidden: false },
  ]);
  assert.deepEqual(message(10, 4, 0).rooms, []);
  const users = message(10, 5, 0, "ann", 1, "00FF00", 1, "3", 2, "bob", 1, "000000", 1, "4", 2);
  assert.deepEqual(users.users.map((u) => [u.nickname, u.letter]), [["ann", "3"], ["bob", "4"]]);
});

test("room events carry the event sub byte, room, actor, actor colour and text", () => {
  const e = message(14, 1, 0, 13, "Lobby", 1, "ann", 1, "00FF00", 1, "hello\x01world");
  assert.equal(e.kind, "roomEvent");
  assert.deepEqual([e.event, e.eventSub, e.room, e.actor, e.actorColour, e.body], [1, 13, "Lobby", "ann", "00FF00", "hello\x01world"]);
  const rights = message(14, 11, 0, 10, "Lobby", 1, 1, 1, "bob", 1, "0");
  assert.deepEqual([rights.actor, p.eventFields(rights.body)], ["", ["bob", "0"]]);
});

test("personal notices, replies with an away sub code, whois, and refusals", () => {
  const note = message(5, 3, 0, 0, "ann", 1, "00FF00", 1, "10.0.0.1", 1, "see you");
  assert.deepEqual([note.kind, note.sender, note.address, note.note], ["personal", "ann", "10.0.0.1", "see you"]);
  assert.equal(message(5, 0, 0, "no zero byte").kind, "other");
  const away = message(24, 6, 0, "bob", 1, "lunch", 1);
  assert.deepEqual([away.kind, away.nickname, away.awayText], ["away", "bob", "lunch"]);
  const echo = message(24, 0, 0, "bob", 1, "00FF00", 1, "hi");
  assert.deepEqual([echo.kind, echo.nickname, echo.message], ["privateReply", "bob", "hi"]);
  const whois = message(23, 0, 0, "ann", 1, "00FF00", 1, "0", 1, 1, "12", 1, 1, "p1", 1, 1, 1, "1");
  assert.deepEqual([whois.online, whois.idleSeconds, whois.chatOP, whois.registered, whois.profile],
    [true, 12, true, true, ["p1", "", ""]]);
  const guest = message(23, 0, 0, "bob", 1, "000000", 1, "0", 1, 1, "3", 1, 1, 1, 1, 1);
  assert.equal(guest.registered, false);
  assert.equal(message(23, 0, 15, "nobody").nickname, "nobody");
  assert.equal(message(3, 0, 14).kind, "notLoggedIn");
  assert.deepEqual([message(15, 0, 10, "op").reason, message(15, 0, 10, "op").by], [10, "op"]);
  assert.equal(message(6, 0x31, 0, "R", 1, "", 1, "000000", 1, "1", 1, "0", 1, "0", 1, "0", 1, "0").mayChange, true);
  assert.deepEqual(message(7, 16, 0, "a", 1, "b", 1, "c", 1, "1").profile,
    { profile1: "a", profile2: "b", profile3: "c", invisible: true });
  assert.equal(message(9, 0x31, 0).hidden, true);
  assert.equal(p.parseServerMessage(bytes(8, 0)), null);
});

test("names compare case-blind over the code page's letters; nickname and colour rules", () => {
  assert.ok(p.sameName("ÄnnE", "äNNe"));
  assert.ok(p.sameName("ŠŒ", "šœ"));
  assert.ok(!p.sameName("×", "÷"));
  assert.ok(p.isValidNickname("Zoë"));
  for (const bad of ["", "a b", "x".repeat(21), "a\u00a0b", "日本"]) assert.ok(!p.isValidNickname(bad), bad);
  assert.ok(p.isColourText("00ff0A"));
  assert.ok(!p.isColourText("00ff0"));
});
