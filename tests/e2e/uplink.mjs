// A busy customer screen streamed over a narrow or broken uplink, for tests/e2e/uplink.test.mjs
// and bench/uplink.mjs. Runs inside the private namespace of tests/support/netns-run, where the
// client and Chromium reach each other through loopback: the link is shaped there, UDP only (the
// media, RTCP and data channel; the support server's HTTPS stays untouched).
import { execFileSync, spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import {
  startXvfb, startDevServer, startInvoke, launchChromium, openSupportSession, tempDir,
} from './harness.mjs';

function run(command, ...args) {
  execFileSync(command, args, { stdio: ['ignore', 'ignore', 'inherit'] });
}

// UDP on loopback goes through a token bucket of `kbit` kilobits a second with a queue of up to
// one second, as a home router's uplink; everything else through an unshaped class. Null lifts
// the limit. The first call sets the classes up (htb: the namespace offers no prio qdisc).
let shaped = false;
export function limitUplink(kbit) {
  if (!shaped) {
    run('tc', 'qdisc', 'add', 'dev', 'lo', 'root', 'handle', '1:', 'htb', 'default', '10');
    for (const id of ['1:10', '1:30']) {
      run('tc', 'class', 'add', 'dev', 'lo', 'parent', '1:', 'classid', id, 'htb', 'rate', '10gbit',
        'quantum', '65536');
    }
    run('tc', 'filter', 'add', 'dev', 'lo', 'parent', '1:', 'protocol', 'ip', 'prio', '1', 'u32',
      'match', 'ip', 'protocol', '17', '0xff', 'flowid', '1:30');
    shaped = true;
  }
  if (kbit === null) {
    // The class's default queue again, which holds no packet back.
    try { run('tc', 'qdisc', 'del', 'dev', 'lo', 'parent', '1:30', 'handle', '30:'); } catch { /* none */ }
  } else {
    run('tc', 'qdisc', 'replace', 'dev', 'lo', 'parent', '1:30', 'handle', '30:', 'tbf', 'rate',
      `${kbit}kbit`, 'burst', '16kb', 'latency', '1000ms');
  }
}

// Every UDP packet dropped (both ways: they all pass the input hook) while `on`.
let tabled = false;
export function cutUplink(on) {
  if (!tabled) {
    run('nft', 'add', 'table', 'inet', 'uplink');
    run('nft', 'add', 'chain', 'inet', 'uplink', 'input', '{ type filter hook input priority 0 ; }');
    tabled = true;
  }
  run('nft', 'flush', 'chain', 'inet', 'uplink', 'input');
  if (on) run('nft', 'add', 'rule', 'inet', 'uplink', 'input', 'meta', 'l4proto', 'udp', 'drop');
}

// bench/desktop-content on a 1920x1080 screen with the pointer circling over it 40 times a
// second, streamed to the console in Chromium. `targets` collects the client's target rate in
// kbit/s from its debug lines, with their times.
export async function startBusyStream({ seconds }) {
  const x = await startXvfb(1920, 1080);
  const content = spawn(fileURLToPath(new URL('../../bench/desktop-content', import.meta.url)),
    [x.display], { stdio: 'ignore', detached: true });
  const moves = [];
  for (let i = 0; i < seconds * 40; i++) {
    const a = (i / 80) * 2 * Math.PI;
    moves.push('mousemove', String(Math.round(960 + 400 * Math.cos(a))),
      String(Math.round(540 + 300 * Math.sin(a))), 'sleep', '0.025');
  }
  const pointer = spawn('xdotool', moves, { stdio: 'ignore', env: { ...process.env, DISPLAY: x.display } });
  const targets = [];
  const waiters = [];
  const onLog = (line) => {
    const m = /uplink target (\d+) kbit\/s/.exec(line);
    if (!m) return;
    const entry = { at: Date.now(), kbps: Number(m[1]) };
    targets.push(entry);
    for (const w of waiters.splice(0)) {
      if (w.test(entry.kbps)) w.resolve(entry); else waiters.push(w);
    }
  };
  const server = await startDevServer();
  const invoke = startInvoke({ caFile: server.caFile, display: x.display, home: tempDir('tellura-uplink-home-'), onLog });
  const browser = await launchChromium();
  const page = await browser.newPage();
  await page.addInitScript(() => {
    const Native = window.RTCPeerConnection;
    window.__pcs = [];
    window.RTCPeerConnection = class extends Native {
      constructor(...args) { super(...args); window.__pcs.push(this); }
    };
  });
  await openSupportSession({ invoke, server, page, name: 'Uplink' });
  const answered = server.nextRequest(/stream-answer -> 200/);
  await invoke.call('start_native_stream');
  await answered;
  if (await invoke.call('native_session_answer') !== true) throw new Error('answer not applied');
  await page.waitForFunction(() => document.getElementById('screen')?.readyState >= 2, null,
    { timeout: 30_000 });
  return {
    page, invoke, server, targets,
    // Resolves with the first target logged from now on for which `test` holds.
    nextTarget(test) {
      return new Promise((resolve) => { waiters.push({ test, resolve }); });
    },
    // Resolves with the last target logged when `test` holds for it (a target at the stream's
    // own rate is logged once and then stays), else as nextTarget.
    target(test) {
      const last = targets.at(-1);
      return last && test(last.kbps) ? Promise.resolve(last) : this.nextTarget(test);
    },
    // Stops the content and the pointer: the screen holds still from then on.
    holdStill() {
      try { process.kill(-content.pid, 'SIGTERM'); } catch { /* already gone */ }
      pointer.kill('SIGTERM');
    },
    async close() {
      await browser.close();
      await invoke.close();
      this.holdStill();
    },
  };
}

// The technician's view: the video's inbound-rtp and the selected candidate pair.
export function technicianStats(page) {
  return page.evaluate(async () => {
    const stats = [...(await window.__pcs[0].getStats()).values()];
    const inbound = stats.find((s) => s.type === 'inbound-rtp' && s.kind === 'video');
    const transport = stats.find((s) => s.type === 'transport');
    const pair = stats.find((s) => s.type === 'candidate-pair' &&
      (s.id === transport?.selectedCandidatePairId || s.selected || s.nominated && s.state === 'succeeded'));
    return { at: Date.now(), inbound, pair, connections: window.__pcs.length };
  });
}

// Polls the technician's view every 250 ms until `test(inbound)` holds for the video's
// inbound-rtp; resolves with that view, rejects after `timeout` ms. (Playwright's
// waitForFunction takes a promise for a truthy answer, so getStats cannot be awaited there.)
export async function waitForInbound(page, test, { timeout = 60_000 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const view = await technicianStats(page);
    if (view.inbound && test(view.inbound)) return view;
    if (Date.now() > deadline) {
      throw new Error(`the technician's video did not get there in ${timeout} ms: ` +
        `${view.inbound?.frameWidth}x${view.inbound?.frameHeight}, ${view.inbound?.framesDecoded} decoded`);
    }
    await new Promise((r) => { setTimeout(r, 250); });
  }
}
