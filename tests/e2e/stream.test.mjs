// The whole support flow on one machine: the client driven through tellura-invoke, the
// development server, and Chromium running the technician console. The test runs inside a
// private network namespace (tests/support/netns-run), so no packet leaves the machine.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startXvfb, setRootColour, startDevServer, startInvoke, launchChromium, sampleVideo, near,
  recordControlTexts, tempDir, stopAll,
} from './harness.mjs';

after(stopAll);

test('the technician sees the customer screen and follows its changes', { timeout: 120_000 }, async (t) => {
  const x = await startXvfb(1920, 1080);
  setRootColour(x.display, '#d02030');
  const server = await startDevServer();
  const invoke = startInvoke({ caFile: server.caFile, display: x.display, home: tempDir('tellura-home-') });
  const browser = await launchChromium();
  t.after(() => browser.close());
  const page = await browser.newPage();
  page.on('console', (m) => { if (m.type() === 'error') console.error('console page:', m.text()); });
  // What arrives on the client's "control" data channel, beside whatever the console does.
  await recordControlTexts(page);

  const started = await invoke.call('start_session', { name: 'E2E customer', server: server.apiUrl });
  assert.equal(started.state, 'waiting_for_technician');

  // The technician finds the device by its session code and asks to connect.
  await page.goto(server.consoleUrl);
  const row = page.locator(`tr[data-code="${started.code}"]`);
  await row.getByRole('button', { name: 'Request connection' }).click();
  await page.waitForFunction((code) =>
    document.querySelector(`tr[data-code="${code}"] td:nth-child(4)`)?.textContent === 'consent_requested',
  started.code);
  assert.equal((await invoke.call('session_status')).state, 'consent_requested');

  assert.deepEqual(await invoke.call('answer_consent', { allow: true }),
    { code: started.code, state: 'consent_granted' });

  // The console answers the stream offer once it has been posted.
  const answered = server.nextRequest(/POST \/api\/sessions\/.*\/stream-answer -> 200/);
  assert.equal(await invoke.call('start_native_stream'), null);
  await answered;
  assert.equal(await invoke.call('native_session_answer'), true);

  await page.waitForFunction(() => {
    const v = document.getElementById('screen');
    return v && v.videoWidth === 1920 && v.videoHeight === 1080 && v.readyState >= 2;
  }, null, { timeout: 30_000 });

  // Chromium answers the control channel too: it opens and first gives the shared display's
  // size in screen pixels, and the stream's size beside it.
  await page.waitForFunction(() => window.controlTexts.length > 0, null, { timeout: 30_000 });
  assert.deepEqual(JSON.parse(await page.evaluate(() => window.controlTexts[0])),
    { type: 'display', width: 1920, height: 1080, stream_width: 1920, stream_height: 1080 });

  // Away from the centre, where the pointer is drawn.
  for (const colour of ['#d02030', '#2070c0']) {
    setRootColour(x.display, colour);
    let rgb;
    for (let tries = 0; tries < 200; tries++) {
      rgb = await sampleVideo(page, 100, 100);
      if (near(rgb, colour) && near(await sampleVideo(page, 1800, 975), colour)) break;
    }
    assert.ok(near(rgb, colour), `expected ${colour} in the decoded picture, got rgb(${rgb})`);
  }

  const stats = await page.evaluate(async () => {
    const v = document.getElementById('screen');
    return { width: v.videoWidth, height: v.videoHeight, frames: v.getVideoPlaybackQuality().totalVideoFrames };
  });
  assert.equal(stats.width, 1920);
  // The screen is captured when it changes: at least the first picture and one per change.
  assert.ok(stats.frames >= 3, `only ${stats.frames} frames decoded`);

  // The customer stops sharing: the consent is withdrawn at the server, and nothing starts
  // again without the customer.
  const stateCell = (code) => document.querySelector(`tr[data-code="${code}"] td:nth-child(4)`)?.textContent;
  assert.deepEqual(await invoke.call('stop_native_stream'), { code: started.code, state: 'declined' });
  await page.waitForFunction((code) =>
    document.querySelector(`tr[data-code="${code}"] td:nth-child(4)`)?.textContent === 'declined',
  started.code);
  await assert.rejects(invoke.call('start_native_stream'),
    { code: 'allow_first', message: "Allow the technician's request in Tellura first." });

  // The technician asks again; once the customer allows, a new stream reaches the console.
  await row.getByRole('button', { name: 'Request connection' }).click();
  await page.waitForFunction((code) =>
    document.querySelector(`tr[data-code="${code}"] td:nth-child(4)`)?.textContent === 'consent_requested',
  started.code);
  await invoke.call('answer_consent', { allow: true });
  const answeredAgain = server.nextRequest(/POST \/api\/sessions\/.*\/stream-answer -> 200/);
  assert.equal(await invoke.call('start_native_stream'), null);
  await answeredAgain;
  assert.equal(await invoke.call('native_session_answer'), true);
  setRootColour(x.display, '#20a040');
  let rgb;
  for (let tries = 0; tries < 300; tries++) {
    rgb = await sampleVideo(page, 100, 100);
    if (near(rgb, '#20a040')) break;
  }
  assert.ok(near(rgb, '#20a040'), `the second stream shows rgb(${rgb})`);
  assert.equal(await page.evaluate(stateCell, started.code), 'consent_granted');

  await invoke.close();
});
