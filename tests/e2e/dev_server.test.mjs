// The development server over the wire: bad input gets an error status and the server keeps
// serving; the technician console answers only whoever holds its printed token, under its own
// address or loopback name, with JSON bodies; a server on another address with STUN and TURN
// servers hands both ends of a session the list, TURN credentials included.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { request } from 'node:https';
import { connect } from 'node:net';
import { join } from 'node:path';
import { startDevServer, launchChromium, stopAll, bin, tempDir, track, waitForLine } from './harness.mjs';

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

// Sends `head` (request line and headers, without the blank line) and `body` as they stand, so
// that Host and every other header are exactly what a hostile client would send. The socket stays
// open for writing: the server drops a connection whose sender has shut down before it answers.
function rawHttp(port, head, body = '', address = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const socket = connect(port, address);
    let text = '';
    socket.on('connect', () => socket.write(`${head}\r\nConnection: close\r\n` +
      `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`));
    socket.on('data', (c) => { text += c; });
    socket.on('end', () => {
      const status = Number(text.match(/^HTTP\/1\.[01] (\d{3})/)?.[1]);
      socket.destroy();
      resolve({ status, body: text.slice(text.indexOf('\r\n\r\n') + 4) });
    });
    socket.on('error', reject);
  });
}

async function registerDevice(server, key) {
  const device = JSON.stringify({ code: 'ABCD-EF23', device_id: 'd', name: 'n', platform: 'macos', public_key: key });
  const started = await call(server, 'POST', '/v1/assist/start', device);
  assert.equal(started.status, 200);
  return JSON.parse(started.text).code;
}

async function deviceState(server, code, key) {
  const r = await call(server, 'GET', `/v1/assist/${code}/status?public_key=${key}`);
  return JSON.parse(r.text).state;
}

test('the console answers only its token holder, under its own name, with JSON bodies', async () => {
  const port = 18084;
  const server = await startDevServer({ port: 18447, consolePort: port });
  assert.match(server.token, /^[A-Za-z0-9_-]{43}$/);  // 32 random bytes
  const code = await registerDevice(server, 'K');
  const host = `Host: 127.0.0.1:${port}`;
  const bearer = `Authorization: Bearer ${server.token}`;
  const json = 'Content-Type: application/json';
  const sameLength = server.token.replace(/^./, (c) => (c === 'A' ? 'B' : 'A'));
  const request = `POST /api/sessions/${code}/request HTTP/1.1`;

  const cases = [
    ['list with the token', `GET /api/sessions HTTP/1.1\r\n${host}\r\n${bearer}`, '', 200],
    ['list by the name localhost', `GET /api/sessions HTTP/1.1\r\nHost: localhost:${port}\r\n${bearer}`, '', 200],
    ['static page without a token', `GET / HTTP/1.1\r\n${host}`, '', 200],
    ['script without a token', `GET /console.js HTTP/1.1\r\n${host}`, '', 200],
    ['list without a token', `GET /api/sessions HTTP/1.1\r\n${host}`, '', 401],
    ['list with a wrong token of the same length', `GET /api/sessions HTTP/1.1\r\n${host}\r\nAuthorization: Bearer ${sameLength}`, '', 401],
    ['list with the token cut short', `GET /api/sessions HTTP/1.1\r\n${host}\r\nAuthorization: Bearer ${server.token.slice(0, -1)}`, '', 401],
    ['list with the token and more', `GET /api/sessions HTTP/1.1\r\n${host}\r\nAuthorization: Bearer ${server.token}x`, '', 401],
    ['list with the token in the query', `GET /api/sessions?token=${server.token} HTTP/1.1\r\n${host}`, '', 401],
    ['list with the token as Basic', `GET /api/sessions HTTP/1.1\r\n${host}\r\nAuthorization: Basic ${server.token}`, '', 401],
    ['unknown path without a token', `GET /api/other HTTP/1.1\r\n${host}`, '', 401],
    ['stream offer without a token', `GET /api/sessions/${code}/stream-offer HTTP/1.1\r\n${host}`, '', 401],
    ['request without a token', `${request}\r\n${host}\r\n${json}`, '{}', 401],
    ['rebound name', `GET /api/sessions HTTP/1.1\r\nHost: attacker.test:${port}\r\n${bearer}`, '', 403],
    ['rebound name, static page', `GET / HTTP/1.1\r\nHost: attacker.test:${port}`, '', 403],
    ['address without the port', `GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\n${bearer}`, '', 403],
    ['another port', `GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:${port + 1}\r\n${bearer}`, '', 403],
    ['name with a suffix', `GET /api/sessions HTTP/1.1\r\nHost: localhost:${port}.attacker.test\r\n${bearer}`, '', 403],
    ['no Host header', `GET /api/sessions HTTP/1.0\r\n${bearer}`, '', 403],
    ['a second Host header', `GET /api/sessions HTTP/1.1\r\n${host}\r\nHost: attacker.test\r\n${bearer}`, '', 403],
    ['request as a form', `${request}\r\n${host}\r\n${bearer}\r\nContent-Type: application/x-www-form-urlencoded`, 'a=1', 415],
    ['request as text', `${request}\r\n${host}\r\n${bearer}\r\nContent-Type: text/plain`, '{}', 415],
    ['request as multipart', `${request}\r\n${host}\r\n${bearer}\r\nContent-Type: multipart/form-data; boundary=x`, '--x--', 415],
    ['request without a type', `${request}\r\n${host}\r\n${bearer}`, '{}', 415],
    ['request as JSON-like text', `${request}\r\n${host}\r\n${bearer}\r\nContent-Type: application/jsonx`, '{}', 415],
  ];
  for (const [why, head, body, status] of cases) {
    const r = await rawHttp(port, head, body);
    assert.equal(r.status, status, `${why}: ${r.body}`);
  }
  // None of the refused requests reached the session.
  assert.equal(await deviceState(server, code, 'K'), 'waiting_for_technician');

  const accepted = await rawHttp(port, `${request}\r\n${host}\r\n${bearer}\r\nContent-Type: application/json; charset=utf-8`, '{}');
  assert.equal(accepted.status, 200);
  assert.equal(await deviceState(server, code, 'K'), 'consent_requested');
});

