// A cancelled desktop question on a Wayland desktop (runs inside tests/support/gnome-session-run):
// the client driven through tellura-invoke, the development server and Chromium running the
// technician console. The customer's Allow raises the desktop's own sharing dialog, which the
// scripted customer (portal-dialog) cancels. The shared case runs in a session of its own
// (wayland_stream.test.mjs): the desktop's second dialog of a session cannot always be answered
// by the scripted customer (tests/support/portal-dialog says why).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { stopAll } from './harness.mjs';
import { answerDesktopDialog, requestedSession } from './wayland.mjs';

const CANCELLED = "You cancelled your desktop's screen-sharing question. Press Allow to be asked again, then choose Share.";

let server;
let invoke;
let browser;
let code;

after(async () => {
  await browser?.close();
  stopAll();
});

before(async () => {
  ({ server, invoke, browser, code } = await requestedSession({
    port: 18453, consolePort: 18090, homePrefix: 'tellura-wayland-refusal-home-',
  }));
});

test('a cancelled desktop question refuses the stream with its own text and posts no offer', { timeout: 180_000 }, async () => {
  // The customer's Allow raises the desktop's question at once; they cancel it.
  const cancelled = answerDesktopDialog('cancel');
  assert.deepEqual(await invoke.call('answer_consent', { allow: true }), { code, state: 'consent_granted' });
  await cancelled;
  await assert.rejects(invoke.call('start_native_stream'), { code: 'sharing_dismissed', message: CANCELLED });
  assert.equal(server.log.filter((l) => /native-offer/.test(l)).length, 0, 'an offer was posted');
});
