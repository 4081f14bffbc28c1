// The WebSocket to the server: binary messages carry the protocol's bytes; a
// lost connection is tried again after a growing pause.
import { MessageReader, parseServerMessage } from "./protocol.js";

const FIRST_PAUSE_MS = 1000;
const LONGEST_PAUSE_MS = 30000;

export class ChatConnection {
  // handlers: open(), message(parsed), lost(secondsUntilRetry), closed()
  constructor(url, handlers) {
    this.url = url;
    this.handlers = handlers;
    this.socket = null;
    this.pause = FIRST_PAUSE_MS;
    this.retryTimer = null;
    this.stopped = false;
  }

  open() {
    this.stopped = false;
    clearTimeout(this.retryTimer);
    const socket = new WebSocket(this.url);
    socket.binaryType = "arraybuffer";
    const reader = new MessageReader();
    this.socket = socket;
    socket.addEventListener("open", () => {
      this.pause = FIRST_PAUSE_MS;
      this.handlers.open();
    });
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
      if (this.stopped) return this.handlers.closed();
      const wait = this.pause;
      this.pause = Math.min(this.pause * 2, LONGEST_PAUSE_MS);
      this.handlers.lost(Math.round(wait / 1000));
      this.retryTimer = setTimeout(() => this.open(), wait);
    });
  }

  get connected() {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  // Sends the bytes of one request; false when there is no connection.
  send(bytes) {
    if (!this.connected) return false;
    this.socket.send(bytes);
    return true;
  }

  // Ends the connection for good (no retry).
  close() {
    this.stopped = true;
    clearTimeout(this.retryTimer);
    if (this.socket) this.socket.close();
    else this.handlers.closed();
  }
}

// The chat address of the page's own server.
export function chatUrl(location) {
  return `${location.protocol === "https:" ? "wss:" : "ws:"}//${location.host}/chat`;
}
