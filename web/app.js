// The page's start: one connection to the server that served it, the chat
// model on top, the view on the model; the panes' lines kept in the browser's
// storage per server and nickname.
import { ChatModel } from "./chat.js";
import { ChatConnection, chatUrl } from "./connection.js";
import { ChatHistory } from "./history.js";
import { ChatView, stats } from "./view.js";

let model = null;
const connection = new ChatConnection(chatUrl(window.location), {
  open: () => model.onOpen(),
  message: (message) => {
    const started = performance.now();
    if (!stats.firstMessageAt) stats.firstMessageAt = started;
    stats.messages += 1;
    model.receive(message);
    stats.scriptMs += performance.now() - started;
  },
  lost: (seconds) => model.onLost(seconds),
  closed: () => model.onClosed(),
});
let storage = null;
try {
  storage = window.localStorage;
} catch {
  storage = null; // storage refused: no history over a reload
}
const history = storage ? new ChatHistory(storage, window.location.host) : null;
model = new ChatModel(connection, { history });
new ChatView(model);

// Saved a moment after changes and when the page goes away.
let saveTimer = null;
const save = () => {
  clearTimeout(saveTimer);
  saveTimer = null;
  if (history && model.loggedIn) history.save(model.nickname, model);
};
model.subscribe((what) => {
  if (what === "line" && !saveTimer && history) saveTimer = setTimeout(save, 2000);
});
window.addEventListener("pagehide", save);
document.addEventListener("visibilitychange", () => document.visibilityState === "hidden" && save());

// For the browser test: the page's own timing.
window.koru = { stats, model };
connection.open();
document.getElementById("login-name").focus();
