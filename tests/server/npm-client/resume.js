// A client that reconnects with its TLS session, as an APNs client library
// does when it opens a second connection: node's own http2 and tls modules,
// no library. Reads one JSON object from argv[2]:
//   {address, port, ca, token, deviceToken, topic, connections}
// and, for each of `connections` connections one after the other, sends one
// background push on it and closes it; the next connection offers the TLS
// session the previous one was given. Prints one JSON line:
//   {"connections": [{reused, protocol, status, apnsId, error}]}
// Exit status 0 once every connection was tried, 1 on a usage error.
'use strict';

const fs = require('fs');
const http2 = require('http2');
const tls = require('tls');

function connectOnce(options, session) {
  return new Promise((resolve) => {
    const result = { reused: false, protocol: null, status: null, apnsId: null, error: null };
    let socket = null;
    let latest = null;
    const client = http2.connect(`https://${options.address}:${options.port}`, {
      createConnection: () => {
        socket = tls.connect({
          host: options.address,
          port: options.port,
          ca: fs.readFileSync(options.ca),
          ALPNProtocols: ['h2'],
          session: session || undefined,
        });
        // TLS 1.3 tickets arrive after the handshake, one or more.
        socket.on('session', (ticket) => {
          latest = ticket;
        });
        return socket;
      },
    });
    const finish = () => {
      client.close(() => resolve({ result, session: latest || session }));
    };
    client.on('error', (error) => {
      result.error = String(error.message || error);
      resolve({ result, session: latest || session });
    });
    client.on('connect', () => {
      result.reused = socket.isSessionReused();
      result.protocol = socket.getProtocol();
      const request = client.request({
        ':method': 'POST',
        ':path': `/3/device/${options.deviceToken}`,
        authorization: `bearer ${options.token}`,
        'apns-topic': options.topic,
        'apns-push-type': 'background',
        'apns-priority': '5',
      });
      request.on('response', (headers) => {
        result.status = headers[':status'];
        result.apnsId = headers['apns-id'] || null;
      });
      request.on('error', (error) => {
        result.error = String(error.message || error);
      });
      request.resume();
      request.on('close', () => {
        // Wait a moment for a ticket the server sent after its answer.
        setTimeout(finish, latest ? 0 : 200);
      });
      request.end(JSON.stringify({ aps: { 'content-available': 1 } }));
    });
  });
}

async function main() {
  const options = JSON.parse(process.argv[2] || '{}');
  if (!options.port || !options.ca) {
    console.error('usage: node resume.js \'{"address", "port", "ca", "token", ...}\'');
    process.exit(1);
  }
  const connections = [];
  let session = null;
  for (let i = 0; i < (options.connections || 2); i++) {
    const { result, session: next } = await connectOnce(options, session);
    connections.push(result);
    session = next;
  }
  console.log(JSON.stringify({ connections }));
}

main();
