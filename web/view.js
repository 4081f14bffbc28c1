// The page: renders the chat model and turns what the user does into the
// model's actions. Builds no protocol bytes.
//
// Rendering is cheap at any history: a new line is appended to the list (no
// rebuild), list and member changes never touch the lines, and the page holds
// only the newest WINDOW lines of a pane (older ones come on request). All
// changes of one moment are drawn together in the next animation frame.
import { SERVER_PANE, canHandOver, canModerate, privateKey, roomKey } from "./chat.js";
import { COMMANDS, runCommand } from "./commands.js";
import { foldName, isColourText, rightsWords, sameName } from "./protocol.js";

const $ = (id) => document.getElementById(id);

export const WINDOW = 400; // lines of a pane in the page at a time
const OLDER_STEP = 400;
const TRIM_SLACK = 100;
const INPUT_HISTORY = 100;

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "class") node.className = v;
    else if (k === "dataset") Object.assign(node.dataset, v);
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null && v !== false) node.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children) if (c !== null && c !== undefined && c !== false) node.append(c);
  return node;
}

function swatch(colour) {
  const dot = el("span", { class: "swatch", "aria-hidden": "true" });
  if (isColourText(colour ?? "")) dot.style.backgroundColor = `#${colour}`;
  return dot;
}

// --- Colours with enough contrast ----------------------------------------------

function luminance(hex) {
  const c = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
    .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
  return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
}

