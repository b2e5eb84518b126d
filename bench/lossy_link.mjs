// Streaming over a lossy link: the technician's displayed frames per second, the longest freeze
// (the longest time between two displayed frames while the screen keeps changing) and the key
// frames decoded, at each of several rates of random UDP loss, with bench/desktop-content on the
// customer's screen and the pointer moving 40 times a second over it (so that every frame period
// has a change to send).
//
// Run inside a private network namespace, after building (build/bin):
//   tests/support/netns-run node bench/lossy_link.mjs [seconds per rate] [loss percent ...]
// e.g. `... lossy_link.mjs 20 0 1 3` (the default). The loss is an nftables rule on the
// namespace's input hook that drops that share of all UDP packets, both ways (media, RTCP and
// STUN alike); it is set once the first frame has been shown. TELLURA_BIN picks the build.
// Figures are printed as JSON; nothing is asserted.
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { setTimeout as pause } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import {
  startXvfb, startDevServer, startInvoke, launchChromium, openSupportSession, tempDir, stopAll,
} from '../tests/e2e/harness.mjs';

const seconds = Number(process.argv[2] ?? 20);
const rates = process.argv.length > 3 ? process.argv.slice(3).map(Number) : [0, 1, 3];

function nft(...args) {
  execFileSync('nft', args, { stdio: ['ignore', 'ignore', 'inherit'] });
}
function setLoss(percent) {
  nft('flush', 'chain', 'inet', 'lossy', 'input');
  if (percent > 0) {
    nft('add', 'rule', 'inet', 'lossy', 'input', 'meta', 'l4proto', 'udp', 'numgen', 'random',
      'mod', '100', '<', String(percent), 'drop');
  }
}
function cpuTicks(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);  // utime + stime
}

nft('add', 'table', 'inet', 'lossy');
nft('add', 'chain', 'inet', 'lossy', 'input', '{ type filter hook input priority 0 ; }');

const x = await startXvfb(1920, 1080);
const content = spawn(fileURLToPath(new URL('desktop-content', import.meta.url)), [x.display],
  { stdio: 'ignore', detached: true });
// One xdotool process moves the pointer along a circle for the whole run.
const moves = [];
for (let i = 0; i < (rates.length * seconds + 60) * 40; i++) {
  const a = (i / 80) * 2 * Math.PI;
  moves.push('mousemove', String(Math.round(960 + 400 * Math.cos(a))),
    String(Math.round(540 + 300 * Math.sin(a))), 'sleep', '0.025');
}
const pointer = spawn('xdotool', moves, { stdio: 'ignore', env: { ...process.env, DISPLAY: x.display } });
const server = await startDevServer();
const invoke = startInvoke({ caFile: server.caFile, display: x.display, home: tempDir('tellura-bench-home-') });
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  // Keeps the console's peer connection within reach of the figures below.
  await page.addInitScript(() => {
    const Native = window.RTCPeerConnection;
    window.__pcs = [];
    window.RTCPeerConnection = class extends Native {
      constructor(...args) { super(...args); window.__pcs.push(this); }
    };
  });
  await openSupportSession({ invoke, server, page, name: 'Benchmark' });
  const answered = server.nextRequest(/stream-answer -> 200/);
  await invoke.call('start_native_stream');
  await answered;
  if (await invoke.call('native_session_answer') !== true) throw new Error('answer not applied');
  await page.waitForFunction(() => document.getElementById('screen')?.readyState >= 2, null,
    { timeout: 30_000 });
  await pause(2000);  // the content settles, the receiver's buffers with it
  // Every displayed frame's time, from one chain of video-frame callbacks.
  await page.evaluate(() => {
    const video = document.getElementById('screen');
    window.__shown = [];
    const onFrame = (now) => {
      window.__shown.push(now);
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  });

  const results = [];
  for (const rate of rates) {
    setLoss(rate);
    const before = await page.evaluate(async () => {
      const stats = await window.__pcs[0].getStats();
      const inbound = [...stats.values()].find((s) => s.type === 'inbound-rtp' && s.kind === 'video');
      window.__shown = [];
      return inbound;
    });
    const pid = invoke.process.pid;
    const t0 = Date.now(); const c0 = cpuTicks(pid);
    await pause(seconds * 1000);
    const cpu = (cpuTicks(pid) - c0) / 100 / ((Date.now() - t0) / 1000);
    const after = await page.evaluate(async () => {
      const stats = await window.__pcs[0].getStats();
      const inbound = [...stats.values()].find((s) => s.type === 'inbound-rtp' && s.kind === 'video');
      const shown = window.__shown;
      window.__shown = [];
      return { inbound, shown };
    });
    const { shown } = after;
    let longest = 0;
    for (let i = 1; i < shown.length; i++) longest = Math.max(longest, shown[i] - shown[i - 1]);
    const delta = (k) => (after.inbound[k] ?? 0) - (before[k] ?? 0);
    results.push({
      loss_percent: rate,
      displayed_fps: Number(((shown.length - 1) / ((shown.at(-1) - shown[0]) / 1000)).toFixed(1)),
      longest_freeze_ms: Math.round(longest),
      key_frames_decoded: delta('keyFramesDecoded'),
      frames_decoded: delta('framesDecoded'),
      packets_lost: delta('packetsLost'),
      nacks_sent: delta('nackCount'),
      plis_sent: delta('pliCount'),
      firs_sent: delta('firCount'),
      retransmitted_packets_received: delta('retransmittedPacketsReceived'),
      freezes: delta('freezeCount'),
      client_cpu_share_of_one_core: Number(cpu.toFixed(3)),
    });
    setLoss(0);
  }
  console.log(JSON.stringify({
    seconds_per_rate: seconds,
    results,
    chromium: execFileSync(process.env.CHROMIUM ?? '/usr/lib/chromium/chromium', ['--version']).toString().trim(),
  }, null, 2));
} finally {
  await browser.close();
  await invoke.close();
  try { process.kill(-content.pid, 'SIGTERM'); } catch { /* already gone */ }
  pointer.kill('SIGTERM');
  stopAll();
}
