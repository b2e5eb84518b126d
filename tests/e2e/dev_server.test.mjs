// The development server over the wire: bad input gets an error status and the server keeps
// serving.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { request } from 'node:https';
import { startDevServer, stopAll } from './harness.mjs';

after(stopAll);

function call(server, method, path, body) {
  const ca = readFileSync(server.caFile);
  return new Promise((resolve, reject) => {
    const req = request(`${server.apiUrl}${path}`, {
      method, ca, headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

test('bad requests are refused and the server keeps serving', async () => {
  const server = await startDevServer({ port: 18444, consolePort: 18081 });
  const device = JSON.stringify({ code: 'ABCD-EF23', device_id: 'd', name: 'n', platform: 'macos', public_key: 'K' });
  const started = await call(server, 'POST', '/v1/assist/start', device);
  assert.equal(started.status, 200);
  const { code } = JSON.parse(started.text);

  const cases = [
    ['malformed JSON', 'POST', '/v1/assist/start', '{"code":'],
    ['members missing', 'POST', '/v1/assist/start', '{}'],
    ['wrong key', 'GET', `/v1/assist/${code}/status?public_key=OTHER`],
    ['unknown code', 'GET', '/v1/assist/NOPE-NOPE/status?public_key=K'],
    ['oversized body', 'POST', `/v1/assist/${code}/webrtc/native-offer`,
      JSON.stringify({ public_key: 'K', sdp: 'x'.repeat(2 * 1024 * 1024) })],
    ['consent with a text allow', 'POST', `/v1/assist/${code}/consent`, '{"allow":"true","public_key":"K"}'],
  ];
  for (const [why, method, path, body] of cases) {
    const r = await call(server, method, path, body).catch((e) => ({ status: `error ${e.code}` }));
    assert.ok(r.status >= 400 && r.status < 500, `${why}: status ${r.status}`);
  }

  const status = await call(server, 'GET', `/v1/assist/${code}/status?public_key=K`);
  assert.equal(status.status, 200);
  assert.deepEqual(JSON.parse(status.text), { state: 'waiting_for_technician' });
});
