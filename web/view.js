// The page: renders the chat model and turns what the user does into the
// model's actions. Builds no protocol bytes.
import { SERVER_PANE, canHandOver, canModerate, privateKey, roomKey } from "./chat.js";
import { foldName, isColourText, rightsWords, sameName } from "./protocol.js";

const $ = (id) => document.getElementById(id);

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "class") node.className = v;
    else if (k === "dataset") Object.assign(node.dataset, v);
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null && v !== false) node.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children) if (c !== null && c !== undefined) node.append(c);
  return node;
}

function swatch(colour) {
  const dot = el("span", { class: "swatch", "aria-hidden": "true" });
  if (isColourText(colour ?? "")) dot.style.backgroundColor = `#${colour}`;
  return dot;
}

// At phone width the side panels slide over the conversation; a choice made
// in one folds it away again.
function closePanels() {
  for (const [button, panel] of [["show-rooms", "rooms"], ["show-members", "members"]]) {
    $(panel).classList.remove("open");
    $(button).setAttribute("aria-expanded", "false");
  }
}

const RIGHTS_MARK = { 1: "@", 2: "★", 3: "◆" };

function timeText(date) {
  return date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}

const COMMANDS = [
  ["/join <room>", "enter or create a room"], ["/leave", "leave the current room"],
  ["/msg <nickname> <text>", "private message"], ["/note <nickname> <text>", "note that shows your address"],
  ["/me <text>", "action text"], ["/op <text>", "operator text in the current room"],
  ["/away [text]", "set yourself away"], ["/back", "come back"], ["/hide", "leave the user list"],
  ["/show", "appear in the user list"], ["/colour <RRGGBB>", "your colour"], ["/whois <nickname>", "about a user"],
  ["/invite <nickname>", "invite into the current room"], ["/topic [text]", "topic of the current room"],
  ["/nick <nickname> [password]", "change nickname"], ["/kickuser <nickname> [minutes]", "server operators: disconnect a user"],
];

export class ChatView {
  constructor(model) {
    this.model = model;
    this.memberTarget = null;
    this.completion = null;
    this.bind();
    model.subscribe((what) => this.render(what));
    this.render("all");
  }

