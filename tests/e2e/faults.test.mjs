// Faults around a running stream: the technician vanishes without closing, and the support
// server dies. The client keeps answering with its documented messages and the screen keeps
// flowing to a connected technician, because media does not pass through the server.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startXvfb, setRootColour, startDevServer, startInvoke, launchChromium, openSupportSession,
  sampleVideo, near, tempDir, stopAll,
} from './harness.mjs';

after(stopAll);

async function connect(page, server, invoke) {
  let answered = server.nextRequest(/stream-answer -> 200/);
  assert.equal(await invoke.call('start_native_stream'), null);
  // A console page that opens while an older offer is still posted may answer that one first;
  // the answer to the new offer follows.
  let applied = false;
  for (let tries = 0; tries < 3 && !applied; tries++) {
    await answered;
    answered = server.nextRequest(/stream-answer -> 200/);
    applied = await invoke.call('native_session_answer');
  }
  assert.equal(applied, true);
  await page.waitForFunction(() => document.getElementById('screen')?.videoWidth === 1280,
    null, { timeout: 30_000 });
}

// Whether one of the next 200 decoded frames shows `colour` (the first frames after a key frame
// can still be on their way to the new picture).
async function showsColour(page, colour) {
  for (let i = 0; i < 200; i++) {
    if (near(await sampleVideo(page, 100, 100), colour)) return true;
  }
  return false;
}

test('technician vanishing and server dying', { timeout: 180_000 }, async (t) => {
  const x = await startXvfb(1280, 720);
  setRootColour(x.display, '#20a040');
  const server = await startDevServer({ port: 18445, consolePort: 18082 });
  const invoke = startInvoke({ caFile: server.caFile, display: x.display, home: tempDir('tellura-home-') });
  const browser = await launchChromium();
  t.after(() => browser.close());

  let page = await browser.newPage();
  const started = await openSupportSession({ invoke, server, page, name: 'Faults' });
  await connect(page, server, invoke);

  // The technician's browser tab disappears without any goodbye.
  await page.close();
  assert.equal((await invoke.call('session_status')).state, 'consent_granted');

  // A new technician page picks the session up again and gets a fresh stream.
  page = await browser.newPage();
  await page.goto(server.consoleUrlFor(started.code));
  await connect(page, server, invoke);
  assert.ok(await showsColour(page, '#20a040'), 'the new technician sees no picture');

  // The support server dies: commands fail with their messages, the picture keeps flowing.
  server.process.kill('SIGKILL');
  await new Promise((r) => server.process.once('exit', r));
  await assert.rejects(invoke.call('session_status'),
    { code: 'session_unavailable', message: 'The support session is no longer available.' });
  await assert.rejects(invoke.call('native_session_answer'),
    { code: 'answer_check_failed', message: "Could not check for the technician's secure connection." });
  setRootColour(x.display, '#e0c020');
  assert.ok(await showsColour(page, '#e0c020'), 'the stream stopped with the server');
  // A new start ends the running stream first, whatever then becomes of the new one.
  await assert.rejects(invoke.call('start_native_stream'),
    { code: 'stream_not_published', message: 'Could not publish the secure native screen stream.' });

  await invoke.close();
});
