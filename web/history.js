// The lines of the panes kept in the browser's own storage over a reload of
// the page: one entry per server and nickname, bounded, removed on log-out.
import { foldName } from "./protocol.js";

export const KEPT_LINES = 200; // per pane
export const KEPT_PANES = 30;
export const KEPT_CHARACTERS = 1_000_000; // of one nickname's entry

const KINDS = new Set(["text", "action", "operator", "private", "notice", "error", "invitation", "motd"]);

export class ChatHistory {
  // storage: localStorage or a stand-in with getItem/setItem/removeItem.
  constructor(storage, server) {
    this.storage = storage;
    this.server = server;
  }

  key(nickname) {
    return `koru-history:${this.server}:${foldName(nickname)}`;
  }

  load(nickname) {
    try {
      const text = this.storage.getItem(this.key(nickname));
      if (!text) return null;
      const data = JSON.parse(text);
      if (data?.version !== 1 || !Array.isArray(data.panes)) return null;
      return data;
    } catch {
      return null;
    }
  }

  // What the model's panes hold now, newest lines of each.
  save(nickname, model) {
    if (!nickname) return;
    const panes = [];
    for (const pane of model.panes.values()) {
      if (panes.length >= KEPT_PANES) break;
      const lines = pane.lines.filter((l) => KINDS.has(l.kind)).slice(-KEPT_LINES).map((l) => ({
        time: l.time.getTime(), kind: l.kind, from: l.from, colour: l.colour, text: l.text, own: l.own || undefined,
        mention: l.mention || undefined, room: l.room,
      }));
      panes.push({ kind: pane.kind, name: pane.name, lines });
    }
    let text = JSON.stringify({ version: 1, saved: Date.now(), panes });
    // Over the bound: halve every pane's lines until it fits.
    for (let keep = KEPT_LINES / 2; text.length > KEPT_CHARACTERS && keep >= 1; keep = Math.floor(keep / 2)) {
      for (const p of panes) p.lines = p.lines.slice(-keep);
      text = JSON.stringify({ version: 1, saved: Date.now(), panes });
    }
    try {
      this.storage.setItem(this.key(nickname), text);
    } catch {
      // Storage full or refused: the history is not kept, the chat goes on.
    }
  }

  clear(nickname) {
    try {
      this.storage.removeItem(this.key(nickname));
    } catch {
      // nothing kept
    }
  }
}