test('a page of another origin cannot drive the console from the technician\'s browser', async (t) => {
  const port = 18085;
  const server = await startDevServer({ port: 18448, consolePort: port });
  const code = await registerDevice(server, 'K');
  const target = `http://127.0.0.1:${port}/api/sessions/${code}/request`;
  // What a hostile site can send without the console's consent: a form post, and a fetch whose
  // answer it cannot read but whose request still leaves the browser.
  const attacker = createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<!DOCTYPE html><form method="POST" action="${target}" enctype="text/plain">
      <input name='{"a":"' value='"}'></form>`);
  });
  await new Promise((r) => attacker.listen(0, '127.0.0.1', r));
  t.after(() => attacker.close());
  const browser = await launchChromium();
  t.after(() => browser.close());
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${attacker.address().port}/`);

  const refused = [];
  const seen = () => server.nextRequest(new RegExp(`POST /api/sessions/${code}/request -> (\\d+)`))
    .then((line) => refused.push(line));
  let logged = seen();
  await page.evaluate((url) => fetch(url, { method: 'POST', mode: 'no-cors', body: '{}' }).catch(() => {}), target);
  await logged;
  logged = seen();
  await Promise.all([page.waitForNavigation(), page.evaluate(() => document.forms[0].submit())]);
  await logged;
  for (const line of refused) assert.match(line, /-> 401$/);
  assert.equal(await deviceState(server, code, 'K'), 'waiting_for_technician');

  // The console page opened without its token says where the right address comes from.
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.getByText('This address has no valid access token.', { exact: false }).waitFor();
  // With the printed address it lists the device.
  await page.goto(server.consoleUrl);
  await page.locator(`tr[data-code="${code}"]`).waitFor();
});

// The address the tests' servers use inside a namespace; here it lives on this namespace's
// loopback interface, so only this test's processes reach it.
const address = '100.70.9.9';
const stunUrls = [`stun:${address}:3478`];
const turnUrls = [`turn:${address}:3478?transport=udp`, `turns:${address}:443?transport=tcp`];

