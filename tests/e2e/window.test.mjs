// The whole flow through the real window: the application (its page, bridge and command
// worker) registers with the development server, the technician asks to connect from the
// console, the customer presses "Allow connection" in the window, and the console shows the
// customer's screen. Then the customer pauses the technician's control in the window and resumes
// it, and the console follows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startXvfb, setRootColour, startDevServer, launchChromium, sampleVideo, near, tempDir, stopAll,
  startAppWindow, allowInWindow, windowId, clickInWindow, windowPicture, findRun, startInputProbe,
  waitForPointer, videoPoint,
} from './harness.mjs';

// The page's secondary button (Pause control, Resume control): the only one of its grey while a
// stream runs.
const secondaryGrey = 0xe5e7eb;

let x;
let server;
let app;
let browser;
let page;
let probe;

before(async () => {
  x = await startXvfb(1920, 1080);
  setRootColour(x.display, '#2070c0');
  // Away from the window, which opens at the top left.
  probe = await startInputProbe(x.display, 1200, 100);
  server = await startDevServer({ port: 18446, consolePort: 18083 });
  browser = await launchChromium();
  page = await browser.newPage();
  // Counts what the console sends on its control channel.
  await page.addInitScript(() => {
    window.controlSends = 0;
    const send = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function (data) {
      window.controlSends += 1;
      return send.call(this, data);
    };
  });
});

after(async () => {
  await browser?.close();
  await probe?.close();
  stopAll();
});

test('consent given in the window starts the stream the technician sees', { timeout: 180_000 }, async () => {
  // The page registers by itself as soon as it has loaded.
  const registered = server.nextRequest(/POST \/v1\/assist\/start -> 200/);
  app = startAppWindow({ display: x.display, server, home: tempDir('tellura-window-home-') });

  // The console lists the device once it has registered.
  await registered;
  await page.goto(server.consoleUrl);
  const row = page.locator('tr[data-code]').first();
  await row.getByRole('button', { name: 'Request connection' }).click();
  const code = await row.getAttribute('data-code');

  const answered = server.nextRequest(/stream-answer -> 200/);
  await allowInWindow({ app, server, code });
  await answered;

  await page.waitForFunction(() => document.getElementById('screen')?.videoWidth === 1920, null,
    { timeout: 30_000 });
  // The desktop around the window, and the page's own background inside it (#fff7f7).
  let desktop;
  let inside;
  for (let i = 0; i < 200; i++) {
    desktop = await sampleVideo(page, 1800, 900);
    inside = await sampleVideo(page, 10, 10);
    if (near(desktop, '#2070c0') && near(inside, '#fff7f7')) break;
  }
  assert.ok(near(desktop, '#2070c0'), `desktop: rgb(${desktop})`);
  assert.ok(near(inside, '#fff7f7'), `window: rgb(${inside})`);
});

// The page's secondary button as the window shows it, once its label differs from `unlike` (the
// button's pixels in an earlier picture): the centre of its first grey row, and the picture.
async function secondaryButton(window, unlike, what) {
  const deadline = Date.now() + 20_000;
  for (;;) {
    const picture = windowPicture(app, window);
    const run = findRun(picture, secondaryGrey, 100);
    if (run && (!unlike || buttonPixels(picture, run) !== unlike)) {
      return { x: run.x + Math.floor(run.length / 2), y: run.y + 4, pixels: buttonPixels(picture, run) };
    }
    if (Date.now() > deadline) assert.fail(`the window never showed ${what}`);
  }
}

// The button's pixels from its first grey row down, as text to compare.
function buttonPixels(picture, run) {
  const rows = [];
  for (let y = run.y; y < Math.min(picture.height, run.y + 40); y++) {
    for (let px = run.x; px < run.x + run.length; px++) rows.push(picture.at(px, y));
  }
  return rows.join(',');
}

test('Pause control in the window holds the technician back until Resume control', { timeout: 120_000 }, async () => {
  assert.ok(app, 'the stream of the first test runs');
  const window = windowId(app);
  const takeControl = page.getByRole('button', { name: 'Take control' });
  const note = page.locator('#control-note');
  await page.waitForFunction(() => !document.getElementById('take-control').disabled, null, { timeout: 30_000 });
  await takeControl.click();
  // The technician's pointer reaches the probe's window (over its list).
  const [lx, ly, lw, lh] = probe.ready.list;
  const [px, py] = [lx + Math.floor(lw / 2) - 60, ly + Math.floor(lh / 2) - 30];
  const at = await videoPoint(page, px, py, 1920, 1080);
  await page.mouse.move(at.x, at.y);
  await waitForPointer(probe, px, py);

  // The page offers Pause control once it sees control active; the customer presses it.
  const pause = await secondaryButton(window, null, 'Pause control');
  clickInWindow(app, window, pause.x, pause.y);
  await page.waitForFunction(() => document.getElementById('control-note').textContent === 'Control paused by the customer',
    null, { timeout: 10_000 });
  assert.equal(await note.isVisible(), true);
  assert.equal(await takeControl.getAttribute('aria-pressed'), 'true', 'Take control keeps its state');

  // Paused: the console sends nothing, whatever the technician does over the video.
  const sends = await page.evaluate(() => window.controlSends);
  const elsewhere = await videoPoint(page, px + 40, py + 30, 1920, 1080);
  await page.mouse.move(elsewhere.x, elsewhere.y);
  await page.locator('#screen').focus();
  await page.keyboard.press('a');
  await page.mouse.click(elsewhere.x, elsewhere.y);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await page.evaluate(() => window.controlSends), sends, 'the console sent input while paused');

  // Resume control, in the button's place once its label has changed.
  const resume = await secondaryButton(window, pause.pixels, 'Resume control');
  clickInWindow(app, window, resume.x, resume.y);
  await page.waitForFunction(() => document.getElementById('control-note').textContent === '', null, { timeout: 10_000 });
  assert.equal(await note.isVisible(), false);
  // The technician's moves land again.
  const back = await videoPoint(page, px + 60, py + 10, 1920, 1080);
  await page.mouse.move(back.x, back.y);
  await waitForPointer(probe, px + 60, py + 10);
});
