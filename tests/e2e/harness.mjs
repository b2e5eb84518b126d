// Processes for end-to-end tests: a private X server, the development support server, the
// headless command driver and Chromium. Every helper waits for a real readiness signal (a line
// on a pipe, a reply), never for a fixed time.
import { spawn, execFileSync } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repo = resolve(fileURLToPath(new URL('.', import.meta.url)), '../..');
export const bin = process.env.TELLURA_BIN ?? join(repo, 'build/bin');

const children = new Set();
export function stopAll() {
  for (const c of children) c.kill('SIGTERM');
  children.clear();
}
process.on('exit', stopAll);

export function track(child) {
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}

// Resolves with the first line of `stream` that matches, or rejects when the process ends.
export function waitForLine(child, stream, pattern, what) {
  return new Promise((resolvePromise, reject) => {
    const lines = createInterface({ input: stream });
    const onExit = (code) => reject(new Error(`${what} exited (${code}) before it was ready`));
    child.once('exit', onExit);
    lines.on('line', (line) => {
      const m = line.match(pattern);
      if (m) {
        child.off('exit', onExit);
        resolvePromise(m);
      }
    });
  });
}

// Removed when the process exits (one exit listener for all of them).
const tempDirs = [];
process.on('exit', () => {
  for (const dir of tempDirs) rmSync(dir, { recursive: true, force: true });
});
export function tempDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  tempDirs.push(dir);
  return dir;
}

// The program and arguments that run `command` inside the network namespace `netns` (none:
// here). `ip netns exec` replaces itself with the command, so signals reach the command.
export function inNetns(netns, command, args) {
  return netns ? ['ip', ['netns', 'exec', netns, command, ...args]] : [command, args];
}

// Xvfb on a free display number, reported through -displayfd (here: its standard output). Its
// clients reach it through an abstract socket, which belongs to one network namespace: start
// them in `netns` too. It makes no socket under /tmp/.X11-unix, which every namespace shares:
// through it, a stray client of an earlier server on the same display number (a loop that moves
// the pointer) would reach this one and move its pointer in the middle of a test. `extraArgs` go
// to Xvfb as they stand (e.g. ['-dpi', '96']).
export async function startXvfb(width, height, { netns, extraArgs = [] } = {}) {
  const x = track(spawn(...inNetns(netns, 'Xvfb', ['-displayfd', '1', '-screen', '0',
    `${width}x${height}x24`, '-nolisten', 'tcp', '-nolisten', 'unix', '-noreset',
    '+extension', 'RANDR', ...extraArgs]),
  { stdio: ['ignore', 'pipe', 'ignore'] }));
  const [, number] = await waitForLine(x, x.stdout, /^(\d+)$/, 'Xvfb');
  return { display: `:${number}`, process: x, netns };
}

export function setRootColour(display, colour, { netns } = {}) {
  execFileSync(...inNetns(netns, 'xsetroot', ['-solid', colour]),
    { env: { ...process.env, DISPLAY: display } });
}

