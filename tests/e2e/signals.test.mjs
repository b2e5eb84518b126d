// The application (its window on Xvfb) streams to the technician's console in Chromium, and the
// technician holds a key and a button through it; then the process is asked to end by a
// signal. What the technician held is let go (an X client sees it released) and the process
// exits with status 0.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startXvfb, setRootColour, startDevServer, launchChromium, startInputProbe, startAppWindow,
  allowInWindow, videoPoint, tempDir, stopAll,
  waitForHeld as harnessWaitForHeld,
} from './harness.mjs';

let x;
let server;
let browser;
let page;
let probe;

before(async () => {
  x = await startXvfb(1920, 1080);
  setRootColour(x.display, '#2070c0');
  // Away from the window, which opens at the top left.
  probe = await startInputProbe(x.display, 1200, 100);
  server = await startDevServer({ port: 18454, consolePort: 18091 });
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
});

after(async () => {
  await browser?.close();
  await probe?.close();
  stopAll();
});

const waitForHeld = (held, what) => harnessWaitForHeld(probe, held, what);

test('SIGTERM during a stream releases what the technician holds and exits with status 0', { timeout: 180_000 }, async () => {
  const registered = server.nextRequest(/POST \/v1\/assist\/start -> 200/);
  const app = startAppWindow({ display: x.display, server, home: tempDir('tellura-signals-home-') });
  await registered;
  await page.goto(server.consoleUrl);
  const row = page.locator('tr[data-code]').first();
  await row.getByRole('button', { name: 'Request connection' }).click();
  const code = await row.getAttribute('data-code');
  const answered = server.nextRequest(/stream-answer -> 200/);
  await allowInWindow({ app, server, code });
  await answered;

  // Control, once the channel is open and the client has announced the monitor.
  await page.waitForFunction(() => !document.getElementById('take-control').disabled, null, { timeout: 30_000 });
  await page.getByRole('button', { name: 'Take control' }).click();
  // Over the desktop, away from the window and the probe.
  const over = await videoPoint(page, 1500, 800, 1920, 1080);
  await page.mouse.move(over.x, over.y);
  await page.locator('#screen').focus();
  await page.keyboard.down('Shift');
  await page.mouse.down();
  const held = await waitForHeld((s) => s.buttons.length > 0 && s.keys.length > 0, 'Shift and left');
  assert.deepEqual(held.buttons, [1]);

  app.process.kill('SIGTERM');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
  const after = await probe.query();
  assert.deepEqual([after.buttons, after.keys], [[], []], 'still held after the process ended');
  await page.mouse.up();
  await page.keyboard.up('Shift');
});