  bind() {
    const m = this.model;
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
      else $("join-name").value = "";
    });
    $("say-form").addEventListener("submit", (e) => {
      e.preventDefault();
      this.submitLine();
    });
    $("say-text").addEventListener("keydown", (e) => this.onInputKey(e));
    $("say-text").addEventListener("input", () => ($("say-error").textContent = ""));
    $("leave-button").addEventListener("click", () => {
      const pane = m.pane(m.current);
      if (pane?.kind === "room") m.leave(pane.name);
      else m.closePane(m.current);
    });
    $("invite-button").addEventListener("click", () => {
      const pane = m.pane(m.current);
      this.ask("Invite into " + pane.name, "Nickname", "", (nick) => m.invite(pane.name, nick));
    });
    $("room-settings").addEventListener("click", () => this.openSettings());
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
    $("reg-submit").addEventListener("click", () =>
      this.accountAction(() => m.register($("reg-name").value.trim(), $("reg-password").value, ["", "", ""], false)));
    $("acc-read").addEventListener("click", () => this.accountAction(() => m.readProfile($("acc-password").value)));
    $("acc-save").addEventListener("click", () =>
      this.accountAction(() => m.changeProfile($("acc-password").value, $("acc-new-password").value,
        [$("acc-profile1").value, $("acc-profile2").value, $("acc-profile3").value], $("acc-invisible").checked)));
    $("acc-delete").addEventListener("click", () => {
      if (confirm("Delete your registration? You go on as a guest.")) this.accountAction(() => m.deleteAccount($("acc-password").value));
    });
    $("ask-form").addEventListener("submit", (e) => {
      e.preventDefault();
      const error = this.askDone?.($("ask-text").value);
      if (error) $("ask-error").textContent = error;
      else $("ask-dialog").close();
    });
    $("ask-cancel").addEventListener("click", () => $("ask-dialog").close());
    for (const [button, panel] of [["show-rooms", "rooms"], ["show-members", "members"]]) {
      $(button).addEventListener("click", () => {
        const open = !$(panel).classList.contains("open");
        for (const p of ["rooms", "members"]) $(p).classList.remove("open");
        $(panel).classList.toggle("open", open);
        $(button).setAttribute("aria-expanded", String(open));
      });
    }
    document.addEventListener("keydown", (e) => {
      if (e.key === "Escape") closePanels();
      // Alt+Up/Down moves between the open panes.
      if (e.altKey && (e.key === "ArrowUp" || e.key === "ArrowDown")) {
        const keys = [...m.panes.keys()];
        const at = keys.indexOf(m.current) + (e.key === "ArrowUp" ? -1 : 1);
        if (at >= 0 && at < keys.length) {
          m.select(keys[at]);
          $("say-text").focus();
        }
        e.preventDefault();
      }
    });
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
  }

  ask(title, label, value, done) {
    $("ask-title").textContent = title;
    $("ask-label").textContent = label;
    $("ask-text").value = value;
    $("ask-error").textContent = "";
    this.askDone = done;
    $("ask-dialog").showModal();
    $("ask-text").focus();
  }

  // --- Input line ---------------------------------------------------------------

  submitLine() {
    const input = $("say-text");
    const line = input.value;
    if (!line.trim()) return;
    const error = line.startsWith("/") && !line.startsWith("//") ? this.command(line) :
      this.model.say(this.model.current, line.startsWith("//") ? line.slice(1) : line, { operator: $("say-operator").checked });
    if (error) {
      this.showInputError(error);
      return;
    }
    input.value = "";
    $("say-error").textContent = "";
  }

  command(line) {
    const m = this.model;
    const [word, ...rest] = line.slice(1).split(" ");
    const args = rest.join(" ").trim();
    const first = args.split(" ")[0];
    const after = args.slice(first.length).trim();
    const pane = m.pane(m.current);
    const room = pane?.kind === "room" ? pane.name : "";
    const needRoom = (f) => (room ? f() : "You are in no room here: choose a room first.");
    switch (word.toLowerCase()) {
      case "join": return args ? m.join(args) : m.join("");
      case "leave": return needRoom(() => m.leave(room));
      case "msg": return first && after ? m.privateMessage(first, after) : "Usage: /msg <nickname> <text>";
      case "note": return first && after ? m.addressNote(first, after) : "Usage: /note <nickname> <text>";
      case "me": return needRoom(() => m.say(m.current, `* ${m.nickname} ${args}`));
      case "op": return needRoom(() => m.say(m.current, args, { operator: true }));
      case "away": return m.setAway(args);
      case "back": return m.setBack();
      case "hide": return m.setHidden(true);
      case "show": return m.setHidden(false);
      case "colour": case "color": return m.setColour(args);
      case "whois": return args ? this.whois(args) : "Usage: /whois <nickname>";
      case "invite": return first ? needRoom(() => m.invite(room, first)) : "Usage: /invite <nickname>";
      case "topic": return needRoom(() => m.changeRoom(room, { topic: args }));
      case "nick": return first ? m.login(first, after) : "Usage: /nick <nickname> [password]";
      case "kickuser": return first ? m.kickUser(first, after) : "Usage: /kickuser <nickname> [minutes]";
      case "help":
        for (const [usage, meaning] of COMMANDS) m.notice(m.current, `${usage} – ${meaning}`);
        return null;
      default: return `Unknown command /${word} – /help lists the commands.`;
    }
  }

  // Tab completes the nickname before the cursor from the pane's members.
  onInputKey(e) {
    if (e.key !== "Tab" || e.shiftKey) {
      this.completion = null;
      return;
    }
    const input = e.target;
    const pane = this.model.pane(this.model.current);
    const names = pane?.kind === "room" ? [...pane.members.values()].map((x) => x.nickname) :
      pane?.kind === "private" ? [pane.name] : [];
    const upto = input.value.slice(0, input.selectionStart);
    const start = upto.lastIndexOf(" ") + 1;
    if (!this.completion) {
      const prefix = foldName(upto.slice(start));
      if (!prefix) return;
      const found = names.filter((n) => foldName(n).startsWith(prefix)).sort();
      if (!found.length) return;
      this.completion = { start, found, index: -1 };
    }
    e.preventDefault();
    const c = this.completion;
    c.index = (c.index + 1) % c.found.length;
    const suffix = c.start === 0 ? ": " : " ";
    const text = c.found[c.index] + suffix;
    const tail = input.value.slice(input.selectionStart);
    input.value = input.value.slice(0, c.start) + text + tail;
    input.selectionStart = input.selectionEnd = c.start + text.length;
  }

  // --- Rendering -----------------------------------------------------------------

  render(what) {
    const m = this.model;
    const status = $("status");
    status.textContent = m.connected ? (m.loggedIn ? `Connected` : "Connected – not logged in") : "Not connected – trying again…";
    status.classList.toggle("lost", !m.connected);
    $("chat-name").textContent = m.chatName || "KORU Chat";
    document.title = m.chatName ? `${m.chatName} – KORU Chat` : "KORU Chat";
    $("login").hidden = m.loggedIn;
    $("chat").hidden = !m.loggedIn;
    $("me").hidden = !m.loggedIn;
    $("login-error").textContent = m.loginError;
    $("my-name").replaceChildren(swatch(m.colour), m.nickname + (m.registered ? " (registered)" : ""));
    $("away-button").textContent = m.away ? "Back" : "Away";
    $("away-button").setAttribute("aria-pressed", String(m.away));
    $("hide-button").textContent = m.listed ? "Hide" : "Show me";
    this.renderWelcome();
    this.renderPaneList();
    this.renderRoomList();
    this.renderUserList();
    this.renderPane();
    this.renderMembers();
    if (what === "account") this.renderAccount();
    if (what === "roomInfo") this.renderRoomInfo();
    if (what === "whois") this.renderWhois();
  }

  renderWelcome() {
    const m = this.model;
    $("welcome").replaceChildren(
      ...(m.chatName ? [el("h2", {}, `Welcome to ${m.chatName}`)] : []),
      ...m.welcome.map((line) => el("p", {}, line)),
    );
    // Banners name pictures on other sites: the page loads nothing from
    // elsewhere, so they are shown as links.
    $("banners").replaceChildren(...m.banners.map((b) =>
      el("a", { href: /^https?:\/\//.test(b.target) ? b.target : undefined, rel: "noopener noreferrer", target: "_blank", class: "banner" },
        b.target || b.image)));
  }

  renderPaneList() {
    const m = this.model;
    const items = [...m.panes].map(([key, pane]) => {
      const label = pane.kind === "server" ? "Server" : pane.kind === "private" ? `✉ ${pane.name}` : pane.name;
      const button = el("button", {
        type: "button", class: "pane-button", "aria-current": key === m.current ? "true" : undefined,
        onclick: () => {
          m.select(key);
          closePanels();
          $("say-text").focus();
        },
      }, pane.kind === "room" ? swatch(pane.colour) : null, el("span", { class: "pane-name" }, label));
      if (pane.unread) {
        button.append(el("span", { class: pane.mentioned ? "unread mention" : "unread", "aria-label": `${pane.unread} unread` }, String(pane.unread)));
      }
      return el("li", {}, button);
    });
    $("pane-list").replaceChildren(...items);
  }

  renderRoomList() {
    const m = this.model;
    const rooms = [...m.roomList.values()];
    $("room-list").replaceChildren(...rooms.map((r) => el("li", {},
      el("button", {
        type: "button", class: "room-entry", title: r.topic || undefined,
        onclick: () => {
          closePanels();
          const key = roomKey(r.name);
          if (m.pane(key)) m.select(key);
          else this.reportTop(m.join(r.name));
        },
      }, swatch(r.colour), el("span", { class: "room-name" }, r.name),
      el("span", { class: "count", "aria-label": `${r.members} members` }, r.limit ? `${r.members}/${r.limit}` : String(r.members)),
      r.closed ? el("span", { class: "flag" }, "closed") : null,
      r.topic ? el("span", { class: "room-topic" }, r.topic) : null))));
  }

  renderUserList() {
    const m = this.model;
    $("user-list").replaceChildren(...[...m.userList.values()].map((u) => el("li", {},
      el("button", {
        type: "button", class: "user-entry", disabled: sameName(u.nickname, m.nickname) || !m.loggedIn,
        onclick: () => {
          closePanels();
          m.openPrivate(u.nickname);
        },
        title: `Private conversation with ${u.nickname}`,
      }, swatch(u.colour), u.nickname, u.letter === "4" ? el("span", { class: "flag" }, "away") : u.letter === "3" ? el("span", { class: "flag" }, "server operator") : null))));
  }

  renderPane() {
    const m = this.model;
    const pane = m.pane(m.current);
    $("pane-title").replaceChildren(pane.kind === "room" ? swatch(pane.colour) : "",
      pane.kind === "server" ? (m.chatName || "Server") : pane.kind === "private" ? `Private: ${pane.name}` : pane.name);
    $("pane-topic").textContent = pane.kind === "room" ? (pane.left ? "You are no longer in this room." : pane.topic) : "";
    $("room-settings").hidden = pane.kind !== "room" || pane.left;
    $("invite-button").hidden = pane.kind !== "room" || pane.left;
    $("leave-button").hidden = pane.kind === "server";
    $("leave-button").textContent = pane.kind === "room" && !pane.left ? "Leave" : "Close";
    $("say-operator").parentElement.hidden = !(pane.kind === "room" && canModerate(m.myRights(m.current)));
    const list = $("lines");
    const atBottom = list.scrollTop + list.clientHeight >= list.scrollHeight - 40;
    list.replaceChildren(...pane.lines.map((line) => this.lineElement(line)));
    if (atBottom || this.lastPane !== m.current) list.scrollTop = list.scrollHeight;
    this.lastPane = m.current;
  }

  lineElement(line) {
    const classes = ["line", line.kind];
    if (line.mention) classes.push("mention");
    if (line.own) classes.push("own");
    const item = el("li", { class: classes.join(" ") }, el("time", { datetime: line.time.toISOString() }, timeText(line.time)));
    if (line.from && line.kind !== "invitation") {
      item.append(el("span", { class: "from" }, swatch(line.colour), line.from), " ");
      if (line.kind === "operator") item.append(el("span", { class: "flag" }, "operator"), " ");
    }
    item.append(el("span", { class: "text" }, line.text));
    if (line.kind === "invitation") {
      item.append(" ", el("button", { type: "button", class: "accept", onclick: () => this.reportTop(this.model.join(line.room)) }, `Enter ${line.room}`));
    }
    return item;
  }

  renderMembers() {
    const m = this.model;
    const pane = m.pane(m.current);
    const room = pane.kind === "room" ? pane : null;
    $("members-title").textContent = room ? `Members (${room.members.size})` : "Members";
    if (!room) {
      $("member-list").replaceChildren();
      return;
    }
    const order = (x) => (x.rights === "3" ? 0 : x.rights === "2" ? 1 : x.rights === "1" ? 2 : 3);
    const members = [...room.members.values()].sort((a, b) => order(a) - order(b) || foldName(a.nickname).localeCompare(foldName(b.nickname)));
    $("member-list").replaceChildren(...members.map((x) => {
      const muted = room.muted.has(foldName(x.nickname));
      const words = [rightsWords(x.rights), x.away ? "away" : "", muted ? "muted" : ""].filter(Boolean).join(", ");
      const button = el("button", {
        type: "button", class: "member" + (x.away ? " away" : ""), "aria-haspopup": "dialog",
        "aria-label": `${x.nickname}, ${words}`,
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
        else $("member-menu").close();
      },
    }, label);
    const actions = [act("Who is", () => this.whois(nickname))];
    if (!self) {
      actions.push(act("Private message", () => (m.openPrivate(nickname), null)));
      actions.push(act("Address note…", () => (this.later(() => this.ask(`Note to ${nickname}`, "Note text", "", (t) => m.addressNote(nickname, t))), null)));
    }
    if (canModerate(mine)) {
      if (target?.rights === "1") actions.push(act("Take operator rights", () => m.moderate("deop", room, nickname)));
      else if (target?.rights === "0") actions.push(act("Make operator", () => m.moderate("op", room, nickname)));
      if (canHandOver(mine) && !self) actions.push(act("Hand ownership over", () => m.moderate("owner", room, nickname)));
      if (!self) {
        actions.push(act(muted ? "Unmute" : "Mute", () => m.moderate(muted ? "unmute" : "mute", room, nickname)));
        actions.push(act("Kick out of the room", () => m.moderate("kick", room, nickname)));
        actions.push(act("Ban address from the room", () => m.moderate("ban", room, nickname)));
        actions.push(act("Lift address ban", () => m.moderate("unban", room, nickname)));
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

  openSettings() {
    const m = this.model;
    const pane = m.pane(m.current);
    this.settingsRoom = pane.name;
    this.settingsWanted = true;
    $("settings-title").textContent = `Settings of ${pane.name}`;
    $("settings-error").textContent = "";
    $("settings-note").textContent = "Reading the settings…";
    const error = m.askRoomInfo(pane.name);
    if (error) $("settings-error").textContent = error;
    $("settings-dialog").showModal();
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
    $("settings-note").textContent = `${info.members} members${info.system ? ", system room" : ""}.` +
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
