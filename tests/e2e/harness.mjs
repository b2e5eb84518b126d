// Processes for end-to-end tests: a private X server, the development support server, the
// headless command driver and Chromium. Every helper waits for a real readiness signal (a line
// on a pipe, a reply), never for a fixed time.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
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

function track(child) {
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}

// Resolves with the first line of `stream` that matches, or rejects when the process ends.
function waitForLine(child, stream, pattern, what) {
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

export function tempDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Xvfb on a free display number, reported through -displayfd (here: its standard output).
export async function startXvfb(width, height) {
  const x = track(spawn('Xvfb', ['-displayfd', '1', '-screen', '0', `${width}x${height}x24`,
    '-nolisten', 'tcp', '-noreset', '+extension', 'RANDR'], { stdio: ['ignore', 'pipe', 'ignore'] }));
  const [, number] = await waitForLine(x, x.stdout, /^(\d+)$/, 'Xvfb');
  return { display: `:${number}`, process: x };
}

export function setRootColour(display, colour) {
  execFileSync('xsetroot', ['-solid', colour], { env: { ...process.env, DISPLAY: display } });
}

export async function startDevServer({ port = 18443, consolePort = 18080 } = {}) {
  const stateDir = tempDir('tellura-dev-state-');
  const server = track(spawn(join(bin, 'tellura-dev-server'),
    ['--state-dir', stateDir, '--port', String(port), '--console-port', String(consolePort)],
    { stdio: ['ignore', 'pipe', 'pipe'] }));
  const log = [];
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
    apiUrl: `https://127.0.0.1:${port}`,
    consoleUrl,
    token,
    // The console page set to watch the session `code`, as after a reload.
    consoleUrlFor(code) {
      return `${consoleUrl}&session=${encodeURIComponent(code)}`;
    },
    caFile: join(stateDir, 'ca.pem'),
    log,
    // Resolves with the next request-log line matching `pattern`.
    nextRequest(pattern) {
      return new Promise((r) => waiters.push({ pattern, resolve: r }));
    },
  };
}

// tellura-invoke with one request at a time; call(name, args) resolves with its result or
// rejects with its error message.
export function startInvoke({ caFile, display, home }) {
  const child = track(spawn(join(bin, 'tellura-invoke'), ['--ca-file', caFile], {
    stdio: ['pipe', 'pipe', 'inherit'],
    // The identity lives under this home only, whatever the caller's XDG_DATA_HOME says.
    env: { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: join(home, '.local/share') },
  }));
  const pending = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const reply = JSON.parse(line);
    const p = pending.shift();
    if ('ok' in reply) p.resolve(reply.ok);
    else p.reject(new Error(reply.error));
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

export async function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/lib/chromium/chromium',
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
