// The console's "Fit" and "1:1" views: Chromium in a window smaller than the customer's
// 1920 x 1080 screen, so that the 1:1 picture scrolls inside its frame. A click at a scrolled
// position must land on the screen pixel under the technician's pointer, the choice must survive
// a reload, and Fit must map as before. The pointer is read back from the X server through
// tests/support/input_probe, whose window sits at the bottom right of the screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startXvfb, setRootColour, startDevServer, startInvoke, launchChromium, openSupportSession,
  startInputProbe, waitForPointer, waitForHeld, videoPoint, recordControlTexts, tempDir, stopAll,
} from './harness.mjs';

const screen = { width: 1920, height: 1080 };

let server;
let invoke;
let browser;
let page;
let probe;

after(async () => {
  await browser?.close();
  await probe?.close();
  stopAll();
});

// By id: after a reload the viewer stays hidden until a stream comes, and hidden buttons have
// no role for getByRole.
const viewButton = (name) => page.locator(name === 'Fit' ? '#view-fit' : '#view-actual');

async function pressed(name) {
  return (await viewButton(name).getAttribute('aria-pressed')) === 'true';
}

// The stream's full size as the 1:1 view sizes itself by: the greeting's stream size where the
// client sends one, else the decoded picture's.
function streamSize() {
  return page.evaluate(() => {
    const greeting = window.controlTexts.map((t) => JSON.parse(t)).find((m) => m.type === 'display');
    const video = document.getElementById('screen');
    return greeting?.stream_width
      ? { width: greeting.stream_width, height: greeting.stream_height }
      : { width: video.videoWidth, height: video.videoHeight };
  });
}

// Scrolls the frame to (left, top), brings it into the page's view, and moves the pointer to
// where the page shows the centre of screen pixel (px, py); fails if that is not inside the
// frame's visible area (the click would land on something else) or if the frame did not scroll.
async function pointAtScrolled(left, top, px, py) {
  await page.evaluate(([l, t]) => {
    const frame = document.getElementById('screen-frame');
    frame.scrollIntoView({ block: 'start', inline: 'start' });
    frame.scrollTo(l, t);
  }, [left, top]);
  const p = await videoPoint(page, px, py, screen.width, screen.height);
  const visible = await page.evaluate(() => {
    const frame = document.getElementById('screen-frame');
    const box = frame.getBoundingClientRect();
    return {
      left: box.left + frame.clientLeft,
      top: box.top + frame.clientTop,
      right: box.left + frame.clientLeft + frame.clientWidth,
      bottom: box.top + frame.clientTop + frame.clientHeight,
      scrolled: [frame.scrollLeft, frame.scrollTop],
    };
  });
  assert.ok(p.x > visible.left && p.x < visible.right && p.y > visible.top && p.y < visible.bottom,
    `pixel (${px}, ${py}) is shown at (${p.x}, ${p.y}), outside the frame's visible ` +
    `${JSON.stringify(visible)}`);
  assert.notDeepEqual(visible.scrolled, [0, 0], 'the frame did not scroll');
  await page.mouse.move(p.x, p.y);
  await waitForPointer(probe, px, py);
}

// A press and release at the pointer, as the X server sees them.
async function clickHere() {
  await page.mouse.down();
  const held = await waitForHeld(probe, (s) => s.buttons.length > 0, 'the left button');
  assert.deepEqual(held.buttons, [1]);
  await page.mouse.up();
  await waitForHeld(probe, (s) => s.buttons.length === 0, 'the left button after its release');
}

