// The page's start: one connection to the server that served it, the chat
// model on top, the view on the model.
import { ChatModel } from "./chat.js";
import { ChatConnection, chatUrl } from "./connection.js";
import { ChatView } from "./view.js";

let model = null;
const connection = new ChatConnection(chatUrl(window.location), {
  open: () => model.onOpen(),
  message: (message) => model.receive(message),
  lost: (seconds) => model.onLost(seconds),
  closed: () => model.onLost(0),
});
model = new ChatModel(connection);
new ChatView(model);
connection.open();
document.getElementById("login-name").focus();
