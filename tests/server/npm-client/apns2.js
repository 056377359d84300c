// Sends pushes with the `apns2` client library from the npm registry, which
// always dials port 443 of its host (api.push.apple.com, or
// api.sandbox.push.apple.com for development) and trusts the CAs node
// trusts. Configured as a backend configures it, with nothing of the local
// server's. Reads one JSON object from argv[2]:
//   {host, key, keyId, teamId, topic, deviceToken, many}
// sends one push with send(), then `many` with sendMany(), and prints one
// JSON line: {"send": RESULT, "sendMany": [RESULT, ...]}, each RESULT
// {"ok": true} or {"ok": false, "status", "reason", "error"}.
// Exit status 0 once every push got an answer, 1 on a usage or library error.
'use strict';

const fs = require('fs');
const { ApnsClient, Host, Notification } = require('apns2');

function failure(error) {
  return {
    ok: false,
    status: (error && error.statusCode) || 0,
    reason: (error && error.reason) || null,
    error: String((error && (error.cause || error.message)) || error),
  };
}

async function main() {
  const options = JSON.parse(process.argv[2] || '{}');
  if (!options.key || !options.topic || !options.deviceToken) {
    console.error('usage: node apns2.js \'{"key", "keyId", "teamId", "topic", "deviceToken"}\'');
    process.exit(1);
  }
  const client = new ApnsClient({
    team: options.teamId,
    keyId: options.keyId,
    signingKey: fs.readFileSync(options.key),
    defaultTopic: options.topic,
    host: options.host || Host.development,
    requestTimeout: 30000,
  });
  const note = (title) =>
    new Notification(options.deviceToken, {
      alert: { title, body: `Body of ${title}` },
      mutableContent: true,
    });
  const result = { send: null, sendMany: [] };
  try {
    try {
      await client.send(note('Sent alone'));
      result.send = { ok: true };
    } catch (error) {
      result.send = failure(error);
    }
    const many = [];
    for (let i = 1; i <= (options.many || 3); i++) many.push(note(`One of many ${i}`));
    for (const answer of await client.sendMany(many))
      result.sendMany.push(answer && answer.error ? failure(answer.error) : { ok: true });
  } finally {
    await client.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main().catch((error) => {
  process.stderr.write(String((error && error.stack) || error) + '\n');
  process.exit(1);
});