export function contrast(a, b) {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

function mix(hex, toward, share) {
  const out = [0, 2, 4].map((i) => {
    const a = parseInt(hex.slice(i, i + 2), 16);
    const b = parseInt(toward.slice(i, i + 2), 16);
    return Math.round(a + (b - a) * share).toString(16).padStart(2, "0");
  });
  return out.join("").toUpperCase();
}

// The nickname's own colour, moved toward black (light page) or white (dark
// page) just enough for 4.5:1 against the background.
const readableCache = new Map();
export function readableColour(colour, background) {
  if (!isColourText(colour ?? "")) return null;
  const cacheKey = colour + background;
  let found = readableCache.get(cacheKey);
  if (found) return found;
  const toward = luminance(background) > 0.5 ? "000000" : "FFFFFF";
  found = colour.toUpperCase();
  for (let share = 0.1; contrast(found, background) < 4.5 && share <= 1.0001; share += 0.1) found = mix(colour, toward, share);
  readableCache.set(cacheKey, found);
  return found;
}

// --- Text with links -------------------------------------------------------------

const LINK = /\bhttps?:\/\/[^\s<>"]+/gi;

// The text with its http and https addresses as links; nothing else becomes one.
export function linkify(text) {
  const out = [];
  let at = 0;
  for (const match of text.matchAll(LINK)) {
    let url = match[0].replace(/[.,;:!?'»)\]]+$/, "");
    // A closing parenthesis that belongs to the address stays.
    if (match[0].length > url.length && /\(/.test(url) && match[0][url.length] === ")") url += ")";
    let href = null;
    try {
      const parsed = new URL(url);
      if (parsed.protocol === "http:" || parsed.protocol === "https:") href = parsed.href;
    } catch {
      href = null;
    }
    if (!href) continue;
    if (match.index > at) out.push(text.slice(at, match.index));
    out.push(el("a", { href, rel: "noopener noreferrer", target: "_blank" }, url));
    at = match.index + url.length;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

function dayKey(date) {
  return `${date.getFullYear()}-${date.getMonth()}-${date.getDate()}`;
}

function dayText(date) {
  const today = new Date();
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (dayKey(date) === dayKey(today)) return "Today";
  if (dayKey(date) === dayKey(yesterday)) return "Yesterday";
  return DAY.format(date);
}

// Formatters made once: making one per line costs more than the line.
const TIME = new Intl.DateTimeFormat([], { hour: "2-digit", minute: "2-digit" });
const FULL = new Intl.DateTimeFormat([], { dateStyle: "full", timeStyle: "medium" });
const DAY = new Intl.DateTimeFormat([], { weekday: "long", year: "numeric", month: "long", day: "numeric" });

function timeText(date) {
  return TIME.format(date);
}

// At phone width the side panels slide over the conversation; a choice made
// in one folds it away again.
function closePanels() {
  for (const [button, panel] of [["show-rooms", "rooms"], ["show-members", "members"], ["show-me", "me"]]) {
    $(panel).classList.remove("open");
    $(button).setAttribute("aria-expanded", "false");
  }
}

const RIGHTS_MARK = { 1: "@", 2: "★", 3: "◆" };

// The page's own timing, read by the browser test: script time spent on
// server messages and on drawing, and when the last drawing ended.
export const stats = {
  scriptMs: 0, flushes: 0, maxFlushMs: 0, lastFlushEnd: 0, firstMessageAt: 0, messages: 0,
  reset() {
    Object.assign(this, { scriptMs: 0, flushes: 0, maxFlushMs: 0, lastFlushEnd: 0, firstMessageAt: 0, messages: 0 });
  },
};

const PREFERENCES = "koru-preferences";

export class ChatView {
  constructor(model) {
    this.model = model;
    this.completion = null;
    this.dirty = new Set(["all"]);
    this.pendingLines = [];
    this.scheduled = true; // the first drawing comes at once
    this.shownPane = null; // the pane whose lines are in the list
    this.stuck = true; // the list is scrolled to its end
    this.firstSeq = 0; // seq of the first line in the list
    this.lastDay = "";
    this.newMarker = null;
    this.newCount = 0;
    this.inputHistory = [];
    this.historyAt = -1;
    this.dark = matchMedia("(prefers-color-scheme: dark)");
    this.preferences = this.readPreferences();
    this.bind();
    model.subscribe((what, detail) => this.changed(what, detail));
    this.flush();
  }

  readPreferences() {
    try {
      return { notify: false, sound: false, ...JSON.parse(localStorage.getItem(PREFERENCES) ?? "{}") };
    } catch {
      return { notify: false, sound: false };
    }
  }

  savePreferences() {
    try {
      localStorage.setItem(PREFERENCES, JSON.stringify(this.preferences));
    } catch {
      // not kept
    }
  }

  get background() {
    return this.dark.matches ? "15191E" : "F6F7F9";
  }

  // --- Scheduling -------------------------------------------------------------------

  changed(what, detail) {
    const m = this.model;
    switch (what) {
      case "line":
        if (detail.key === m.current && detail.key === this.shownPane) this.pendingLines.push(detail.entry);
        else if (detail.key === m.current) this.dirty.add("lines");
        if (detail.key !== m.current || !m.onScreen) this.dirty.add("panes").add("title");
        break;
      case "alert":
        this.alert(detail.key, detail.entry);
        return;
      case "members":
        this.dirty.add("members").add("head").add("status");
        if (!detail || detail.key === m.current) this.dirty.add("head");
        break;
      case "rooms":
        this.dirty.add("rooms").add("panes").add("head");
        break;
      case "users":
        this.dirty.add("users").add("members");
        break;
      case "panes":
        this.dirty.add("panes").add("head").add("members").add("title");
        if (m.current !== this.shownPane) this.dirty.add("lines");
        break;
      case "account":
        this.renderAccount();
        this.dirty.add("status");
        break;
      case "roomInfo":
        this.renderRoomInfo();
        break;
      case "whois":
        this.renderWhois();
        break;
      default:
        this.dirty.add("all");
    }
    this.schedule();
  }

  schedule() {
    if (this.scheduled) return;
    this.scheduled = true;
    // The frame when the page is on screen; a timer when it is not (a hidden
    // tab gets no frames but still keeps its title and state). After a long
    // drawing (a burst) the next waits a few of its lengths, so that a burst
    // is drawn a few times, not once per frame.
    if (this.lastFlushMs > 8) {
      setTimeout(() => this.flush(), Math.min(250, 4 * this.lastFlushMs));
      return;
    }
    requestAnimationFrame(() => this.flush());
    setTimeout(() => this.flush(), 250);
  }

  flush() {
    if (!this.scheduled) return; // drawn already by the frame or the timer
    const started = performance.now();
    this.scheduled = false;
    const d = this.dirty;
    this.dirty = new Set();
    const all = d.has("all");
    if (all || d.has("status")) this.renderStatus();
    if (all) this.renderWelcome();
    if (all || d.has("panes")) this.renderPaneList();
    if (all || d.has("rooms")) this.renderRoomList();
    if (all || d.has("users")) this.renderUserList();
    if (all || d.has("head") || d.has("panes")) this.renderHead();
    if (all || d.has("lines") || this.model.current !== this.shownPane) this.renderLines();
    else if (this.pendingLines.length) this.appendLines();
    if (all || d.has("members")) this.renderMembers();
    this.renderTitle();
    const ended = performance.now();
    this.lastFlushMs = ended - started;
    stats.flushes += 1;
    stats.scriptMs += ended - started;
    stats.maxFlushMs = Math.max(stats.maxFlushMs, ended - started);
    stats.lastFlushEnd = ended;
  }

  // --- Binding ------------------------------------------------------------------------

  bind() {
    const m = this.model;
    const ui = {
      confirm: (text, action) => (this.confirm(text, action), null),
      whois: (nick) => this.whois(nick),
      select: (key) => this.selectPane(key),
      roomInfo: (room) => this.openSettings(room),
    };
    this.ui = ui;
    $("login-form").addEventListener("submit", (e) => {
      e.preventDefault();
      const error = m.login($("login-name").value.trim(), $("login-password").value);
      $("login-password").value = "";
      $("login-error").textContent = error ?? "";
    });
    $("login-register").addEventListener("click", () => this.openAccount());
    $("join-form").addEventListener("submit", (e) => {
      e.preventDefault();
      const name = $("join-name").value.trim();
      if (!name) return;
      const error = m.join(name);
      if (error) this.showInputError(error);
      else {
        $("join-name").value = "";
        closePanels();
        $("say-text").focus();
      }
    });
    $("say-form").addEventListener("submit", (e) => {
      e.preventDefault();
      this.submitLine();
    });
    $("say-text").addEventListener("keydown", (e) => this.onInputKey(e));
    $("say-text").addEventListener("input", () => ($("say-error").textContent = ""));
    $("say-text").addEventListener("paste", (e) => this.onPaste(e));
    $("leave-button").addEventListener("click", () => {
      const pane = m.pane(m.current);
      if (pane?.kind === "room" && !pane.left) m.leave(pane.name);
      else m.closePane(m.current);
      $("say-text").focus();
    });
    $("invite-button").addEventListener("click", () => {
      const pane = m.pane(m.current);
      this.ask("Invite into " + pane.name, "Nickname", "", (nick) => m.invite(pane.name, nick));
    });
    $("room-settings").addEventListener("click", () => this.openSettings(m.pane(m.current).name));
    $("settings-form").addEventListener("submit", (e) => {
      e.preventDefault();
      this.saveSettings();
    });
    $("settings-cancel").addEventListener("click", () => $("settings-dialog").close());
    $("away-button").addEventListener("click", () => {
      if (m.away) this.reportTop(m.setBack());
      else this.ask("Away", "Away text (may be empty)", "", (text) => m.setAway(text));
    });
    $("hide-button").addEventListener("click", () => this.reportTop(m.setHidden(m.listed)));
    $("colour-button").addEventListener("click", () =>
      this.ask("Your colour", "Six hexadecimal digits, RRGGBB", m.colour, (c) => m.setColour(c)));
    $("account-button").addEventListener("click", () => this.openAccount());
    $("prefs-button").addEventListener("click", () => this.openPreferences());
    $("logout-button").addEventListener("click", () =>
      this.confirm("Log out? The history kept in this browser is forgotten.", () => m.logout()));
    $("reg-submit").addEventListener("click", () =>
      this.accountAction(() => m.register($("reg-name").value.trim(), $("reg-password").value, ["", "", ""], false)));
    $("acc-read").addEventListener("click", () => this.accountAction(() => m.readProfile($("acc-password").value)));
    $("acc-save").addEventListener("click", () =>
      this.accountAction(() => m.changeProfile($("acc-password").value, $("acc-new-password").value,
        [$("acc-profile1").value, $("acc-profile2").value, $("acc-profile3").value], $("acc-invisible").checked)));
    $("acc-delete").addEventListener("click", () =>
      this.confirm("Delete your registration? You go on as a guest.", () => this.accountAction(() => m.deleteAccount($("acc-password").value))));
    $("ask-form").addEventListener("submit", (e) => {
      e.preventDefault();
      const error = this.askDone?.($("ask-text").value);
      if (error) $("ask-error").textContent = error;
      else $("ask-dialog").close();
    });
    $("ask-cancel").addEventListener("click", () => $("ask-dialog").close());
    $("confirm-form").addEventListener("submit", (e) => {
      e.preventDefault();
      const action = this.confirmDone;
      this.confirmDone = null;
      $("confirm-dialog").close();
      const error = action?.();
      if (error) this.showInputError(error);
    });
    $("confirm-cancel").addEventListener("click", () => $("confirm-dialog").close());
    $("prefs-notify").addEventListener("change", async (e) => {
      this.preferences.notify = e.target.checked;
      if (e.target.checked && "Notification" in window && Notification.permission === "default") {
        const answer = await Notification.requestPermission();
        if (answer !== "granted") {
          this.preferences.notify = false;
          e.target.checked = false;
          $("prefs-note").textContent = "The browser does not allow notifications for this page.";
        }
      }
      this.savePreferences();
    });
    $("prefs-sound").addEventListener("change", (e) => {
      this.preferences.sound = e.target.checked;
      this.savePreferences();
    });
    for (const [button, panel] of [["show-rooms", "rooms"], ["show-members", "members"], ["show-me", "me"]]) {
      $(button).addEventListener("click", () => {
        const open = !$(panel).classList.contains("open");
        closePanels();
        $(panel).classList.toggle("open", open);
        $(button).setAttribute("aria-expanded", String(open));
      });
    }
    // Whatever opened a dialog may be gone when it closes: the keys go to the
    // input line again, not to the page's body.
    for (const dialog of document.querySelectorAll("dialog")) {
      dialog.addEventListener("close", () => {
        if (document.querySelector("dialog[open]")) return;
        this.focusInput();
      });
    }
    const list = $("lines");
    list.addEventListener("scroll", () => {
      // A scroll event of the page's own move to the end may come after more
      // lines have grown the list: only a move up unsticks the list.
      const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 30;
      const stuck = atEnd || (this.stuck && list.scrollTop >= this.autoTop - 4);
      if (stuck !== this.stuck) {
        this.stuck = stuck;
        if (stuck && this.behind) this.renderLines();
        else if (stuck) this.clearNew();
      }
    }, { passive: true });
    $("jump-latest").addEventListener("click", () => {
      this.stuck = true;
      this.clearNew();
      this.renderLines();
      $("say-text").focus();
    });
    document.addEventListener("visibilitychange", () => {
      m.onScreen = document.visibilityState === "visible";
      if (m.onScreen) m.select(m.current);
      this.dirty.add("title");
      this.schedule();
    });
    this.dark.addEventListener("change", () => {
      this.dirty.add("all");
      this.schedule();
    });
    document.addEventListener("keydown", (e) => {
      if (e.key === "Escape") closePanels();
      // Alt+Up/Down moves between the open panes.
      if (e.altKey && (e.key === "ArrowUp" || e.key === "ArrowDown")) {
        const keys = [...m.panes.keys()];
        const at = keys.indexOf(m.current) + (e.key === "ArrowUp" ? -1 : 1);
        if (at >= 0 && at < keys.length) this.selectPane(keys[at]);
        e.preventDefault();
        return;
      }
      // A key typed while nothing has the focus goes to the input line.
      const target = document.activeElement;
      if ((!target || target === document.body) && e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey &&
          !document.querySelector("dialog[open]")) {
        this.focusInput();
        const input = document.activeElement;
        if (input instanceof HTMLInputElement) {
          e.preventDefault();
          input.setRangeText(e.key, input.selectionStart, input.selectionEnd, "end");
          input.dispatchEvent(new Event("input"));
        }
      }
    });
  }

  focusInput() {
    if (document.querySelector("dialog[open]")) return;
    const target = this.model.loggedIn ? $("say-text") : $("login-name");
    const active = document.activeElement;
    if (active === target) {
      // Focus given back by a closing dialog may not take typing until the
      // field is focused anew.
      target.blur();
      target.focus();
    } else if (active === document.body || !active || !active.isConnected) target.focus();
  }

  selectPane(key) {
    this.model.select(key);
    closePanels();
    $("say-text").focus();
  }

  reportTop(error) {
    if (error) this.showInputError(error);
  }

  showInputError(error) {
    $("say-error").textContent = error;
  }

  accountAction(action) {
    const error = action();
    $("account-note").textContent = error ?? "Sent…";
    $("account-note").className = error ? "error" : "note";
    return error;
  }

  ask(title, label, value, done, hint = "") {
    $("ask-title").textContent = title;
    $("ask-label").textContent = label;
    $("ask-hint").textContent = hint;
    $("ask-text").value = value;
    $("ask-error").textContent = "";
    this.askDone = done;
    $("ask-dialog").showModal();
    $("ask-text").focus();
  }

  confirm(text, action) {
    $("confirm-text").textContent = text;
    this.confirmDone = action;
    $("confirm-dialog").showModal();
    $("confirm-ok").focus();
  }

  // --- Input line ---------------------------------------------------------------

  submitLine() {
    const input = $("say-text");
    const line = input.value;
    if (!line.trim()) return;
    const error = this.sendLine(line);
    if (error) {
      this.showInputError(error);
      return;
    }
    this.remember(line);
    input.value = "";
    $("say-error").textContent = "";
  }

  sendLine(line) {
    if (line.startsWith("/") && !line.startsWith("//")) return runCommand(this.model, this.ui, line);
    return this.model.say(this.model.current, line.startsWith("//") ? line.slice(1) : line, { operator: $("say-operator").checked });
  }

  remember(line) {
    if (this.inputHistory[this.inputHistory.length - 1] !== line) this.inputHistory.push(line);
    if (this.inputHistory.length > INPUT_HISTORY) this.inputHistory.shift();
    this.historyAt = -1;
  }

  // Several lines pasted at once are sent as several lines, after one question.
  onPaste(e) {
    const text = e.clipboardData?.getData("text") ?? "";
    if (!/[\r\n]/.test(text)) return;
    e.preventDefault();
    const input = e.target;
    const before = input.value.slice(0, input.selectionStart);
    const after = input.value.slice(input.selectionEnd);
    const lines = (before + text + after).split(/\r\n|\r|\n/).filter((l) => l.trim() !== "");
    if (lines.length <= 1) {
      input.value = lines[0] ?? "";
      return;
    }
    this.confirm(`Send these ${lines.length} lines as ${lines.length} messages?`, () => {
      for (const line of lines) {
        const error = this.sendLine(line);
        if (error) return error;
      }
      input.value = "";
      return null;
    });
  }

  onInputKey(e) {
    const input = e.target;
    if ((e.key === "ArrowUp" || e.key === "ArrowDown") && !e.altKey && !e.shiftKey) {
      const h = this.inputHistory;
      if (!h.length) return;
      e.preventDefault();
      if (e.key === "ArrowUp") {
        if (this.historyAt === -1) {
          this.draft = input.value;
          this.historyAt = h.length - 1;
        } else this.historyAt = Math.max(0, this.historyAt - 1);
        input.value = h[this.historyAt];
      } else {
        if (this.historyAt === -1) return;
        this.historyAt += 1;
        if (this.historyAt >= h.length) {
          this.historyAt = -1;
          input.value = this.draft ?? "";
        } else input.value = h[this.historyAt];
      }
      input.selectionStart = input.selectionEnd = input.value.length;
      return;
    }
    if (e.key !== "Tab" || e.shiftKey) {
      this.completion = null;
      return;
    }
    const upto = input.value.slice(0, input.selectionStart);
    const start = upto.lastIndexOf(" ") + 1;
    if (!this.completion) {
      const found = this.candidates(upto, start);
      if (!found.length) return;
      this.completion = { start, found, index: -1 };
    }
    e.preventDefault();
    const c = this.completion;
    c.index = (c.index + 1) % c.found.length;
    const text = c.found[c.index];
    const tail = input.value.slice(input.selectionStart);
    input.value = input.value.slice(0, c.start) + text + tail;
    input.selectionStart = input.selectionEnd = c.start + text.length;
  }

  // Tab completes a command at the start, a room after a room command, and
  // otherwise a nickname of the pane.
  candidates(upto, start) {
    const m = this.model;
    const word = upto.slice(start);
    const prefix = foldName(word);
    if (start === 0 && word.startsWith("/"))
      return COMMANDS.map((c) => `/${c.name} `).filter((c) => c.startsWith(word.toLowerCase())).sort();
    const command = upto.split(" ")[0].toLowerCase();
    if (["/join", "/j", "/room", "/leave", "/part", "/info", "/members"].includes(command) && start === command.length + 1) {
      const rooms = new Set([...m.roomList.values()].map((r) => r.name));
      for (const p of m.panes.values()) if (p.kind === "room") rooms.add(p.name);
      return [...rooms].filter((r) => foldName(r).startsWith(prefix)).sort().map((r) => `${r} `);
    }
    if (!prefix) return [];
    const pane = m.pane(m.current);
    const names = pane?.kind === "room" ? [...pane.members.values()].map((x) => x.nickname) :
      pane?.kind === "private" ? [pane.name] : [...m.userList.values()].map((u) => u.nickname);
    const suffix = start === 0 ? ": " : " ";
    return names.filter((n) => foldName(n).startsWith(prefix)).sort().map((n) => n + suffix);
  }

  // --- Alerts -------------------------------------------------------------------

  alert(key, entry) {
    const m = this.model;
    const away = document.visibilityState !== "visible" || !document.hasFocus() || key !== m.current;
    if (!away) return;
    const pane = m.pane(key);
    const where = pane?.kind === "room" ? ` in ${pane.name}` : "";
    if (this.preferences.notify && "Notification" in window && Notification.permission === "granted") {
      try {
        const n = new Notification(entry.kind === "private" ? `${entry.from} (private)` : `${entry.from ?? "KORU"}${where}`,
          { body: entry.text, tag: key });
        n.onclick = () => {
          window.focus();
          this.selectPane(key);
        };
      } catch {
        // not offered here
      }
    }
    if (this.preferences.sound) this.beep();
  }

  beep() {
    try {
      this.audio ??= new AudioContext();
      const osc = this.audio.createOscillator();
      const gain = this.audio.createGain();
      osc.frequency.value = 880;
      gain.gain.setValueAtTime(0.08, this.audio.currentTime);
      gain.gain.exponentialRampToValueAtTime(0.001, this.audio.currentTime + 0.25);
      osc.connect(gain).connect(this.audio.destination);
      osc.start();
      osc.stop(this.audio.currentTime + 0.25);
    } catch {
      // no sound here
    }
  }

  // --- Rendering of the frame ------------------------------------------------------

  renderStatus() {
    const m = this.model;
    const status = $("status");
    status.textContent = m.connected ? (m.loggedIn ? "Connected" : "Connected – not logged in") :
      m.putOut ? "Not connected" : m.retrySeconds ? `Not connected – trying again in ${m.retrySeconds} s…` : "Not connected – trying again…";
    status.classList.toggle("lost", !m.connected);
    $("chat-name").textContent = m.chatName || "KORU Chat";
    $("login").hidden = m.loggedIn;
    $("chat").hidden = !m.loggedIn;
    $("me").hidden = !m.loggedIn;
    $("show-me").hidden = !m.loggedIn;
    $("login-error").textContent = m.loginError;
    $("login-reason").textContent = m.putOut;
    $("my-name").replaceChildren(swatch(m.colour), m.nickname + (m.registered ? " (registered)" : ""));
    $("away-button").textContent = m.away ? "Back" : "Away";
    $("away-button").setAttribute("aria-pressed", String(m.away));
    $("hide-button").textContent = m.listed ? "Hide" : "Show me";
    if (m.loggedIn && $("login").contains(document.activeElement)) $("say-text").focus();
  }

  renderTitle() {
    const m = this.model;
    let unread = 0;
    for (const p of m.panes.values()) unread += p.unread;
    const base = m.chatName ? `${m.chatName} – KORU Chat` : "KORU Chat";
    const title = unread ? `(${unread}) ${base}` : base;
    if (document.title !== title) document.title = title;
  }

  renderWelcome() {
    const m = this.model;
    $("welcome").replaceChildren(
      ...(m.chatName ? [el("h2", {}, `Welcome to ${m.chatName}`)] : []),
      ...m.welcome.map((line) => el("p", {}, line)),
    );
    // Banners name pictures on other sites: the page loads nothing from
    // elsewhere, so they are shown as links; only http and https targets.
    const banners = m.banners.filter((b) => /^https?:\/\//i.test(b.target));
    $("banners").replaceChildren(...banners.map((b) =>
      el("a", { href: b.target, rel: "noopener noreferrer", target: "_blank", class: "banner" }, b.target)));
  }

  // Rebuilds a list; the focus stays on the entry of the same key.
  keepFocus(list, items) {
    const focused = list.contains(document.activeElement) ? document.activeElement.dataset.key : null;
    list.replaceChildren(...items);
    if (focused) list.querySelector(`[data-key="${CSS.escape(focused)}"]`)?.focus();
  }

  renderPaneList() {
    const m = this.model;
    const items = [...m.panes].map(([key, pane]) => {
      const label = pane.kind === "server" ? "Server" : pane.kind === "private" ? `✉ ${pane.name}` : pane.name;
      const button = el("button", {
        type: "button", class: "pane-button", "aria-current": key === m.current ? "true" : undefined,
        dataset: { key }, onclick: () => this.selectPane(key),
      }, pane.kind === "room" ? swatch(pane.colour) : null, el("span", { class: "pane-name" }, label));
      if (pane.unread) {
        button.append(el("span", { class: pane.mentioned ? "unread mention" : "unread", "aria-label": `${pane.unread} unread` }, String(pane.unread)));
      }
      return el("li", {}, button);
    });
    this.keepFocus($("pane-list"), items);
  }

  renderRoomList() {
    const m = this.model;
    const rooms = [...m.roomList.values()];
    this.keepFocus($("room-list"), rooms.map((r) => el("li", {},
      el("button", {
        type: "button", class: "room-entry", title: r.topic || undefined, dataset: { key: roomKey(r.name) },
        onclick: () => {
          const key = roomKey(r.name);
          if (m.pane(key) && !m.pane(key).left) this.selectPane(key);
          else {
            this.reportTop(m.join(r.name));
            closePanels();
            $("say-text").focus();
          }
        },
      }, swatch(r.colour), el("span", { class: "room-name" }, r.name),
      el("span", { class: "count", "aria-label": `${r.members} ${r.members === 1 ? "member" : "members"}` },
        r.limit ? `${r.members}/${r.limit}` : String(r.members)),
      r.closed ? el("span", { class: "flag" }, "closed") : null,
      r.topic ? el("span", { class: "room-topic" }, r.topic) : null))));
  }

  renderUserList() {
    const m = this.model;
    this.keepFocus($("user-list"), [...m.userList.values()].map((u) => el("li", {},
      el("button", {
        type: "button", class: "user-entry", disabled: sameName(u.nickname, m.nickname) || !m.loggedIn,
        dataset: { key: privateKey(u.nickname) },
        onclick: () => {
          m.openPrivate(u.nickname);
          this.selectPane(privateKey(u.nickname));
        },
        title: `Private conversation with ${u.nickname}`,
      }, swatch(u.colour), this.nick(u.nickname, u.colour), u.letter === "4" ? el("span", { class: "flag" }, "away") :
        u.letter === "3" ? el("span", { class: "flag" }, "server operator") : null))));
  }

  renderHead() {
    const m = this.model;
    const pane = m.pane(m.current);
    $("pane-title").replaceChildren(pane.kind === "room" ? swatch(pane.colour) : "",
      pane.kind === "server" ? (m.chatName || "Server") : pane.kind === "private" ? `Private: ${pane.name}` : pane.name);
    $("pane-topic").replaceChildren(...(pane.kind === "room" ? (pane.left ? ["You are not in this room now."] : linkify(pane.topic ?? "")) : []));
    $("room-settings").hidden = pane.kind !== "room" || pane.left;
    $("invite-button").hidden = pane.kind !== "room" || pane.left;
    $("leave-button").hidden = pane.kind === "server";
    $("leave-button").textContent = pane.kind === "room" && !pane.left ? "Leave" : "Close";
    $("say-operator").parentElement.hidden = !(pane.kind === "room" && canModerate(m.myRights(m.current)));
    $("layout").classList.toggle("no-members", pane.kind === "server");
  }

  // A nickname in its own colour, readable on the page's background.
  nick(name, colour) {
    const span = el("span", { class: "nick" }, name);
    const shown = readableColour(colour, this.background);
    if (shown) span.style.color = `#${shown}`;
    return span;
  }

  // --- The lines --------------------------------------------------------------------

  // The newest WINDOW lines of the current pane, from scratch: on a change of
  // pane, of theme, or when a burst brings more lines than the window holds.
  renderLines(extra = 0) {
    const m = this.model;
    const pane = m.pane(m.current);
    const list = $("lines");
    const changedPane = this.shownPane !== m.current;
    if (changedPane) this.stuck = true;
    this.shownPane = m.current;
    this.pendingLines = [];
    this.clearNew();
    const from = Math.max(0, pane.lines.length - WINDOW - extra);
    const shown = pane.lines.slice(from);
    const fragment = document.createDocumentFragment();
    this.lastDay = "";
    const more = from > 0 || pane.dropped > 0;
    if (more) fragment.append(this.olderItem(pane, from));
    for (const line of shown) this.appendLine(fragment, line);
    this.firstSeq = shown[0]?.seq ?? pane.seq + 1;
    list.replaceChildren(fragment);
    if (this.stuck) this.toEnd(list);
  }

  toEnd(list) {
    list.scrollTop = list.scrollHeight;
    this.autoTop = list.scrollTop;
  }

  olderItem(pane, from) {
    if (from > 0)
      return el("li", { class: "older" }, el("button", { type: "button", onclick: () => this.showOlder() }, `Show older lines (${from} more)`));
    return el("li", { class: "older" }, `Older lines dropped (${pane.dropped}).`);
  }

  showOlder() {
    const list = $("lines");
    const height = list.scrollHeight;
    const top = list.scrollTop;
    const pane = this.model.pane(this.model.current);
    const have = pane.lines.length - pane.lines.findIndex((l) => l.seq === this.firstSeq);
    this.stuck = false;
    this.renderLines(have - WINDOW + OLDER_STEP);
    list.scrollTop = list.scrollHeight - height + top;
  }

  // New lines of the current pane: appended, never a rebuild.
  appendLines() {
    const list = $("lines");
    const lines = this.pendingLines;
    this.pendingLines = [];
    if (lines.length >= WINDOW && this.stuck) return this.renderLines();
    if (!this.stuck && this.behind) {
      // Scrolled up far behind a long burst: counted, drawn on the jump.
      this.newCount += lines.filter((l) => !l.own).length;
      return this.renderJump();
    }
    const fragment = document.createDocumentFragment();
    if (!this.stuck) {
      this.behind = list.childElementCount + lines.length > 3 * WINDOW;
      const unseen = lines.filter((l) => !l.own).length;
      if (unseen && !this.newMarker) {
        this.newMarker = el("li", { class: "new-marker", role: "separator" }, "New messages");
        fragment.append(this.newMarker);
      }
      this.newCount += unseen;
    }
    for (const line of lines) this.appendLine(fragment, line);
    list.append(fragment);
    if (this.stuck) {
      // The page keeps its window: the oldest lines leave as new ones come.
      // Trimmed a hundred at a time: one removal lays out the list once.
      let extra = list.querySelectorAll(":scope > .line").length - WINDOW;
      if (extra > TRIM_SLACK) {
        while (extra > 0 && list.firstElementChild) {
          const first = list.firstElementChild;
          if (first.classList.contains("line")) extra -= 1;
          first.remove();
        }
        const pane = this.model.pane(this.model.current);
        const firstLine = list.querySelector(":scope > .line");
        this.firstSeq = Number(firstLine?.dataset.seq ?? pane.seq);
        while (list.firstElementChild && !list.firstElementChild.classList.contains("line")) list.firstElementChild.remove();
        const from = pane.lines.findIndex((l) => l.seq === this.firstSeq);
        list.prepend(this.olderItem(pane, Math.max(0, from)));
      }
      this.toEnd(list);
    }
    this.renderJump();
  }

  appendLine(parent, line) {
    const day = dayKey(line.time);
    if (day !== this.lastDay) {
      if (this.lastDay || line.restored || dayKey(new Date()) !== day)
        parent.append(el("li", { class: "day", role: "separator" }, dayText(line.time)));
      this.lastDay = day;
    }
    parent.append(this.lineElement(line));
  }

  clearNew() {
    this.behind = false;
    this.newMarker?.remove();
    this.newMarker = null;
    this.newCount = 0;
    this.renderJump();
  }

  renderJump() {
    const jump = $("jump-latest");
    jump.hidden = this.stuck;
    jump.textContent = this.newCount ? `${this.newCount} new – jump to latest ↓` : "Jump to latest ↓";
  }

  lineElement(line) {
    const classes = ["line", line.kind];
    if (line.mention) classes.push("mention");
    if (line.own) classes.push("own");
    if (line.restored) classes.push("restored");
    const item = el("li", { class: classes.join(" "), dataset: { seq: String(line.seq) } },
      el("time", { datetime: line.time.toISOString(), title: FULL.format(line.time) }, timeText(line.time)));
    if (line.kind === "action") {
      item.append(el("span", { class: "text" }, "* ", this.nick(line.from, line.colour), " ", ...linkify(line.text)));
      return item;
    }
    if (line.from && line.kind !== "invitation") {
      item.append(el("span", { class: "from" }, swatch(line.colour), this.nick(line.from, line.colour)), " ");
      if (line.kind === "operator") item.append(el("span", { class: "flag" }, "operator"), " ");
    }
    const linked = line.kind === "text" || line.kind === "operator" || line.kind === "private" || line.kind === "motd";
    item.append(el("span", { class: "text" }, ...(linked ? linkify(line.text) : [line.text])));
    if (line.kind === "invitation" && !line.restored) {
      item.append(" ", el("button", { type: "button", class: "accept", onclick: () => this.reportTop(this.model.join(line.room)) }, `Enter ${line.room}`));
    }
    return item;
  }

  // --- Members ----------------------------------------------------------------------

  renderMembers() {
    const m = this.model;
    const pane = m.pane(m.current);
    const room = pane.kind === "room" ? pane : null;
    if (pane.kind === "private") {
      $("members-title").textContent = "Conversation";
      this.keepFocus($("member-list"), [m.nickname, pane.name].map((nick) => el("li", {},
        el("button", { type: "button", class: "member", dataset: { key: foldName(nick) }, onclick: () => this.whois(nick) },
          el("span", { class: "rights" }), swatch(sameName(nick, m.nickname) ? m.colour : pane.colour),
          el("span", { class: "member-name" }, nick)))));
      $("ban-part").hidden = true;
      return;
    }
    const size = room?.members.size ?? 0;
    $("members-title").textContent = room ? `Members (${size})` : "Members";
    if (!room) {
      $("member-list").replaceChildren();
      $("ban-part").hidden = true;
      return;
    }
    const order = (x) => (x.rights === "3" ? 0 : x.rights === "2" ? 1 : x.rights === "1" ? 2 : 3);
    const members = [...room.members.values()].sort((a, b) => order(a) - order(b) || foldName(a.nickname).localeCompare(foldName(b.nickname)));
    this.keepFocus($("member-list"), members.map((x) => {
      const muted = room.muted.has(foldName(x.nickname));
      const words = [rightsWords(x.rights), x.away ? "away" : "", muted ? "muted" : ""].filter(Boolean).join(", ");
      const button = el("button", {
        type: "button", class: "member" + (x.away ? " away" : ""), "aria-haspopup": "dialog",
        "aria-label": `${x.nickname}, ${words}`, dataset: { key: foldName(x.nickname) },
        onclick: () => this.openMemberMenu(room.name, x.nickname),
        oncontextmenu: (e) => {
          e.preventDefault();
          this.openMemberMenu(room.name, x.nickname);
        },
      }, el("span", { class: "rights", title: rightsWords(x.rights) }, RIGHTS_MARK[x.rights] ?? ""), swatch(x.colour),
      el("span", { class: "member-name" }, x.nickname),
      x.away ? el("span", { class: "flag" }, "away") : null, muted ? el("span", { class: "flag muted" }, "muted") : null);
      return el("li", {}, button);
    }));
    // The room's bans this page has seen: liftable after the user has gone.
    const bans = m.bansOf(room.name);
    const mayLift = canModerate(m.myRights(m.current));
    $("ban-part").hidden = bans.length === 0;
    $("ban-list").replaceChildren(...bans.map((nick) => el("li", { class: "ban" }, el("span", { class: "member-name" }, nick),
      mayLift ? el("button", { type: "button", class: "lift", onclick: () => this.reportTop(m.moderate("unban", room.name, nick)) }, "Lift ban") : null)));
  }

  // --- Dialogs -----------------------------------------------------------------------

  openMemberMenu(room, nickname) {
    const m = this.model;
    const key = roomKey(room);
    const pane = m.pane(key);
    const target = pane.members.get(foldName(nickname));
    const mine = m.myRights(key);
    const self = sameName(nickname, m.nickname);
    const muted = pane.muted.has(foldName(nickname));
    $("member-menu-title").textContent = `${nickname} – ${rightsWords(target?.rights ?? "0")}`;
    $("member-error").textContent = "";
    const act = (label, action) => el("button", {
      type: "button",
      onclick: () => {
        const error = action();
        if (error) $("member-error").textContent = error;
        else if ($("member-menu").open) $("member-menu").close();
      },
    }, label);
    // Asked after the menu has closed: one dialog at a time.
    const confirmed = (text, action) => () => {
      $("member-menu").close();
      this.later(() => this.confirm(text, action));
      return null;
    };
    const actions = [act("Who is", () => this.whois(nickname))];
    if (!self) {
      actions.push(act("Private message", () => (this.selectPane((m.openPrivate(nickname), privateKey(nickname))), null)));
      actions.push(act("Address note…", () => (this.later(() => this.ask(`Note to ${nickname}`, "Note text", "", (t) => m.addressNote(nickname, t),
        `The note shows ${nickname} your address (IP). Send it only to someone who may know it.`)), null)));
    }
    if (canModerate(mine)) {
      if (target?.rights === "1") actions.push(act("Take operator rights", () => m.moderate("deop", room, nickname)));
      else if (target?.rights === "0") actions.push(act("Make operator", () => m.moderate("op", room, nickname)));
      if (canHandOver(mine) && !self) actions.push(act("Hand ownership over…", confirmed(
        `Hand the ownership of ${room} over to ${nickname}? You stay an operator.`, () => m.moderate("owner", room, nickname))));
      if (!self) {
        actions.push(act(muted ? "Unmute" : "Mute", () => m.moderate(muted ? "unmute" : "mute", room, nickname)));
        actions.push(act("Kick out of the room…", confirmed(`Put ${nickname} out of ${room}?`, () => m.moderate("kick", room, nickname))));
        actions.push(act("Ban address from the room…", confirmed(`Ban the address of ${nickname} from ${room} and put ${nickname} out?`,
          () => m.ban(room, nickname))));
      }
    }
    if (mine === "3" && !self) actions.push(act("Disconnect from the server…", () => (this.later(() =>
      this.ask(`Disconnect ${nickname}`, "Ban the address for minutes (empty: no ban)", "", (min) =>
        (min && !/^\d+$/.test(min) ? "Minutes are a whole number." : m.kickUser(nickname, min)))), null)));
    $("member-actions").replaceChildren(...actions);
    $("member-menu").showModal();
    actions[0].focus();
  }

  later(f) {
    setTimeout(f, 0);
  }

  whois(nickname) {
    this.whoisPending = true;
    return this.model.askWhois(nickname);
  }

  renderWhois() {
    const w = this.model.whois;
    if (!this.whoisPending || !w || w.result !== 0) return;
    this.whoisPending = false;
    const facts = [["Nickname", w.nickname], ["Colour", w.colour], ["Account", w.registered ? (w.chatOP ? "registered, server operator" : "registered") : "guest"],
      ["Online", w.online ? `yes, idle ${w.idleSeconds} s` : "no"]];
    if (w.away) facts.push(["Away", w.awayText || "yes"]);
    if (w.address) facts.push(["Address", w.address]);
    if (w.profile.some(Boolean)) facts.push(["Profile", w.profile.filter(Boolean).join(" | ")]);
    $("whois-title").textContent = `Who is ${w.nickname}`;
    $("whois-facts").replaceChildren(...facts.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, v)]));
    if ($("member-menu").open) $("member-menu").close();
    $("whois-dialog").showModal();
  }

  openSettings(room) {
    const m = this.model;
    this.settingsRoom = room;
    this.settingsWanted = true;
    $("settings-title").textContent = `Settings of ${room}`;
    $("settings-error").textContent = "";
    $("settings-note").textContent = "Reading the settings…";
    const error = m.askRoomInfo(room);
    if (error) $("settings-error").textContent = error;
    $("settings-dialog").showModal();
    return null;
  }

  renderRoomInfo() {
    const info = this.model.roomInfo;
    if (!info || !$("settings-dialog").open) return;
    if (info.refused) {
      $("settings-error").textContent = `Not permitted to change the settings of ${info.room}.`;
      return;
    }
    if (!this.settingsWanted) {
      $("settings-note").textContent = "Saved.";
      return;
    }
    this.settingsWanted = false;
    this.settingsBefore = info;
    $("set-topic").value = info.topic;
    $("set-colour").value = info.colour;
    $("set-limit").value = String(info.limit);
    $("set-closed").checked = info.closed;
    $("set-hidden").checked = info.hidden;
    const editable = info.mayChange;
    for (const id of ["set-topic", "set-colour", "set-limit", "set-closed", "set-hidden", "settings-save"]) $(id).disabled = !editable;
    $("settings-note").textContent = `${info.members} ${info.members === 1 ? "member" : "members"}${info.system ? ", system room" : ""}.` +
      (editable ? "" : " Only the room's operators may change its settings.");
  }

  saveSettings() {
    const before = this.settingsBefore;
    if (!before) return;
    const changes = {};
    if ($("set-topic").value !== before.topic) changes.topic = $("set-topic").value;
    if ($("set-colour").value !== before.colour) changes.colour = $("set-colour").value;
    if ($("set-limit").value !== String(before.limit)) changes.limit = $("set-limit").value;
    if ($("set-closed").checked !== before.closed) changes.closed = $("set-closed").checked;
    if ($("set-hidden").checked !== before.hidden) changes.hidden = $("set-hidden").checked;
    const error = this.model.changeRoom(this.settingsRoom, changes);
    if (error) $("settings-error").textContent = error;
    else $("settings-dialog").close();
  }

  openPreferences() {
    $("prefs-notify").checked = this.preferences.notify;
    $("prefs-sound").checked = this.preferences.sound;
    $("prefs-note").textContent = "Notifications and the sound are for mentions of your nickname and private messages.";
    $("prefs-dialog").showModal();
  }

  openAccount() {
    const m = this.model;
    $("register-part").hidden = m.registered;
    $("profile-part").hidden = !m.registered;
    $("reg-name").value = m.nickname || $("login-name").value;
    $("account-note").textContent = m.loggedIn ? "" : "A nickname can be registered before logging in.";
    $("account-note").className = "note";
    $("account-dialog").showModal();
  }

  renderAccount() {
    const note = this.model.accountNote;
    if (!note || !$("account-dialog").open) return;
    $("account-note").textContent = note.text;
    $("account-note").className = note.ok ? "note" : "error";
    if (note.profile) {
      $("acc-profile1").value = note.profile.profile1;
      $("acc-profile2").value = note.profile.profile2;
      $("acc-profile3").value = note.profile.profile3;
      $("acc-invisible").checked = note.profile.invisible;
    }
    $("register-part").hidden = this.model.registered;
    $("profile-part").hidden = !this.model.registered;
  }
}

export { privateKey, SERVER_PANE };
