// Helpers for the end-to-end tests inside the private headless GNOME session
// (tests/support/gnome-session-run runs the test file): the desktop's own sharing dialog answered
// by the scripted customer (portal-dialog), a Wayland test client that shows one colour and
// records its input (wayland-test-client), and a look at the screen with a click on it
// (desktop-pointer). Every wait is for a line a helper prints, bounded.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import {
  launchChromium, repo, startDevServer, startInvoke, tempDir, testBin, track,
} from './harness.mjs';

const support = join(repo, 'tests/support');

// The test file must run inside gnome-session-run: its Wayland display and session bus.
export function gnomeSession() {
  for (const name of ['WAYLAND_DISPLAY', 'XDG_RUNTIME_DIR', 'DBUS_SESSION_BUS_ADDRESS']) {
    if (!process.env[name]) throw new Error(`${name} is not set: run this file inside tests/support/gnome-session-run`);
  }
  return { ...process.env, GDK_BACKEND: 'wayland' };
}

// A helper's standard output as lines (JSON where a line is an object, else { line }), with
// waitFor(match, { since, timeoutMs, what }) that resolves with the first line from index
// `since` on that matches, or rejects when the time runs out or the helper ends.
function lineReader(child, name) {
  const lines = [];
  let waiters = [];
  let ended = null;
  createInterface({ input: child.stdout }).on('line', (text) => {
    const line = text.startsWith('{') ? JSON.parse(text) : { line: text };
    lines.push(line);
    for (const w of waiters.filter((w) => w.match(line))) w.resolve(line);
    waiters = waiters.filter((w) => !w.match(line));
  });
  child.on('exit', (code, signal) => {
    ended = code ?? signal;
    for (const w of waiters) w.reject(new Error(`${name} exited (${ended}) while waiting for ${w.what}`));
    waiters = [];
  });
  return {
    lines,
    waitFor(match, { since = 0, timeoutMs = 15_000, what = String(match) } = {}) {
      const seen = lines.slice(since).find(match);
      if (seen) return Promise.resolve(seen);
      if (ended !== null) return Promise.reject(new Error(`${name} has exited (${ended}); no ${what}`));
      return new Promise((resolvePromise, reject) => {
        const waiter = { match, what };
        const timer = setTimeout(() => {
          waiters = waiters.filter((w) => w !== waiter);
          reject(new Error(`${name}: no ${what} within ${timeoutMs} ms`));
        }, timeoutMs);
        waiter.resolve = (line) => { clearTimeout(timer); resolvePromise(line); };
        waiter.reject = (error) => { clearTimeout(timer); reject(error); };
        waiters.push(waiter);
      });
    },
  };
}

function closeChild(child) {
  child.stdin.end();
  return child.exitCode !== null || child.signalCode !== null
    ? Promise.resolve()
    : new Promise((r) => child.once('exit', r));
}

// tests/support/wayland-test-client: a fullscreen window of `colour` ('#rrggbb'), mapped and
// drawn once this resolves; its input records are in `lines` and through waitFor.
export async function startWaylandClient(colour) {
  const child = track(spawn(join(support, 'wayland-test-client'), [colour.replace('#', '')], {
    stdio: ['pipe', 'pipe', 'inherit'], env: gnomeSession(),
  }));
  const reader = lineReader(child, `wayland-test-client ${colour}`);
  await reader.waitFor((l) => l.line === 'ready', { what: 'ready line', timeoutMs: 30_000 });
  return { process: child, ...reader, close: () => closeChild(child) };
}

// Plays the customer in the desktop's sharing dialog ('share', 'share-view-only' or 'cancel')
// once it shows; resolves when it was answered, rejects with the helper's own words otherwise.
export function answerDesktopDialog(action) {
  const child = track(spawn(join(support, 'portal-dialog'), [action, '--timeout', '60'], {
    stdio: ['ignore', 'inherit', 'pipe'], env: gnomeSession(),
  }));
  let said = '';
  child.stderr.on('data', (chunk) => { said += chunk; process.stderr.write(chunk); });
  return new Promise((resolvePromise, reject) => {
    child.once('exit', (code) => (code === 0 ? resolvePromise()
      : reject(new Error(`portal-dialog ${action} failed (${code}): ${said.trim()}`))));
  });
}

// tests/support/desktop-pointer: waitForRows(hex, run, seconds) resolves with the box [left,
// top, right, bottom] of the rows of the screen with at least `run` pixels of that colour, or
// null when none showed within the time; move(x, y) moves the pointer there and click(x, y)
// clicks there with the left button.
export async function startDesktopPointer() {
  const child = track(spawn(join(support, 'desktop-pointer'), [], {
    stdio: ['pipe', 'pipe', 'inherit'], env: gnomeSession(),
  }));
  const reader = lineReader(child, 'desktop-pointer');
  // Bounds on a shared, loaded machine: mutter's stream can take long to connect there.
  await reader.waitFor((l) => l.line === 'ready', { what: 'ready line', timeoutMs: 100_000 });
  const ask = async (command, match, timeoutMs) => {
    const since = reader.lines.length;
    child.stdin.write(`${command}\n`);
    return reader.waitFor(match, { since, timeoutMs, what: `an answer to "${command}"` });
  };
  return {
    async waitForRows(colour, run, seconds) {
      return (await ask(`wait ${colour.replace('#', '')} ${run} ${seconds}`, (l) => 'box' in l,
        (seconds + 10) * 1000)).box;
    },
    async move(x, y) {
      await ask(`move ${Math.round(x)} ${Math.round(y)}`, (l) => 'moved' in l, 10_000);
    },
    async click(x, y) {
      await ask(`click ${Math.round(x)} ${Math.round(y)}`, (l) => 'clicked' in l, 10_000);
    },
    close: () => closeChild(child),
  };
}

