// The WebSocket to the server: binary messages carry the protocol's bytes. A
// lost connection is tried again after a pause that grows with every failure
// and falls back to the first only once a login has succeeded again (an open
// socket alone proves nothing: a banned address is refused after it opens).
// After a refusal that a retry can't mend (kick, ban, idle time-out, admission
// refused) the connection stays closed until the user asks again.
import { MessageReader, parseServerMessage } from "./protocol.js";

export const FIRST_PAUSE_MS = 1000;
export const LONGEST_PAUSE_MS = 60000;

export class ChatConnection {
  // handlers: open(), message(parsed), lost(secondsUntilRetry), closed()
  // timers: setTimeout/clearTimeout and WebSocket, replaceable for tests.
  constructor(url, handlers, { WebSocketClass = globalThis.WebSocket, timers = globalThis } = {}) {
    this.url = url;
    this.handlers = handlers;
    this.WebSocketClass = WebSocketClass;
    this.timers = timers;
    this.socket = null;
    this.pause = FIRST_PAUSE_MS;
    this.retryTimer = null;
    this.stopped = false;
    this.held = false; // put out for good: no retry until open() is called again
  }

  open() {
    this.stopped = false;
    this.held = false;
    this.timers.clearTimeout(this.retryTimer);
    this.retryTimer = null;
    if (this.socket) return;
    const socket = new this.WebSocketClass(this.url);
    socket.binaryType = "arraybuffer";
    const reader = new MessageReader();
    this.socket = socket;
    socket.addEventListener("open", () => this.handlers.open());
    socket.addEventListener("message", (event) => {
      if (!(event.data instanceof ArrayBuffer)) return;
      let messages;
      try {
        messages = reader.push(new Uint8Array(event.data));
      } catch {
        socket.close();
        return;
      }
      for (const bytes of messages) {
        const message = parseServerMessage(bytes);
        if (message) this.handlers.message(message);
      }
    });
    socket.addEventListener("close", () => {
      if (this.socket !== socket) return;
      this.socket = null;
      if (this.stopped || this.held) return this.handlers.closed();
      const wait = this.pause;
      this.pause = Math.min(this.pause * 2, LONGEST_PAUSE_MS);
      this.handlers.lost(Math.round(wait / 1000));
      this.retryTimer = this.timers.setTimeout(() => {
        this.retryTimer = null;
        this.open();
      }, wait);
    });
  }

  get connected() {
    return this.socket !== null && this.socket.readyState === 1;
  }

  // A login succeeded: the next loss starts again at the first pause.
  loginSucceeded() {
    this.pause = FIRST_PAUSE_MS;
  }

  // The server put this client out (kick, ban, idle, admission refused): no
  // automatic retry when the socket closes; open() connects again.
  hold() {
    this.held = true;
    this.timers.clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }

  // Sends the bytes of one request; false when there is no connection.
  send(bytes) {
    if (!this.connected) return false;
    this.socket.send(bytes);
    return true;
  }

  // Ends the connection for good (no retry).
  // Ends the connection for good (no retry); open() may start a new one at
  // once, the old socket's late events being ignored.
  close() {
    this.stopped = true;
    this.timers.clearTimeout(this.retryTimer);
    this.retryTimer = null;
    const socket = this.socket;
    this.socket = null;
    if (socket) socket.close();
    this.handlers.closed();
  }
}

// The chat address of the page's own server.
export function chatUrl(location) {
  return `${location.protocol === "https:" ? "wss:" : "ws:"}//${location.host}/chat`;
}
