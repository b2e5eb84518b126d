// The technician drives the customer's input through the console: Chromium runs the console,
// the client streams one monitor of an Xvfb screen split in two (the shared one, listed first,
// to the right of the other), and a real GTK client (tests/support/input_probe) reports what
// reaches it. Every step waits for what the X server or the probe reports.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startXvfb, setRootColour, setMonitors, startDevServer, startInvoke, launchChromium,
  openSupportSession, startInputProbe, waitForPointer, videoPoint, tempDir, stopAll,
  recordPeerConnections,
  waitForHeld as harnessWaitForHeld,
} from './harness.mjs';

// The shared monitor: 800 x 600 at (800, 0) of a 1600 x 600 screen.
const monitor = { x: 800, y: 0, width: 800, height: 600 };

let x;
let server;
let invoke;
let browser;
let page;
let probe;
let code;

after(async () => {
  await browser?.close();
  await probe?.close();
  stopAll();
});

const takeControl = () => page.getByRole('button', { name: 'Take control' });

// Starts a stream, lets the console answer it and waits until the console may take control
// (the control channel is open and the client has announced the monitor).
async function startStream() {
  const answered = server.nextRequest(/stream-answer -> 200/);
  assert.equal(await invoke.call('start_native_stream'), null);
  await answered;
  assert.equal(await invoke.call('native_session_answer'), true);
  await page.waitForFunction(() => document.getElementById('screen')?.videoWidth === 800, null,
    { timeout: 30_000 });
  await page.waitForFunction(() => !document.getElementById('take-control').disabled, null,
    { timeout: 30_000 });
}

async function allowAgain() {
  await page.locator(`tr[data-code="${code}"]`).getByRole('button', { name: 'Request connection' }).click();
  await page.waitForFunction((c) => document.querySelector(`tr[data-code="${c}"] td:nth-child(4)`)
    ?.textContent === 'consent_requested', code);
  await invoke.call('answer_consent', { allow: true });
}

async function setControl(on) {
  if ((await takeControl().getAttribute('aria-pressed')) !== String(on)) await takeControl().click();
  assert.equal(await takeControl().getAttribute('aria-pressed'), String(on));
}

// Page point over the video for a point of the X screen inside the shared monitor.
function pointFor(rootX, rootY) {
  return videoPoint(page, rootX - monitor.x, rootY - monitor.y, monitor.width, monitor.height);
}

async function moveTo(rootX, rootY) {
  const p = await pointFor(rootX, rootY);
  await page.mouse.move(p.x, p.y);
}

async function clickAt(rootX, rootY) {
  const p = await pointFor(rootX, rootY);
  await page.mouse.click(p.x, p.y);
}

const centre = ([left, top, width, height]) => [left + Math.floor(width / 2), top + Math.floor(height / 2)];

async function entryText(text, since = 0) {
  try {
    return await probe.waitFor((l) => l.event === 'entry' && l.text === text,
      { since, what: `entry text ${JSON.stringify(text)}` });
  } catch (error) {
    const last = probe.lines.filter((l) => l.event === 'entry').at(-1);
    throw new Error(`${error.message}; the entry holds ${JSON.stringify(last?.text)}`);
  }
}

const waitForHeld = (held, what) => harnessWaitForHeld(probe, held, what);

function nothingHeld() {
  return waitForHeld((s) => s.buttons.length === 0 && s.keys.length === 0, 'still held');
}

before(async () => {
  x = await startXvfb(1600, 600);
  setMonitors(x.display, ['left 800/211x600/158+0+0', '*right 800/211x600/158+800+0']);
  setRootColour(x.display, '#2070c0');
  probe = await startInputProbe(x.display, 850, 50);
  server = await startDevServer({ port: 18448, consolePort: 18085 });
  invoke = startInvoke({ caFile: server.caFile, display: x.display, home: tempDir('tellura-control-home-') });
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on('console', (m) => { if (m.type() === 'error') console.error('console page:', m.text()); });
  await recordPeerConnections(page);
  // For the tests of hostile input only: the console's control channel, as the page sends on it.
  await page.addInitScript(() => {
    const send = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function (data) {
      window.controlChannel = this;
      return send.call(this, data);
    };
  });
  ({ code } = await openSupportSession({ invoke, server, page, name: 'Control customer' }));
  await startStream();
  // A box of another shape than the picture: the picture is letterboxed left and right, and
  // shown smaller than the monitor.
  await page.addStyleTag({ content: '#screen { width: 1000px; height: 450px; max-width: none; }' });
  await setControl(true);
  assert.match(await page.locator('#control-state').textContent(), /800 × 600/);
});

