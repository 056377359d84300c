// A client that keeps its connection open while the server is told to stop,
// with node's own http2 module over h2c (no library). Reads one JSON object
// from argv[2]: {port, token, deviceToken, topic}. Sends one push, prints
// {"ready": STATUS} and waits for the server's GOAWAY; then tries a new
// connection. Prints one JSON line:
//   {"goaway": {errorCode, lastStreamID, data}, "reconnect": ERROR CODE or "connected"}
// Exit status 0 once it saw the GOAWAY and tried again, 1 on a usage error
// or when no GOAWAY came within 30 s.
'use strict';

const http2 = require('http2');

function push(client, options) {
  return new Promise((resolve) => {
    const request = client.request({
      ':method': 'POST',
      ':path': `/3/device/${options.deviceToken}`,
      authorization: `bearer ${options.token}`,
      'apns-topic': options.topic,
      'apns-push-type': 'alert',
    });
    let status = null;
    request.on('response', (headers) => {
      status = headers[':status'];
    });
    request.on('error', (error) => resolve(String(error.code || error)));
    request.on('close', () => resolve(status));
    request.resume();
    request.end(JSON.stringify({ aps: { alert: { title: 'Before', body: 'the stop' } } }));
  });
}

async function main() {
  const options = JSON.parse(process.argv[2] || '{}');
  if (!options.port) {
    console.error('usage: node goaway.js \'{"port", "token", "deviceToken", "topic"}\'');
    process.exit(1);
  }
  const url = `http://127.0.0.1:${options.port}`;
  const client = http2.connect(url);
  client.on('error', () => {});
  const goaway = new Promise((resolve) => {
    client.on('goaway', (errorCode, lastStreamID, data) => {
      resolve({ errorCode, lastStreamID, data: data ? data.toString('utf8') : null });
    });
  });
  console.log(JSON.stringify({ ready: await push(client, options) }));
  const timeout = setTimeout(() => {
    console.error('no GOAWAY within 30 s');
    process.exit(1);
  }, 30000);
  const told = await goaway;
  clearTimeout(timeout);
  const reconnect = await new Promise((resolve) => {
    const again = http2.connect(url);
    again.on('connect', () => {
      again.close();
      resolve('connected');
    });
    again.on('error', (error) => resolve(String(error.code || error)));
  });
  client.destroy();
  console.log(JSON.stringify({ goaway: told, reconnect }));
}

main();
