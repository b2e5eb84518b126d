// The support flow on a Wayland desktop (runs inside tests/support/gnome-session-run): the client
// driven through tellura-invoke, the development server and Chromium running the technician
// console. The customer's Allow raises the desktop's own sharing dialog, which the scripted
// customer (portal-dialog) answers; a Wayland test client shows a known colour on the whole
// monitor and records the input that reaches it. Every step waits for what a helper, the server
// or the page reports. A cancelled dialog is wayland_refusal.test.mjs, on a desktop of its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { sampleVideo, near, videoPoint, stopAll } from './harness.mjs';
import { answerDesktopDialog, requestedSession, startWaylandClient } from './wayland.mjs';

// The virtual monitor of gnome-session-run, shared as it is.
const monitor = { width: 1280, height: 720 };

let server;
let invoke;
let browser;
let page;
let code;
let client;

after(async () => {
  await browser?.close();
  stopAll();
});

const stateCell = (c) => document.querySelector(`tr[data-code="${c}"] td:nth-child(4)`)?.textContent;

// Waits until the decoded picture shows `colour` away from the pointer, at two corners.
async function waitForColour(colour) {
  let rgb;
  for (let frames = 0; frames < 300; frames++) {
    rgb = await sampleVideo(page, 100, 100);
    if (near(rgb, colour) && near(await sampleVideo(page, 1200, 650), colour)) return;
  }
  assert.fail(`expected ${colour} in the decoded picture, got rgb(${rgb})`);
}

before(async () => {
  client = await startWaylandClient('#d02030');
  ({ server, invoke, browser, page, code } = await requestedSession({
    port: 18452, consolePort: 18089, homePrefix: 'tellura-wayland-stream-home-',
  }));
});

test('Allow raises the desktop question; once shared, the technician sees the screen', { timeout: 240_000 }, async () => {
  // The customer's Allow raises the desktop's question at once; they share.
  const shared = answerDesktopDialog('share');
  assert.deepEqual(await invoke.call('answer_consent', { allow: true }), { code, state: 'consent_granted' });
  await shared;
  const answered = server.nextRequest(/stream-answer -> 200/);
  assert.equal(await invoke.call('start_native_stream'), null);
  await answered;
  assert.equal(await invoke.call('native_session_answer'), true);
  await page.waitForFunction(([w, h]) => {
    const v = document.getElementById('screen');
    return v?.videoWidth === w && v.videoHeight === h && v.readyState >= 2;
  }, [monitor.width, monitor.height], { timeout: 30_000 });
  await waitForColour('#d02030');
  assert.equal(await page.evaluate(stateCell, code), 'consent_granted');

  // A new window over the whole monitor: PipeWire brings the change.
  client = await startWaylandClient('#20a040');
  await waitForColour('#20a040');
});

