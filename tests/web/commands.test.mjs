// One set of typed commands for both clients: the terminal client's table
// (tools/koruchat/client_commands.cpp) is the reference, read here as text;
// the page's table (web/commands.js) must hold every one of its commands with
// the same arguments, and may add only the commands the web issue asked for
// before the terminal client has them.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { COMMANDS } from "../../web/commands.js";

const here = new URL(".", import.meta.url);
const source = readFileSync(new URL("../../tools/koruchat/client_commands.cpp", here), "utf8");

// Every {"name", "arguments", "meaning" ...} entry of the table; a meaning may
// be several adjacent string literals.
function terminalCommands() {
  const start = source.indexOf("table{");
  assert.ok(start >= 0, "the terminal client's command table is where this test reads it");
  const body = source.slice(start, source.indexOf("};", start));
  const entries = [];
  const entry = /\{\s*"([a-z]+)",\s*"((?:[^"\\]|\\.)*)",\s*((?:"(?:[^"\\]|\\.)*"\s*)+),/g;
  for (const m of body.matchAll(entry)) {
    const meaning = [...m[3].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((x) => x[1]).join("");
    entries.push({ name: m[1], args: m[2], meaning });
  }
  return entries;
}

// The commands both clients must have.
const ASKED = ["op", "deop", "kick", "ban", "unban", "mute", "unmute", "topic", "invite", "whois", "away", "me", "msg",
  "query", "join", "part", "help"];

test("the terminal client's table is read whole", () => {
  const names = terminalCommands().map((c) => c.name);
  assert.ok(names.length >= 40, `only ${names.length} commands read`);
  for (const name of ["nick", "op", "kick", "quit"]) assert.ok(names.includes(name), name);
});

test("every command of the terminal client is a command of the page, with the same arguments", () => {
  const page = new Map(COMMANDS.map((c) => [c.name, c]));
  for (const c of terminalCommands()) {
    assert.ok(page.has(c.name), `/${c.name} (${c.meaning}) is missing from web/commands.js`);
    assert.equal(page.get(c.name).args, c.args, `/${c.name}: the page's arguments differ from the terminal client's`);
  }
});

test("the page adds no commands of its own beyond those the issue asked for", () => {
  const terminal = new Set(terminalCommands().map((c) => c.name));
  const extra = COMMANDS.map((c) => c.name).filter((n) => !terminal.has(n));
  for (const name of extra) assert.ok(ASKED.includes(name), `/${name} is only in the page: add it to koruchat too`);
});

test("both clients have the commands the issue asked for", () => {
  const page = new Set(COMMANDS.map((c) => c.name));
  for (const name of ASKED) assert.ok(page.has(name), `/${name} is missing from the page`);
  // The terminal client's own gaps are reported, not failed: its engineer adds them.
  const terminal = new Set(terminalCommands().map((c) => c.name));
  const missing = ASKED.filter((n) => !terminal.has(n));
  if (missing.length) console.log(`# koruchat does not have yet: ${missing.map((n) => `/${n}`).join(" ")}`);
});