// `address` is where both the API and the console listen (inside `netns`, when given, where it
// exists); `args` go to the server as they stand.
export async function startDevServer({
  port = 18443, consolePort = 18080, address = '127.0.0.1', netns, args = [],
} = {}) {
  const stateDir = tempDir('tellura-dev-state-');
  const server = track(spawn(...inNetns(netns, join(bin, 'tellura-dev-server'),
    ['--state-dir', stateDir, '--address', address, '--port', String(port),
      '--console-port', String(consolePort), ...args]),
  { stdio: ['ignore', 'pipe', 'pipe'] }));
  const log = [];
  const output = [];
  server.stdout.on('data', (chunk) => output.push(String(chunk)));
  const waiters = [];
  createInterface({ input: server.stderr }).on('line', (line) => {
    log.push(line);
    for (const w of [...waiters]) {
      if (w.pattern.test(line)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(line);
      }
    }
  });
  // The console's address as printed, with its access token in the fragment.
  const [, consoleUrl, token] = await waitForLine(server, server.stdout,
    /^console\s+(http:\/\/\S+\/#token=([A-Za-z0-9_-]+))$/, 'tellura-dev-server');
  return {
    process: server,
    apiUrl: `https://${address}:${port}`,
    consoleUrl,
    token,
    // The console page set to watch the session `code`, as after a reload.
    consoleUrlFor(code) {
      return `${consoleUrl}&session=${encodeURIComponent(code)}`;
    },
    caFile: join(stateDir, 'ca.pem'),
    stateDir,
    log,      // standard error, line by line (the request log)
    output,   // standard output, as printed
    // Resolves with the next request-log line matching `pattern`.
    nextRequest(pattern) {
      return new Promise((r) => waiters.push({ pattern, resolve: r }));
    },
  };
}

// tellura-invoke with one request at a time; call(name, args) resolves with its result or
// rejects with an Error of its message and its `code`. `caFile` is one file or several, all trusted.
// With `onLog`, the client shows its debug lines too, and each line of its stderr goes to
// `onLog` as well as to this process's stderr.
export function startInvoke({ caFile, display, home, netns, onLog }) {
  const debug = onLog ? { G_MESSAGES_DEBUG: 'Tellura' } : {};
  const caArgs = [caFile].flat().flatMap((file) => ['--ca-file', file]);
  const child = track(spawn(...inNetns(netns, join(bin, 'tellura-invoke'), caArgs), {
    stdio: ['pipe', 'pipe', onLog ? 'pipe' : 'inherit'],
    // The identity lives under this home only, whatever the caller's XDG_DATA_HOME says.
    env: { ...process.env, ...debug, DISPLAY: display, HOME: home, XDG_DATA_HOME: join(home, '.local/share') },
  }));
  if (onLog) {
    createInterface({ input: child.stderr }).on('line', (line) => {
      process.stderr.write(`${line}\n`);
      onLog(line);
    });
  }
  const pending = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const reply = JSON.parse(line);
    const p = pending.shift();
    if ('ok' in reply) p.resolve(reply.ok);
    else p.reject(Object.assign(new Error(reply.error), { code: reply.code }));
  });
  child.on('exit', () => {
    for (const p of pending.splice(0)) p.reject(new Error('tellura-invoke exited'));
  });
  return {
    process: child,
    call(cmd, args = {}) {
      return new Promise((resolvePromise, reject) => {
        pending.push({ resolve: resolvePromise, reject });
        child.stdin.write(`${JSON.stringify({ cmd, args })}\n`);
      });
    },
    close() {
      child.stdin.end();
      return new Promise((r) => child.once('exit', r));
    },
  };
}

