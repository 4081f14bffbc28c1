// A room relay on the ws library, as its documentation shows a broadcast:
// every member of a room gets each text sent to it, the sender included.
// One text message per request:
//   login NICK        -> welcome NICK
//   join ROOM         -> joined ROOM
//   say ROOM TEXT     -> text ROOM NICK TEXT, to every member of ROOM
// Usage: node ws_relay.js PORT (listens on 127.0.0.1 only).
'use strict';
const { WebSocketServer, WebSocket } = require('ws');

const port = Number(process.argv[2]);
const rooms = new Map(); // room name -> Set of sockets

const wss = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false });

wss.on('connection', (ws) => {
  let nick = '';
  const joined = new Set();
  ws.on('error', () => {});
  ws.on('message', (data, isBinary) => {
    if (isBinary) return ws.close(1003);
    const line = data.toString();
    const space = line.indexOf(' ');
    const verb = space < 0 ? line : line.slice(0, space);
    const rest = space < 0 ? '' : line.slice(space + 1);
    if (verb === 'login') {
      nick = rest;
      ws.send('welcome ' + nick);
    } else if (verb === 'join') {
      let members = rooms.get(rest);
      if (!members) rooms.set(rest, (members = new Set()));
      members.add(ws);
      joined.add(rest);
      ws.send('joined ' + rest);
    } else if (verb === 'say') {
      const cut = rest.indexOf(' ');
      const room = rest.slice(0, cut);
      const members = rooms.get(room);
      if (!members || !joined.has(room)) return;
      const out = 'text ' + room + ' ' + nick + ' ' + rest.slice(cut + 1);
      members.forEach((member) => {
        if (member.readyState === WebSocket.OPEN) member.send(out);
      });
    }
  });
  ws.on('close', () => {
    for (const room of joined) {
      const members = rooms.get(room);
      members.delete(ws);
      if (members.size === 0) rooms.delete(room);
    }
  });
});

wss.on('listening', () => console.log('ws relay ready on port ' + port));
