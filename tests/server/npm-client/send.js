// Sends pushes with an APNs provider client library from the npm registry,
// configured as a backend would configure it for APNs except for the host,
// port and CA. Reads one JSON object from argv[2]:
//   {address, port, ca, key, keyId, teamId, topic, pushes: [{token, title}]}
// and prints one JSON line: {"results": [{token, sent, apnsId | status, reason, error}]}.
// Exit status 0 once every push got an answer, 1 on a usage or library error.
'use strict';

const fs = require('fs');
const apn = require('@parse/node-apn');

async function main() {
  const options = JSON.parse(process.argv[2] || '{}');
  const provider = new apn.Provider({
    token: { key: fs.readFileSync(options.key), keyId: options.keyId, teamId: options.teamId },
    address: options.address,
    port: options.port,
    ca: fs.readFileSync(options.ca),
  });
  const results = [];
  try {
    for (const push of options.pushes) {
      const note = new apn.Notification();
      note.topic = options.topic;
      note.pushType = 'alert';
      note.mutableContent = 1;
      note.alert = { title: push.title, body: 'Body of ' + push.title };
      const answer = await provider.send(note, push.token);
      for (const sent of answer.sent) {
        results.push({ token: sent.device, sent: true, apnsId: sent['apns-id'] || null });
      }
      for (const failed of answer.failed) {
        results.push({
          token: failed.device,
          sent: false,
          status: failed.status ? Number(failed.status) : 0,
          reason: failed.response ? failed.response.reason : null,
          error: failed.error ? String(failed.error) : null,
        });
      }
    }
  } finally {
    await provider.shutdown();
  }
  process.stdout.write(JSON.stringify({ results }) + '\n');
}

main().catch((error) => {
  process.stderr.write(String((error && error.stack) || error) + '\n');
  process.exit(1);
});