test('pointer positions land on the shared monitor exactly', async () => {
  const pixels = [[0, 0], [799, 599], [400, 300], [1, 598], [798, 1], [123, 457], [0, 599]];
  for (const [px, py] of pixels) {
    const p = await videoPoint(page, px, py, monitor.width, monitor.height);
    await page.mouse.move(p.x, p.y);
    await waitForPointer(probe, monitor.x + px, monitor.y + py);
  }
  // Beyond the picture, in the letterbox bar: held to the monitor's edge.
  const box = await page.locator('#screen').boundingBox();
  await page.mouse.move(box.x + 10, box.y + box.height / 2);
  const p = await videoPoint(page, 0, 300, monitor.width, monitor.height);
  assert.ok(box.x + 10 < p.x - 1, 'the test point is not in the letterbox bar');
  await waitForPointer(probe, monitor.x, monitor.y + 300);
});

test('a drag selects text in an X client', async () => {
  const cells = probe.ready.chars;
  // From the left edge of character 6 ("bravo") to the left edge of character 25, after "delta".
  const [sx, sy, , sh] = cells[6];
  const [ex, ey, , eh] = cells[25];
  const since = probe.lines.length;
  await moveTo(sx + 2, sy + Math.floor(sh / 2));
  await page.mouse.down();
  const end = await pointFor(ex + 2, ey + Math.floor(eh / 2));
  await page.mouse.move(end.x, end.y, { steps: 8 });
  await page.mouse.up();
  await probe.waitFor((l) => l.event === 'selection' && l.start === 6 && l.end === 25,
    { since, what: 'selection of 6..25' });
  await nothingHeld();
});

test('the wheel scrolls an X client by whole notches', async () => {
  // A scroll that does not come says what came instead and where the pointer is: a wheel away
  // from the list scrolls nothing.
  const scrolled = async (since, match, what) => {
    try {
      return await probe.waitFor((l) => l.event === 'scroll' && match(l.value), { since, what });
    } catch (error) {
      const values = probe.lines.slice(since).filter((l) => l.event === 'scroll').map((l) => l.value);
      const { x: px, y: py } = await probe.query();
      throw new Error(`${error.message}; scrolled to [${values}], the pointer at (${px}, ${py}), ` +
        `the list at ${JSON.stringify(probe.ready.list)}`);
    }
  };
  await moveTo(...centre(probe.ready.list));
  let since = probe.lines.length;
  await page.mouse.wheel(0, 100);
  const step = (await scrolled(since, () => true, 'a scroll')).value;
  assert.ok(step > 0, `one notch down scrolled to ${step}`);
  // Half a notch twice is one notch; two notches at once are two.
  since = probe.lines.length;
  await page.mouse.wheel(0, 50);
  await page.mouse.wheel(0, 50);
  await page.mouse.wheel(0, 200);
  await scrolled(since, (v) => Math.abs(v - 4 * step) < 0.01, `scroll to 4 notches (${4 * step})`);
  since = probe.lines.length;
  await page.mouse.wheel(0, -400);
  await scrolled(since, (v) => v === 0, 'scroll back to 0');
  const after = probe.lines.slice(since).filter((l) => l.event === 'scroll').map((l) => l.value);
  assert.ok(after.every((v) => v >= 0), `scrolled past the top: ${after}`);
});

test('keys with modifiers and typed text reach an X client', async () => {
  let since = probe.lines.length;
  await clickAt(...centre(probe.ready.entry));
  await page.keyboard.type('abc');
  await entryText('abc', since);

  // Text through the text box: characters off the layout, one outside the basic plane.
  since = probe.lines.length;
  await page.locator('#text').fill('é€Ж😀 ok');
  await page.locator('#text').press('Enter');
  await entryText('abcé€Ж😀 ok', since);

  // Ctrl+A selects everything in the entry, BackSpace deletes it.
  await page.locator('#screen').focus();
  since = probe.lines.length;
  await page.keyboard.press('Control+a');
  await page.keyboard.press('Backspace');
  await entryText('', since);
  since = probe.lines.length;
  await page.keyboard.type('Hi');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('Shift+Home');
  await page.keyboard.type('X');
  await entryText('Xi', since);
  await nothingHeld();
});