// The application's debug lines (G_MESSAGES_DEBUG=Tellura) as they come: next(pattern) resolves
// with the next line from now on that matches, or rejects after timeoutMs.
export function logReader(stream, name) {
  const lines = [];
  let waiters = [];
  createInterface({ input: stream }).on('line', (line) => {
    process.stderr.write(`${name}: ${line}\n`);
    lines.push(line);
    for (const w of waiters.filter((w) => w.pattern.test(line))) w.resolve(line);
    waiters = waiters.filter((w) => !w.pattern.test(line));
  });
  return {
    lines,
    next(pattern, timeoutMs = 60_000) {
      return new Promise((resolvePromise, reject) => {
        const waiter = { pattern };
        const timer = setTimeout(() => {
          waiters = waiters.filter((w) => w !== waiter);
          reject(new Error(`${name}: no line matching ${pattern} within ${timeoutMs} ms`));
        }, timeoutMs);
        waiter.resolve = (line) => { clearTimeout(timer); resolvePromise(line); };
        waiters.push(waiter);
      });
    },
  };
}

// The application's window on the GNOME session's desktop (tests/app_under_test, its debug lines
// read), registered with a fresh development server; the technician has asked to connect from
// the console in Chromium. `env` adds to the session's environment (GDK_BACKEND is left to GTK).
// pressAllow() presses "Allow connection" in the window with the pointer once the consent box
// shows on the screen, and resolves once the consent reached the server.
export async function openWindowSession(t, { port, consolePort, env = {} }) {
  const server = await startDevServer({ port, consolePort });
  const home = tempDir('tellura-wayland-home-');
  const { GDK_BACKEND, ...session } = gnomeSession();
  // The page registers by itself as soon as it has loaded, through its bridge.
  const registered = server.nextRequest(/POST \/v1\/assist\/start -> 200/);
  const app = track(spawn(join(testBin, 'app_under_test'), ['--server', server.apiUrl, '--ca-file', server.caFile], {
    env: { ...session, HOME: home, XDG_DATA_HOME: join(home, '.local/share'), G_MESSAGES_DEBUG: 'Tellura', ...env },
    stdio: ['ignore', 'inherit', 'pipe'],
  }));
  t.after(() => app.kill('SIGTERM'));
  const log = logReader(app.stderr, 'app');
  const shown = log.next(/window: display \S+ through \S+$/);
  const browser = await launchChromium();
  t.after(() => browser.close());
  const page = await browser.newPage();
  page.on('console', (m) => { if (m.type() === 'error') console.error('console page:', m.text()); });
  const pointer = await startDesktopPointer();
  t.after(() => pointer.close());

  await registered;
  await page.goto(server.consoleUrl);
  const row = page.locator('tr[data-code]').first();
  await row.getByRole('button', { name: 'Request connection' }).click();
  const code = await row.getAttribute('data-code');

  return {
    server, page, log, code, pointer,
    display: await shown,
    // Allow's red (#f42534) spans the consent box's width; the click goes to its middle. A
    // click the page has not taken within 5 s (a window that was still being mapped) is
    // given again.
    async pressAllow() {
      let taken = false;
      const consented = server.nextRequest(new RegExp(`POST /v1/assist/${code}/consent -> 200`))
        .then(() => { taken = true; });
      for (let tries = 0; tries < 5 && !taken; tries++) {
        const box = await pointer.waitForRows(ALLOW_RED, 300, 60);
        if (taken) return;
        assert.ok(box, 'the consent box never showed on the screen');
        // A press that comes with the pointer's entry into the window is lost: it enters first.
        await pointer.move((box[0] + box[2]) / 2, (box[1] + box[3]) / 2);
        await pointer.click((box[0] + box[2]) / 2, (box[1] + box[3]) / 2);
        await Promise.race([consented, new Promise((r) => { setTimeout(r, 5_000); })]);
      }
      if (taken) return;
      assert.fail('no press of Allow reached the server');
    },
  };
}

const ALLOW_RED = '#f42534';

// A support session the technician has asked to connect to, driven through tellura-invoke (its
// home a fresh folder named after `homePrefix`), with the development server and Chromium on the
// technician console; the customer has not answered yet.
export async function requestedSession({ port, consolePort, homePrefix }) {
  const server = await startDevServer({ port, consolePort });
  const invoke = startInvoke({ caFile: server.caFile, home: tempDir(homePrefix) });
  const browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  page.on('console', (m) => { if (m.type() === 'error') console.error('console page:', m.text()); });
  const { code } = await invoke.call('start_session', { name: 'Wayland customer', server: server.apiUrl });
  await page.goto(server.consoleUrl);
  await page.locator(`tr[data-code="${code}"]`).getByRole('button', { name: 'Request connection' }).click();
  await page.waitForFunction((c) => document.querySelector(`tr[data-code="${c}"] td:nth-child(4)`)
    ?.textContent === 'consent_requested', code);
  return { server, invoke, browser, page, code };
}
