// The node APNs client library the suite tests with (@parse/node-apn, from
// tests/server/npm-client/node_modules) sending background pushes as fast as
// it goes, for the bench: its own rate is what a backend built on it gets.
// Reads one JSON object from argv[2]:
//   {address, port, ca, key, keyId, teamId, topic, device, pushes, batch}
// and sends `pushes` pushes to `device`, `batch` at a time (each batch one
// send() of that many device tokens, which the library spreads over its
// connection's streams). Prints one JSON line:
//   {"sent": N, "failed": N, "seconds": S, "rate": N / S}
'use strict';

const fs = require('fs');
const path = require('path');

const modules = path.join(__dirname, '..', 'tests', 'server', 'npm-client', 'node_modules');
const apn = require(path.join(modules, '@parse', 'node-apn'));

async function main() {
  const options = JSON.parse(process.argv[2] || '{}');
  const provider = new apn.Provider({
    token: { key: fs.readFileSync(options.key), keyId: options.keyId, teamId: options.teamId },
    address: options.address,
    port: options.port,
    ca: fs.readFileSync(options.ca),
  });
  const batch = options.batch || 1000;
  const devices = new Array(batch).fill(options.device);
  let sent = 0;
  let failed = 0;
  // One push first, so that the connection and its token are set up before
  // the clock starts.
  const note = new apn.Notification();
  note.topic = options.topic;
  note.pushType = 'background';
  note.priority = 5;
  note.contentAvailable = 1;
  await provider.send(note, options.device);
  const started = process.hrtime.bigint();
  for (let done = 0; done < options.pushes; done += batch) {
    const count = Math.min(batch, options.pushes - done);
    const answer = await provider.send(note, count === batch ? devices : devices.slice(0, count));
    sent += answer.sent.length;
    failed += answer.failed.length;
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  provider.shutdown();
  console.log(JSON.stringify({ sent, failed, seconds, rate: (sent + failed) / seconds }));
}

main().catch((error) => {
  console.error(String(error && error.stack ? error.stack : error));
  process.exit(1);
});