test('turning control off releases what the technician holds', async () => {
  await moveTo(...centre(probe.ready.list));
  await page.keyboard.down('Shift');
  await page.mouse.down();
  const held = await waitForHeld((s) => s.buttons.length > 0 && s.keys.length > 0, 'Shift and left');
  assert.deepEqual(held.buttons, [1]);
  assert.equal(held.keys.length, 1);
  // Off without the video losing focus first.
  await takeControl().evaluate((button) => button.click());
  assert.equal(await takeControl().getAttribute('aria-pressed'), 'false');
  await nothingHeld();
  await page.mouse.up();
  await page.keyboard.up('Shift');
  // Off means nothing is sent: a move stays on the technician's side.
  const since = probe.lines.length;
  await moveTo(monitor.x + 700, 500);
  await setControl(true);
  await moveTo(monitor.x + 10, 10);
  await waitForPointer(probe, monitor.x + 10, 10);
  const moves = probe.lines.slice(since)
    .filter((l) => l.event === 'motion' && l.x === monitor.x + 700 && l.y === 500);
  assert.equal(moves.length, 0, 'a move was applied while control was off');
});

test('hostile input on the channel changes nothing and later events still work', async () => {
  await clickAt(...centre(probe.ready.entry));
  let since = probe.lines.length;
  // GTK may count the click as the second or third of a run (selecting the entry's word or
  // line); End leaves the cursor at the end either way.
  await page.keyboard.press('End');
  await page.keyboard.type('q');
  await entryText('Xiq', since);

  const sent = await page.evaluate(() => {
    const channel = window.controlChannel;
    const results = {};
    const trySend = (name, data) => {
      try {
        channel.send(data);
        results[name] = 'sent';
      } catch (error) {
        results[name] = error.name;
      }
    };
    trySend('malformed', '{"type":"pointer","x":');
    trySend('not an event', '[1, 2, 3]');
    trySend('unknown type', '{"type":"teleport","x":0.5,"y":0.5}');
    trySend('bad action', '{"type":"key","key":"Shift","action":"sideways"}');
    trySend('deep', '['.repeat(5000) + ']'.repeat(5000));
    trySend('control character', '{"type":"text","text":"\\u0007"}');
    trySend('binary', new Uint8Array([123, 125]));
    // The largest message the channel carries (64 KiB: the client's SDP names no larger
    // maximum), unreadable; and 1 MiB, which Chromium refuses to send for that reason.
    trySend('64 KiB malformed', '{"type":"text","text":"' + 'W'.repeat(65536 - 23));
    trySend('1 MiB text', JSON.stringify({ type: 'text', text: 'W'.repeat(1 << 20) }));
    trySend('huge wheel', '{"type":"wheel","dx":0,"dy":1000000000}');
    // 10 000 moves in one burst: the last one wins.
    for (let i = 0; i < 10_000; i++) {
      const x = ((i * 37) % 800 + 0.5) / 800;
      const y = ((i * 91) % 600 + 0.5) / 600;
      channel.send(JSON.stringify({ type: 'pointer', x, y, width: 800, height: 600 }));
    }
    trySend('last move', JSON.stringify({ type: 'pointer', x: 654.5 / 800, y: 321.5 / 600, width: 800, height: 600 }));
    return results;
  });
  for (const [name, result] of Object.entries(sent)) {
    // Chromium itself refuses a message over the size that the client's SDP allows.
    assert.ok(result === 'sent' || (name === '1 MiB text' && result === 'TypeError'), `${name}: ${result}`);
  }
  await waitForPointer(probe, monitor.x + 654, 321);

  // Later events still work: the pointer back on the entry, a click, a key.
  since = probe.lines.length;
  await moveTo(...centre(probe.ready.entry));
  await page.locator('#screen').focus();
  await page.keyboard.press('End');
  await page.keyboard.type('z');
  const typed = await probe.waitFor((l) => l.event === 'entry' && l.text.endsWith('z'), { since, what: 'z typed' });
  assert.ok(!typed.text.includes('W'), 'the 1 MiB text was typed');
  await nothingHeld();
});

