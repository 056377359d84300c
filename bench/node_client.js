// The node APNs client library the suite tests with (@parse/node-apn, from
// tests/server/npm-client/node_modules) sending background pushes as fast as
// it goes, for the bench: its own rate is what a backend built on it gets.
// Reads one JSON object from argv[2]:
//   {address, port, ca, key, keyId, teamId, topic, device, pushes, batch,
//    alerts, media, mediaType}
// and sends `pushes` pushes to `device`, `batch` at a time (each batch one
// send() of that many device tokens, which the library spreads over its
// connection's streams). With `alerts` (optional), that many alert pushes
// with mutable-content and the attachment at the URL `media` (of type
// `mediaType`) go in batches of their own, spread evenly among the
// background ones. Prints one JSON line:
//   {"sent": N, "failed": N, "seconds": S, "rate": N / S, "warmUp": W}
// (W is 1 when the untimed first push was answered 200, else 0).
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
  const warmUp = (await provider.send(note, options.device)).sent.length;
  const alert = new apn.Notification();
  alert.topic = options.topic;
  alert.pushType = 'alert';
  alert.priority = 10;
  alert.alert = { title: 'Benchmark', body: 'A push with an attachment' };
  alert.mutableContent = 1;
  alert.payload = { ab: { att: { url: options.media, type: options.mediaType } } };
  // The batches in the order sent: each [notification, count].
  const batches = [];
  const alerts = options.alerts || 0;
  const backgroundBatches = Math.ceil(options.pushes / batch);
  const alertBatches = Math.ceil(alerts / batch);
  for (let done = 0, a = 0, i = 0; i < backgroundBatches; i++, done += batch) {
    batches.push([note, Math.min(batch, options.pushes - done)]);
    while (a < alertBatches && (a + 1) * backgroundBatches <= (i + 1) * alertBatches) {
      batches.push([alert, Math.min(batch, alerts - a * batch)]);
      a++;
    }
  }
  for (let a = batches.filter(([n]) => n === alert).length; a < alertBatches; a++) {
    batches.push([alert, Math.min(batch, alerts - a * batch)]);
  }
  const started = process.hrtime.bigint();
  for (const [which, count] of batches) {
    const answer = await provider.send(which, count === batch ? devices : devices.slice(0, count));
    sent += answer.sent.length;
    failed += answer.failed.length;
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  provider.shutdown();
  console.log(JSON.stringify({ sent, failed, seconds, rate: (sent + failed) / seconds, warmUp }));
}

main().catch((error) => {
  console.error(String(error && error.stack ? error.stack : error));
  process.exit(1);
});