// In `netns`, through a small wrapper that enters the namespace (Chromium keeps the pipes
// playwright talks on).
export async function launchChromium({ netns } = {}) {
  let executablePath = process.env.CHROMIUM ?? '/usr/lib/chromium/chromium';
  if (netns) {
    const wrapper = join(tempDir('tellura-chromium-'), 'chromium');
    writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec '${netns}' '${executablePath}' "$@"\n`);
    chmodSync(wrapper, 0o755);
    executablePath = wrapper;
  }
  return chromium.launch({
    executablePath,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required'],
  });
}

// Registers the client, asks for a connection from the console in `page` and gives consent, as a
// technician and a customer would; returns what start_session returned.
export async function openSupportSession({ invoke, server, page, name }) {
  const started = await invoke.call('start_session', { name, server: server.apiUrl });
  await page.goto(server.consoleUrl);
  await page.locator(`tr[data-code="${started.code}"]`)
    .getByRole('button', { name: 'Request connection' }).click();
  await page.waitForFunction((code) =>
    document.querySelector(`tr[data-code="${code}"] td:nth-child(4)`)?.textContent === 'consent_requested',
  started.code);
  await invoke.call('answer_consent', { allow: true });
  return started;
}

// The colour of the decoded video at (x, y) of the stream picture, read from a fresh frame.
export function sampleVideo(page, x, y) {
  return page.evaluate(([px, py]) => new Promise((done) => {
    const video = document.getElementById('screen');
    video.requestVideoFrameCallback(() => {
      const canvas = document.createElement('canvas');
      canvas.width = video.videoWidth;
      canvas.height = video.videoHeight;
      const g = canvas.getContext('2d');
      g.drawImage(video, 0, 0);
      done(Array.from(g.getImageData(px, py, 1, 1).data.slice(0, 3)));
    });
  }), [x, y]);
}

export function near(rgb, hex, tolerance = 24) {
  const want = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  return rgb.every((v, i) => Math.abs(v - want[i]) <= tolerance);
}

export const testBin = process.env.TELLURA_TEST_BIN ?? join(repo, 'build/tests');

// Splits the X screen of `display` into RandR monitors, e.g. ['left 800/211x600/158+0+0',
// '*right 800/211x600/158+800+0'] (a leading * makes the primary, which the client shares).
export function setMonitors(display, monitors) {
  for (const monitor of monitors) {
    const [name, geometry] = monitor.split(' ');
    execFileSync('xrandr', ['--setmonitor', name, geometry, 'none'],
      { env: { ...process.env, DISPLAY: display } });
  }
}

// tests/support/input_probe (a GTK window at x, y of the screen) with its JSON lines. waitFor
// resolves with the first line from index `since` on that matches, or rejects after timeoutMs;
// query asks the X server for the pointer, the pressed buttons and the pressed keys; move moves
// the pointer as another X client.
export async function startInputProbe(display, x, y) {
  const child = track(spawn(join(testBin, 'input_probe'), [String(x), String(y)], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, DISPLAY: display, GTK_IM_MODULE: 'gtk-im-context-simple', NO_AT_BRIDGE: '1' },
  }));
  const lines = [];
  let waiters = [];
  let ended = false;
  createInterface({ input: child.stdout }).on('line', (text) => {
    const line = JSON.parse(text);
    lines.push(line);
    for (const w of waiters.filter((w) => w.match(line))) w.resolve(line);
    waiters = waiters.filter((w) => !w.match(line));
  });
  child.on('exit', (code) => {
    ended = true;
    for (const w of waiters) w.reject(new Error(`input_probe exited (${code}) while waiting for ${w.what}`));
    waiters = [];
  });
  const probe = {
    process: child,
    lines,
    waitFor(match, { since = 0, timeoutMs = 15_000, what = String(match) } = {}) {
      const seen = lines.slice(since).find(match);
      if (seen) return Promise.resolve(seen);
      if (ended) return Promise.reject(new Error(`input_probe has exited; no ${what}`));
      return new Promise((resolvePromise, reject) => {
        const waiter = { match, what };
        const timer = setTimeout(() => {
          waiters = waiters.filter((w) => w !== waiter);
          reject(new Error(`input_probe: no ${what} within ${timeoutMs} ms`));
        }, timeoutMs);
        waiter.resolve = (line) => { clearTimeout(timer); resolvePromise(line); };
        waiter.reject = (error) => { clearTimeout(timer); reject(error); };
        waiters.push(waiter);
      });
    },
    query() {
      const since = lines.length;
      child.stdin.write('query\n');
      return probe.waitFor((l) => l.event === 'query', { since, what: 'query answer' });
    },
    // Moves the pointer through XTest from the probe's own connection, as the customer's own
    // device (or any other X client) would; resolves with the 'moved' line once the X server
    // has the move.
    move(x, y) {
      const since = lines.length;
      child.stdin.write(`move ${x} ${y}\n`);
      return probe.waitFor((l) => l.event === 'moved' && l.x === x && l.y === y,
        { since, what: `the probe's move to (${x}, ${y})` });
    },
    close() {
      child.stdin.end();
      return ended ? Promise.resolve() : new Promise((r) => child.once('exit', r));
    },
  };
  probe.ready = await probe.waitFor((l) => l.event === 'ready', { what: 'ready line' });
  return probe;
}

// Polls the X pointer until it is at (x, y) of the screen; rejects with where it is after
// timeoutMs.
export async function waitForPointer(probe, x, y, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const at = await probe.query();
    if (at.x === x && at.y === y) return at;
    if (Date.now() > deadline) throw new Error(`pointer at (${at.x}, ${at.y}), expected (${x}, ${y})`);
  }
}