test("the customer's own mouse wins over the technician's, and the console says so", async () => {
  await setControl(true);
  // Every change of the console's note, with the page's clock (the probe's is the same one).
  await page.evaluate(() => {
    const note = document.getElementById('control-note');
    window.noteChanges = [];
    new MutationObserver(() => window.noteChanges.push({ text: note.textContent, t: Date.now() }))
      .observe(note, { childList: true, characterData: true, subtree: true });
  });
  const using = 'The customer is using the mouse';
  const noteIs = (text) => page.waitForFunction(
    (t) => document.getElementById('control-note').textContent === t, text, { timeout: 15_000 });

  // The technician keeps putting the pointer back on one of two spots over the probe.
  const spots = [[monitor.x + 200, 200], [monitor.x + 210, 200]];
  const spotPoints = [await pointFor(...spots[0]), await pointFor(...spots[1])];
  const onSpot = ({ x: px, y: py }) => spots.some(([sx, sy]) => px === sx && py === sy);
  let technicianOn = true;
  const technician = (async () => {
    for (let i = 0; technicianOn; i++) await page.mouse.move(spotPoints[i % 2].x, spotPoints[i % 2].y);
  })();
  try {
    await waitForHeld(onSpot, "the technician's spot");

    // The customer takes their mouse (another X client moves the pointer through XTest): the
    // console says so, and from then on the pointer stays where the customer puts it.
    const first = await probe.move(monitor.x + 400, 400);
    await noteIs(using);
    const last = await probe.move(monitor.x + 420, 410);
    let samples = 0;
    while ((await page.locator('#control-note').textContent()) === using) {
      const askedAt = Date.now();
      const at = await probe.query();
      // The hold lasts a quiet second from the customer's last move; near its end the
      // technician's next move may land just before the console hears that it ended.
      if (askedAt - last.t_ms < 900) {
        assert.deepEqual([at.x, at.y], [last.x, last.y],
          `the technician's move was applied ${askedAt - last.t_ms} ms after the customer's`);
        samples++;
      }
    }
    assert.ok(samples > 0, 'the pointer was never sampled during the hold');

    // A quiet second after the customer's last move, the console hears the hold end and the
    // technician's moves apply again.
    await waitForHeld(onSpot, "the technician's spot after the hold");
    const changes = await page.evaluate(() => window.noteChanges);
    const shown = changes.find((c) => c.text === using);
    const cleared = changes.find((c) => c.text === '' && c.t >= shown.t);
    assert.ok(shown && cleared, `note changes: ${JSON.stringify(changes)}`);
    const quietMs = cleared.t - last.t_ms;
    assert.ok(quietMs >= 900 && quietMs < 10_000,
      `the hold ended ${quietMs} ms after the customer's last move`);
    console.log(`customer's move to the console's note: ${shown.t - first.t_ms} ms; ` +
      `last move to the hold's end there: ${quietMs} ms`);
  } finally {
    technicianOn = false;
    await technician;
  }
  await nothingHeld();
});

// Holds a key and a button through the console, ends the stream with `end`, and checks that
// both are released and that the technician's later moves reach nothing until a new stream.
async function endStreamWhileHolding(end) {
  await setControl(true);
  await moveTo(monitor.x + 100, 400);
  await waitForPointer(probe, monitor.x + 100, 400);
  await page.locator('#screen').focus();
  await page.keyboard.down('Control');
  await page.mouse.down({ button: 'right' });
  const held = await waitForHeld((s) => s.buttons.length > 0 && s.keys.length > 0, 'Control and right');
  assert.deepEqual(held.buttons, [3]);

  await end();
  await nothingHeld();
  // The technician keeps moving over the last picture, through the console and straight on
  // its channel while it still looks open; the client applies none of it.
  const stray = { x: monitor.x + 700, y: 500 };
  await moveTo(stray.x, stray.y);
  await page.evaluate(([px, py]) => {
    const channel = window.controlChannel;
    if (channel?.readyState !== 'open') return;
    channel.send(JSON.stringify({ type: 'pointer', x: px, y: py, width: 800, height: 600 }));
    channel.send(JSON.stringify({ type: 'key', key: 'Shift', action: 'down' }));
  }, [(700.5) / 800, 500.5 / 600]);
  await page.mouse.up({ button: 'right' });
  await page.keyboard.up('Control');
  const still = await probe.query();
  assert.deepEqual([still.x, still.y], [monitor.x + 100, 400]);

  // A new stream: the first move that lands there proves the stray ones never did.
  const since = probe.lines.length;
  await allowAgain();
  await startStream();
  await setControl(true);
  await moveTo(monitor.x + 600, 520);
  await waitForPointer(probe, monitor.x + 600, 520);
  const strayMoves = probe.lines.slice(since)
    .filter((l) => l.event === 'motion' && l.x === stray.x && l.y === stray.y);
  assert.equal(strayMoves.length, 0, 'a move sent after the stream ended was applied');
  await nothingHeld();
}