test("the technician's pointer, buttons, wheel and keys reach a Wayland client", { timeout: 180_000 }, async () => {
  const takeControl = page.getByRole('button', { name: 'Take control' });
  await page.waitForFunction(() => !document.getElementById('take-control').disabled, null, { timeout: 30_000 });
  await takeControl.click();
  assert.equal(await takeControl.getAttribute('aria-pressed'), 'true');
  assert.match(await page.locator('#control-state').textContent(), /1280 × 720/);
  const moveTo = async (px, py) => {
    const p = await videoPoint(page, px, py, monitor.width, monitor.height);
    await page.mouse.move(p.x, p.y);
  };
  const motionAt = (px, py, since) => client.waitFor((l) => l.type === 'motion' && l.x === px && l.y === py,
    { since, what: `motion at (${px}, ${py})` });

  // The pointer lands on the stream's pixel exactly, corners included. Not the centre first: the
  // desktop may have put the pointer there already, and a move to where it is reports nothing.
  for (const [px, py] of [[0, 0], [640, 360], [1279, 719], [1, 718], [1278, 1], [123, 457]]) {
    const since = client.lines.length;
    await moveTo(px, py);
    await motionAt(px, py, since);
  }

  // Each button, pressed and released where the pointer is.
  await moveTo(700, 400);
  for (const [button, number] of [['left', 1], ['middle', 2], ['right', 3]]) {
    const since = client.lines.length;
    await page.mouse.down({ button });
    await client.waitFor((l) => l.type === 'button' && l.button === number && l.pressed, { since, what: `${button} pressed` });
    await page.mouse.up({ button });
    await client.waitFor((l) => l.type === 'button' && l.button === number && !l.pressed, { since, what: `${button} released` });
  }

  // The wheel, one notch each way.
  for (const [dy, direction] of [[100, 'down'], [-100, 'up']]) {
    const since = client.lines.length;
    await page.mouse.wheel(0, dy);
    await client.waitFor((l) => l.type === 'scroll' && l.direction === direction, { since, what: `scroll ${direction}` });
  }

  // Keys: characters as typed, in order, and a named key; nothing stays held.
  await page.locator('#screen').focus();
  let since = client.lines.length;
  await page.keyboard.type('Hi5');
  await page.keyboard.press('Enter');
  await client.waitFor((l) => l.type === 'key' && l.keyval === 0xff0d && !l.pressed, { since, what: 'Enter released' });
  const typed = client.lines.slice(since).filter((l) => l.type === 'key' && l.pressed && l.string).map((l) => l.string);
  assert.deepEqual(typed, ['H', 'i', '5', '\r']);
  const pressed = new Map();
  for (const l of client.lines.slice(since).filter((e) => e.type === 'key')) pressed.set(l.keyval, l.pressed);
  assert.deepEqual([...pressed].filter(([, down]) => down), [], 'keys still held');

  // Control off: a move stays on the technician's side.
  await takeControl.click();
  assert.equal(await takeControl.getAttribute('aria-pressed'), 'false');
  since = client.lines.length;
  await moveTo(900, 600);
  await takeControl.click();
  await moveTo(50, 60);
  await motionAt(50, 60, since);
  assert.equal(client.lines.slice(since).filter((l) => l.type === 'motion' && l.x === 900 && l.y === 600).length, 0,
    'a move was applied while control was off');
});

// Mutter's remote-desktop sessions: the desktop's side of the portal sessions (the scripted
// customer's own have ended with it). The desktop's side of a cancelled dialog stays until the
// client leaves (xdg-desktop-portal-gnome 43), never started: it shares nothing.
function desktopSessions() {
  const tree = execFileSync('gdbus', ['introspect', '--session', '--dest', 'org.gnome.Mutter.RemoteDesktop',
    '--object-path', '/org/gnome/Mutter/RemoteDesktop/Session'], { encoding: 'utf8' });
  // Named u1, u2, … in the order mutter made them.
  return [...tree.matchAll(/^\s*node ([^/\s]+) \{/gm)].map((m) => m[1])
    .sort((a, b) => Number(a.slice(1)) - Number(b.slice(1)));
}

test('stop sharing closes the desktop session that shared the screen', { timeout: 120_000 }, async () => {
  const sharing = desktopSessions();
  assert.deepEqual(await invoke.call('stop_native_stream'), { code, state: 'declined' });
  await page.waitForFunction((c) => document.querySelector(`tr[data-code="${c}"] td:nth-child(4)`)
    ?.textContent === 'declined', code);
  // The newest session is the one that shares.
  const ours = sharing.at(-1);
  const deadline = Date.now() + 15_000;
  while (desktopSessions().includes(ours) && Date.now() < deadline) {
    await new Promise((r) => { setTimeout(r, 100); });
  }
  assert.deepEqual(desktopSessions(), sharing.slice(0, -1), `the desktop still shares the screen (${ours})`);
  await assert.rejects(invoke.call('start_native_stream'),
    { code: 'allow_first', message: "Allow the technician's request in Tellura first." });
  await invoke.close();
});