test('options that cannot work are refused at start, saying why', () => {
  const state = tempDir('tellura-dev-state-');
  const secretFile = join(state, 'turn-secret');
  writeFileSync(secretFile, 'never-shown-7\n', { mode: 0o600 });
  const cases = [
    [['--turn', `turn:${address}:3478`], /--turn needs --turn-secret-file/],
    [['--turn-secret-file', secretFile], /no --turn was given/],
    [['--stun', `turn:${address}:3478`], /--stun turn:\S+: a STUN URL starts with stun:/],
    [['--stun', `stun:${address}:3478?transport=udp`], /no query/],
    [['--turn', `turn:${address}:3478?transport=sctp`, '--turn-secret-file', secretFile],
      /\?transport=udp or \?transport=tcp/],
    [['--turn', `turn://${address}:3478`, '--turn-secret-file', secretFile], /without \/\//],
    [['--turn', `turn:${address}:3478`, '--turn-secret-file', join(state, 'missing')],
      /cannot open the TURN secret file \S*missing/],
    [['--address', '0.0.0.0'], /--address 0\.0\.0\.0: /],
    [['--address', 'localhost'], /--address localhost: not an IPv4 address/],
  ];
  for (const [args, reason] of cases) {
    const r = spawnSync(join(bin, 'tellura-dev-server'),
      ['--state-dir', state, '--port', '18450', '--console-port', '18087', ...args],
      { encoding: 'utf8', timeout: 10000 });
    assert.notEqual(r.status, 0, `${args.join(' ')} was accepted`);
    assert.match(r.stderr, reason, args.join(' '));
    assert.doesNotMatch(r.stderr + r.stdout, /never-shown/);
  }
});

test('on another address, both ends of a session get the STUN and TURN list', async (t) => {
  execFileSync('ip', ['addr', 'add', `${address}/32`, 'dev', 'lo']);
  t.after(() => execFileSync('ip', ['addr', 'del', `${address}/32`, 'dev', 'lo']));
  const secret = 'north-wind-7';
  const secretFile = join(tempDir('tellura-turn-'), 'secret');
  writeFileSync(secretFile, `${secret}\n`, { mode: 0o600 });
  const turnDir = tempDir('tellura-coturn-');
  const turn = track(spawn('turnserver', ['-n', '-v', `--listening-ip=${address}`,
    `--relay-ip=${address}`, '--use-auth-secret', `--static-auth-secret=${secret}`, '--realm=test',
    '--no-tls', '--no-dtls', '--no-cli', '--min-port=49160', '--max-port=49400',
    '--log-file=stdout', '--simple-log', `--pidfile=${join(turnDir, 'pid')}`,
    `--userdb=${join(turnDir, 'db')}`], { stdio: ['ignore', 'pipe', 'inherit'] }));
  t.after(() => turn.kill('SIGTERM'));
  await waitForLine(turn, turn.stdout, /Total General servers/, 'turnserver');
  const port = 18449;
  const consolePort = 18086;
  const server = await startDevServer({
    port, consolePort, address,
    args: [...stunUrls.flatMap((u) => ['--stun', u]), ...turnUrls.flatMap((u) => ['--turn', u]),
      '--turn-secret-file', secretFile],
  });
  assert.ok(server.consoleUrl.startsWith(`http://${address}:${consolePort}/#token=`), server.consoleUrl);

  // An independent reading of what a list for `code` must be, made `at` (unix seconds).
  const checkList = (list, code, at) => {
    assert.equal(list.length, 2, JSON.stringify(list));
    assert.deepEqual(list[0], { urls: stunUrls });
    const { username, credential, ...rest } = list[1];
    assert.deepEqual(rest, { urls: turnUrls });
    const [, expiry] = username.match(new RegExp(`^(\\d+):${code}$`)) ?? [];
    assert.ok(expiry, username);
    assert.ok(Math.abs(Number(expiry) - (at + 3600)) <= 2, `expiry ${expiry}, now ${at}`);
    assert.equal(credential, createHmac('sha1', secret).update(username).digest('base64'));
  };

  // The API over HTTPS to the address: Node checks the address against the certificate's IP
  // names, under the development CA alone.
  const code = await registerDevice(server, 'K');
  const status = await call(server, 'GET', `/v1/assist/${code}/status?public_key=K`);
  const reply = JSON.parse(status.text);
  assert.equal(reply.state, 'waiting_for_technician');
  checkList(reply.ice_servers, code, Date.now() / 1000);

  // The console answers under the address it printed, as under its loopback names.
  const bearer = `Authorization: Bearer ${server.token}`;
  const hosts = [
    [`${address}:${consolePort}`, 200],
    [`127.0.0.1:${consolePort}`, 200],
    [address, 403],
    [`${address}:${consolePort + 1}`, 403],
    [`attacker.test:${consolePort}`, 403],
  ];
  for (const [host, expected] of hosts) {
    const r = await rawHttp(consolePort, `GET /api/sessions HTTP/1.1\r\nHost: ${host}\r\n${bearer}`, '', address);
    assert.equal(r.status, expected, `Host ${host}: ${r.body}`);
  }

  // The console's own peer connection gets the list with the session's credentials. The servers
  // of every RTCPeerConnection the page makes are kept once the browser has taken them (it
  // refuses a TURN URL without credentials, for one).
  const browser = await launchChromium();
  t.after(() => browser.close());
  const context = await browser.newContext();
  await context.addInitScript(() => {
    const Original = window.RTCPeerConnection;
    window.peerConfigurations = [];
    window.RTCPeerConnection = function RTCPeerConnection(config) {
      const pc = new Original(config);
      window.peerConfigurations.push(JSON.parse(JSON.stringify(config?.iceServers ?? null)));
      return pc;
    };
    window.RTCPeerConnection.prototype = Original.prototype;
  });
  const page = await context.newPage();
  await page.goto(server.consoleUrlFor(code));
  await page.locator(`tr[data-code="${code}"]`).getByRole('button', { name: 'Request connection' }).click();
  await page.waitForFunction((c) =>
    document.querySelector(`tr[data-code="${c}"] td:nth-child(4)`)?.textContent === 'consent_requested', code);
  const consent = await call(server, 'POST', `/v1/assist/${code}/consent`, JSON.stringify({ allow: true, public_key: 'K' }));
  const consented = JSON.parse(consent.text);
  assert.equal(consented.state, 'consent_granted');
  checkList(consented.ice_servers, code, Date.now() / 1000);

  // A real offer for the console to answer, made by a second peer in the same browser.
  const offerPage = await browser.newPage();
  const sdp = await offerPage.evaluate(async () => {
    const pc = new RTCPeerConnection();
    pc.createDataChannel('control');
    await pc.setLocalDescription(await pc.createOffer());
    return pc.localDescription.sdp;
  });
  const answered = server.nextRequest(new RegExp(`POST /api/sessions/${code}/stream-answer -> 200`));
  const published = await call(server, 'POST', `/v1/assist/${code}/webrtc/native-offer`, JSON.stringify({ public_key: 'K', sdp }));
  assert.equal(published.status, 200);
  const handle = await page.waitForFunction(() => window.peerConfigurations[0]);
  checkList(await handle.jsonValue(), code, Date.now() / 1000);
  assert.equal(await page.evaluate(() => window.peerConfigurations.length), 1);

  // coturn took the credentials: the console's answer, sent once its gathering ended, offers
  // the device a candidate relayed by the TURN server.
  await answered;
  const answer = await call(server, 'GET', `/v1/assist/${code}/webrtc/native-answer?public_key=K`);
  assert.match(JSON.parse(answer.text).sdp, new RegExp(`a=candidate:.* ${address.replaceAll('.', '\\.')} \\d+ typ relay`));

  // Neither output nor the request log ever shows the secret or a credential.
  const printed = server.output.join('') + server.log.join('\n');
  assert.doesNotMatch(printed, new RegExp(secret));
  assert.doesNotMatch(printed, new RegExp(consented.ice_servers[1].credential.replace(/[+/=]/g, '.')));
});

test('without STUN or TURN options, replies are as they were and the console uses no server', async (t) => {
  const server = await startDevServer({ port: 18451, consolePort: 18088 });
  const code = await registerDevice(server, 'K');
  const status = await call(server, 'GET', `/v1/assist/${code}/status?public_key=K`);
  assert.deepEqual(JSON.parse(status.text), { state: 'waiting_for_technician' });
  const r = await rawHttp(18088, `GET /api/sessions/${code}/ice-servers HTTP/1.1\r\nHost: 127.0.0.1:18088\r\nAuthorization: Bearer ${server.token}`);
  assert.equal(r.status, 200);
  assert.deepEqual(JSON.parse(r.body), { ice_servers: [] });
  const unauthorised = await rawHttp(18088, `GET /api/sessions/${code}/ice-servers HTTP/1.1\r\nHost: 127.0.0.1:18088`);
  assert.equal(unauthorised.status, 401);
});