test('after stop sharing nothing moves and nothing stays pressed', async () => {
  await endStreamWhileHolding(async () => {
    assert.deepEqual(await invoke.call('stop_native_stream'), { code, state: 'declined' });
  });
});

test('after a withdrawn consent nothing moves and nothing stays pressed', async () => {
  await endStreamWhileHolding(async () => {
    assert.deepEqual(await invoke.call('answer_consent', { allow: false }), { code, state: 'declined' });
  });
});

// Holds Control and the left button through the console and returns once the X server has them.
async function holdControlAndLeft() {
  await setControl(true);
  await moveTo(monitor.x + 300, 300);
  await waitForPointer(probe, monitor.x + 300, 300);
  await page.locator('#screen').focus();
  await page.keyboard.down('Control');
  await page.mouse.down();
  const held = await waitForHeld((s) => s.buttons.length > 0 && s.keys.length > 0, 'Control and left');
  assert.deepEqual(held.buttons, [1]);
}

async function letGoOnTheConsole() {
  await page.mouse.up();
  await page.keyboard.up('Control');
}

test('a pause releases what the technician holds and drops their input until resumed', async () => {
  await holdControlAndLeft();
  assert.equal(await invoke.call('control_status').then((r) => r.state), 'active');
  assert.equal(await invoke.call('pause_control'), null);
  await nothingHeld();
  assert.deepEqual(await invoke.call('control_status'), { state: 'paused' });
  await letGoOnTheConsole();
  // Paused: the technician's moves and keys reach nothing, while the picture goes on. (A press is
  // followed by its release, so that one still on its way when control resumes holds nothing.)
  const since = probe.lines.length;
  await moveTo(monitor.x + 650, 450);
  await page.evaluate(() => {
    window.controlChannel.send(JSON.stringify({ type: 'key', key: 'Shift', action: 'down' }));
    window.controlChannel.send(JSON.stringify({ type: 'key', key: 'Shift', action: 'up' }));
  });
  await page.waitForFunction(() => window.controlChannel.bufferedAmount === 0);
  const still = await probe.query();
  assert.deepEqual([still.x, still.y, still.keys], [monitor.x + 300, 300, []]);
  const paused = probe.lines.slice(since).filter((l) => l.event === 'motion' && l.x === monitor.x + 650 && l.y === 450);
  assert.equal(paused.length, 0, 'a move sent while paused was applied');
  assert.equal(await invoke.call('resume_control'), null);
  assert.deepEqual(await invoke.call('control_status'), { state: 'active' });
  await moveTo(monitor.x + 20, 30);
  await waitForPointer(probe, monitor.x + 20, 30);
  await nothingHeld();
});

test('the technician closing the connection releases what they held', async () => {
  await holdControlAndLeft();
  // The console's peer connection closes, as when the technician's tab goes.
  await page.evaluate(() => window.peerConnections.at(-1).close());
  await nothingHeld();
  await letGoOnTheConsole();
  assert.deepEqual(await invoke.call('control_status'), { state: 'disconnected' });
  // The stream itself runs on until replaced: a new offer brings the technician back.
  await page.goto(server.consoleUrlFor(code));
  await startStream();
  assert.deepEqual(await invoke.call('control_status'), { state: 'active' });
});

test('a replaced stream releases what the technician held', async () => {
  await setControl(true);
  await page.locator('#screen').focus();
  await page.keyboard.down('Alt');
  assert.equal((await waitForHeld((s) => s.keys.length > 0, 'Alt')).keys.length, 1);
  const answered = server.nextRequest(/stream-answer -> 200/);
  assert.equal(await invoke.call('start_native_stream'), null);
  await nothingHeld();
  await answered;
  await page.keyboard.up('Alt');
  assert.equal(await invoke.call('native_session_answer'), true);
  // The console gives control up with the old channel and takes it on the new one.
  await page.waitForFunction(() => !document.getElementById('take-control').disabled, null,
    { timeout: 30_000 });
  await setControl(true);
  await moveTo(monitor.x + 5, 5);
  await waitForPointer(probe, monitor.x + 5, 5);
  await invoke.close();
});