// The page point over the console's video that shows the centre of pixel (px, py) of a shared
// monitor of width x height pixels: the picture is drawn centred and scaled to fit the element.
// Waits for the video to have a picture: a stream just replaced has none, and its size is 0 × 0.
export async function videoPoint(page, px, py, width, height) {
  await page.waitForFunction(() => {
    const video = document.getElementById('screen');
    return video.videoWidth > 0 && video.videoHeight > 0;
  }, null, { timeout: 30_000 });
  return page.evaluate(([x, y, w, h]) => {
    const video = document.getElementById('screen');
    const box = video.getBoundingClientRect();
    const scale = Math.min(box.width / video.videoWidth, box.height / video.videoHeight);
    const shownWidth = video.videoWidth * scale;
    const shownHeight = video.videoHeight * scale;
    return {
      x: box.left + (box.width - shownWidth) / 2 + ((x + 0.5) / w) * shownWidth,
      y: box.top + (box.height - shownHeight) / 2 + ((y + 0.5) / h) * shownHeight,
    };
  }, [px, py, width, height]);
}

const smallInternet = join(repo, 'tests/support/small-internet');

// Whether tests/support/small-internet can make namespaces here: true, or false after saying
// why (its exit status 77); it throws on any other failure (also a refusal under CI).
export function smallInternetPossible() {
  try {
    execFileSync(smallInternet, ['--probe'], { stdio: ['ignore', 'inherit', 'inherit'] });
    return true;
  } catch (error) {
    if (error.status === 77) return false;
    throw error;
  }
}

// tests/support/small-internet with its `options`; resolves, once coturn listens, with what it
// reports (the namespaces cust, natA, core, natB, tech; server, caFile, secretFile) and close(),
// which takes everything down and resolves when it is gone.
export async function startSmallInternet(options = []) {
  const child = track(spawn(smallInternet, options, { stdio: ['pipe', 'pipe', 'inherit'] }));
  const [, json] = await waitForLine(child, child.stdout, /^ready (\{.*\})$/, 'small-internet');
  const exited = new Promise((r) => child.once('exit', r));
  return {
    ...JSON.parse(json),
    close() {
      child.stdin.end();
      return exited;
    },
  };
}

// TURN credentials of the REST scheme for coturn's static-auth-secret: "<expiry>:<name>" and
// base64(HMAC-SHA1(secret, username)).
export function turnCredentials(secret, name, lifetimeSeconds = 3600) {
  const username = `${Math.floor(Date.now() / 1000) + lifetimeSeconds}:${name}`;
  const credential = createHmac('sha1', secret).update(username).digest('base64');
  return { username, credential };
}

// The types of the selected candidate pair of the first peer connection in `page` that has one
// ({ local, remote, localProtocol, rtt }), or null while none is selected. Needs the page's
// connections in window.peerConnections (see recordPeerConnections).
export function selectedPair(page) {
  return page.evaluate(async () => {
    for (const pc of window.peerConnections ?? []) {
      const stats = await pc.getStats();
      let pair = null;
      stats.forEach((s) => {
        if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId);
      });
      if (!pair) continue;
      const local = stats.get(pair.localCandidateId);
      const remote = stats.get(pair.remoteCandidateId);
      return {
        local: local.candidateType,
        remote: remote.candidateType,
        localProtocol: local.protocol,
        relayProtocol: local.relayProtocol ?? null,
        rtt: pair.currentRoundTripTime ?? null,
      };
    }
    return null;
  });
}

// Keeps every text the client sends on its "control" data channel in window.controlTexts, in
// order of arrival (call before goto).
export function recordControlTexts(page) {
  return page.addInitScript(() => {
    window.controlTexts = [];
    const Native = window.RTCPeerConnection;
    window.RTCPeerConnection = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener('datachannel', ({ channel }) => {
          if (channel.label === 'control') channel.addEventListener('message', (m) => window.controlTexts.push(m.data));
        });
      }
    };
  });
}

// Keeps every RTCPeerConnection the page makes in window.peerConnections (call before goto).
export function recordPeerConnections(page) {
  return page.addInitScript(() => {
    window.peerConnections = [];
    const Native = window.RTCPeerConnection;
    window.RTCPeerConnection = class extends Native {
      constructor(...args) {
        super(...args);
        window.peerConnections.push(this);
      }
    };
  });
}

