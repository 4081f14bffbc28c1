// A chat on Socket.IO as its documentation shows one: rooms joined by name,
// and a text emitted to the room reaches every member, the sender included.
// Events (Engine.IO over WebSocket only, no polling):
//   login NICK        -> welcome NICK
//   join ROOM         -> joined ROOM
//   say ROOM TEXT     -> text ROOM NICK TEXT, to every member of ROOM
// Usage: node socketio_chat.js PORT (listens on 127.0.0.1 only).
'use strict';
const { createServer } = require('http');
const { Server } = require('socket.io');

const port = Number(process.argv[2]);
const httpServer = createServer();
const io = new Server(httpServer, { transports: ['websocket'], serveClient: false, perMessageDeflate: false });

io.on('connection', (socket) => {
  socket.on('login', (nick) => {
    socket.data.nick = String(nick);
    socket.emit('welcome', socket.data.nick);
  });
  socket.on('join', (room) => {
    socket.join(String(room));
    socket.emit('joined', String(room));
  });
  socket.on('say', (room, text) => {
    if (!socket.rooms.has(room)) return;
    io.to(room).emit('text', room, socket.data.nick, text);
  });
});

httpServer.listen(port, '127.0.0.1', () => console.log('socket.io chat ready on port ' + port));