before(async () => {
  const x = await startXvfb(screen.width, screen.height);
  setRootColour(x.display, '#2070c0');
  probe = await startInputProbe(x.display, 1220, 580);
  server = await startDevServer({ port: 18455, consolePort: 18092 });
  invoke = startInvoke({ caFile: server.caFile, display: x.display, home: tempDir('tellura-view-home-') });
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  page.on('console', (m) => { if (m.type() === 'error') console.error('console page:', m.text()); });
  await recordControlTexts(page);
  await openSupportSession({ invoke, server, page, name: 'View customer' });
  const answered = server.nextRequest(/stream-answer -> 200/);
  assert.equal(await invoke.call('start_native_stream'), null);
  await answered;
  assert.equal(await invoke.call('native_session_answer'), true);
  await page.waitForFunction(() => document.getElementById('screen').videoWidth > 0 &&
    !document.getElementById('take-control').disabled, null, { timeout: 30_000 });
  await page.getByRole('button', { name: 'Take control' }).click();
});

test('1:1 shows one stream pixel per device pixel and a scrolled click lands exactly', async () => {
  assert.ok(await pressed('Fit'), 'a console without a stored choice starts in Fit');
  await page.getByRole('group', { name: 'View' }).getByRole('button', { name: '1:1', exact: true }).click();
  assert.ok(await pressed('1:1'));
  assert.ok(!(await pressed('Fit')));

  const size = await streamSize();
  const box = await page.locator('#screen').boundingBox();
  assert.deepEqual([box.width, box.height], [size.width, size.height]);
  const overflow = await page.evaluate(() => {
    const frame = document.getElementById('screen-frame');
    return [frame.scrollWidth > frame.clientWidth, frame.scrollHeight > frame.clientHeight];
  });
  assert.deepEqual(overflow, [true, true], 'the 1:1 picture does not overflow its frame');

  // Deep into the picture, then back near its top left: the mapping follows the scroll.
  await pointAtScrolled(1000, 400, 1500, 760);
  await clickHere();
  await pointAtScrolled(200, 100, 517, 333);
  await clickHere();

  // On a screen of twice the pixel density the picture takes half the CSS pixels. (Headless
  // Chromium's emulated density fires no resolution media-query change, so the view is chosen
  // again to lay it out anew.)
  const cdp = await page.context().newCDPSession(page);
  const density = async (deviceScaleFactor) => {
    await cdp.send('Emulation.setDeviceMetricsOverride',
      { width: 800, height: 600, deviceScaleFactor, mobile: false });
    await viewButton('Fit').click();
    await viewButton('1:1').click();
    const shown = await page.locator('#screen').boundingBox();
    assert.deepEqual([shown.width, shown.height],
      [size.width / deviceScaleFactor, size.height / deviceScaleFactor]);
  };
  await density(2);
  await density(1);
});

test('Fit letterboxes the whole picture and maps as before', async () => {
  await viewButton('Fit').click();
  assert.ok(await pressed('Fit'));
  const fit = await page.evaluate(() => {
    const frame = document.getElementById('screen-frame');
    const box = document.getElementById('screen').getBoundingClientRect();
    return { width: box.width, scrolls: frame.scrollWidth > frame.clientWidth, pageWidth: innerWidth };
  });
  assert.ok(fit.width < fit.pageWidth, `the Fit picture is ${fit.width} wide`);
  assert.equal(fit.scrolls, false);
  await page.locator('#screen').evaluate((video) => video.scrollIntoView({ block: 'start' }));
  for (const [px, py] of [[0, 0], [1919, 1079], [960, 540], [1301, 817]]) {
    const p = await videoPoint(page, px, py, screen.width, screen.height);
    await page.mouse.move(p.x, p.y);
    await waitForPointer(probe, px, py);
  }
  await clickHere();
});

test('the choice survives a reload', async () => {
  for (const name of ['1:1', 'Fit']) {
    await viewButton(name).evaluate((button) => button.click());
    await page.reload();
    assert.ok(await pressed(name), `after a reload, "${name}" is not pressed`);
    assert.ok(await page.locator('#screen-frame').evaluate(
      (frame, mode) => frame.classList.contains(mode), name === 'Fit' ? 'fit' : 'actual'));
  }
});