// tests/app_under_test (the application with its window, its server given on the command line)
// on `display`, with its identity under `home`. `exited` resolves with { code, signal }.
export function startAppWindow({ display, server, home }) {
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: join(home, '.local/share') };
  const child = track(spawn(join(testBin, 'app_under_test'), ['--server', server.apiUrl, '--ca-file', server.caFile],
    { env, stdio: ['ignore', 'inherit', 'inherit'] }));
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  return { process: child, env, exited };
}

// Presses the window's "Allow connection" with the pointer, as the customer would, after each
// status poll of session `code` until the consent reaches the server (a press that comes before
// the page has drawn the consent box hits the page background). The button spans y 432 to 470
// of the 520 x 620 window.
export async function allowInWindow({ app, server, code }) {
  const window = windowId(app);
  let consented = false;
  server.nextRequest(new RegExp(`POST /v1/assist/${code}/consent -> 200`)).then(() => { consented = true; });
  for (let polls = 0; polls < 30 && !consented; polls++) {
    await server.nextRequest(new RegExp(`GET /v1/assist/${code}/status -> 200`));
    if (!consented) clickInWindow(app, window, 260, 451);
  }
  if (!consented) throw new Error('the consent never reached the server');
}

// The X window of the application's window, found by its title.
export function windowId(app) {
  return execFileSync('xdotool', ['search', '--name', '^Tellura by Orvane$'], { env: app.env })
    .toString().trim().split('\n')[0];
}

// A click of the left button at (x, y) of the application's window, through XTest.
export function clickInWindow(app, window, x, y) {
  execFileSync('xdotool', ['mousemove', '--window', window, String(x), String(y), 'click', '1'],
    { env: app.env });
}

// The application's window as the X server shows it, read with xwd: { width, height, at(x, y) }
// with colours as 0xRRGGBB. (The pointer is not in the picture.)
export function windowPicture(app, window) {
  const data = execFileSync('xwd', ['-silent', '-id', window], { env: app.env, maxBuffer: 64 << 20 });
  const field = (i) => data.readUInt32BE(i * 4);
  const [headerSize, format, width, height, byteOrder] = [field(0), field(2), field(4), field(5), field(7)];
  const [bitsPerPixel, bytesPerLine, masks, colours] = [field(11), field(12), [field(14), field(15), field(16)], field(19)];
  if (format !== 2 || bitsPerPixel !== 32) throw new Error(`xwd: format ${format}, ${bitsPerPixel} bits a pixel`);
  const pixels = headerSize + colours * 12;
  const channel = (value, mask) => {
    let shift = 0;
    while (((mask >>> shift) & 1) === 0) shift++;
    return (value & mask) >>> shift;
  };
  return {
    width,
    height,
    at(x, y) {
      const offset = pixels + y * bytesPerLine + x * 4;
      const value = byteOrder === 0 ? data.readUInt32LE(offset) : data.readUInt32BE(offset);
      return (channel(value, masks[0]) << 16) | (channel(value, masks[1]) << 8) | channel(value, masks[2]);
    },
  };
}

// The first row of `picture`, from the top, with a run of at least `length` pixels of `colour`:
// { x, y, length } of its longest such run, or null.
export function findRun(picture, colour, length) {
  for (let y = 0; y < picture.height; y++) {
    let best = { x: 0, y, length: 0 };
    for (let x = 0, start = 0; x <= picture.width; x++) {
      if (x < picture.width && picture.at(x, y) === colour) continue;
      if (x - start > best.length) best = { x: start, y, length: x - start };
      start = x + 1;
    }
    if (best.length >= length) return best;
  }
  return null;
}

// Asks the input probe until `held` says yes to what the X server reports pressed; each answer is
// one round trip to the X server. Fails after 10 s, naming `what` and what is still held.
export async function waitForHeld(probe, held, what) {
  const deadline = Date.now() + 10_000;
  for (;;) {
    const state = await probe.query();
    if (held(state)) return state;
    if (Date.now() > deadline) {
      throw new Error(`${what}: buttons ${state.buttons}, keycodes ${state.keys}`);
    }
  }
}
