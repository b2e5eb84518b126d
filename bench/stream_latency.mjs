// Streaming benchmark: glass-to-glass latency from a change of the screen to the first decoded
// browser frame that shows it, the client's CPU share and resident memory while it streams
// 1280 x 720 at 20 frames per second, and the time from native_session_answer returning true to
// the first decoded frame.
//
// Run inside a private network namespace, after building (build/bin):
//   tests/support/netns-run node bench/stream_latency.mjs [changes] [still seconds]
// On a Wayland desktop, inside the private headless GNOME session as well:
//   tests/support/netns-run tests/support/gnome-session-run node bench/stream_latency.mjs ...
// There the desktop's sharing dialog is answered by tests/support/portal-dialog, and the colour
// is changed by a Wayland client (bench/gtk-content colour); a change counts from when GTK has
// handed the new picture to the compositor (on X11: from when xsetroot returns).
// The client's CPU share is taken over the still seconds (10 unless given) after the last
// change, with the screen still and the technician connected.
// Across networks (X11 only; as root, not inside netns-run: it makes its own namespaces):
//   node bench/stream_latency.mjs --network=cone|relay|tcp-relay [changes] [still seconds]
// runs the customer and the technician behind NAT routers of their own
// (tests/support/small-internet) with the support server and coturn in the core between them:
// cone NATs with STUN (direct, reflexive candidates), symmetric NATs with TURN over UDP (through
// the relay), or a customer network without UDP out with TURN over TCP. The selected candidate
// pair and its round-trip time are printed too. Without --network: loopback, as below.
// Figures are printed as JSON; nothing is asserted. For each change, the time until Chromium
// had the whole picture and from then until it showed it (requestVideoFrameCallback's metadata)
// tell our side's share of the latency from the browser's.
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { setTimeout as pause } from 'node:timers/promises';
import {
  startXvfb, setRootColour, startDevServer, startInvoke, launchChromium, openSupportSession,
  tempDir, stopAll, track, repo, startSmallInternet, recordPeerConnections, selectedPair,
} from '../tests/e2e/harness.mjs';
import { answerDesktopDialog } from '../tests/e2e/wayland.mjs';

const networkOption = process.argv.find((a) => a.startsWith('--network='));
const positional = process.argv.slice(2).filter((a) => a !== networkOption);
const changes = Number(positional[0] ?? 60);
const stillSeconds = Number(positional[1] ?? 10);
const networks = {
  cone: { topology: ['--nat-a', 'cone', '--nat-b', 'cone'], ice: ['--stun', 'stun:100.70.9.9:3478'] },
  relay: {
    topology: ['--nat-a', 'symmetric', '--nat-b', 'symmetric'],
    ice: ['--stun', 'stun:100.70.9.9:3478', '--turn', 'turn:100.70.9.9:3478?transport=udp'],
  },
  'tcp-relay': {
    topology: ['--customer-udp', 'drop'],
    ice: ['--stun', 'stun:100.70.9.9:3478', '--turn', 'turn:100.70.9.9:3478?transport=tcp'],
  },
};
const networkName = networkOption?.slice('--network='.length) ?? 'loopback';
const network = networks[networkName];
if (networkName !== 'loopback' && !network) throw new Error(`unknown --network=${networkName}`);
if (network && process.env.WAYLAND_DISPLAY) throw new Error('--network runs on X11 only');
const net = network ? await startSmallInternet(network.topology) : null;
const netns = (name) => net?.[name];
const colours = ['#d02030', '#2070c0', '#20a040', '#e0c020', '#8030b0', '#f0f0f0'];

function cpuTicks(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);  // utime + stime
}
function rssKiB(pid) {
  return Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);
}
function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// The screen whose colour changes; setColour resolves with the time of the change.
async function colourScreen() {
  if (!process.env.WAYLAND_DISPLAY) {
    const x = await startXvfb(1920, 1080, { netns: netns('cust') });
    return {
      display: x.display,
      setColour: async (colour) => {
        setRootColour(x.display, colour, { netns: netns('cust') });
        return Date.now();  // xsetroot has flushed the change when it returns
      },
    };
  }
  const content = track(spawn(`${repo}/bench/gtk-content`, ['colour'], {
    env: { ...process.env, GDK_BACKEND: 'wayland' }, stdio: ['pipe', 'pipe', 'inherit'],
  }));
  const lines = createInterface({ input: content.stdout })[Symbol.asyncIterator]();
  const next = async () => {
    const { value, done } = await lines.next();
    if (done) throw new Error('gtk-content ended');
    return value;
  };
  if (await next() !== 'ready') throw new Error('gtk-content did not start');
  return {
    display: undefined,
    setColour: async (colour) => {
      content.stdin.write(`${colour.slice(1)}\n`);
      return Number((await next()).split(' ')[1]);  // "painted MS"
    },
  };
}

const screen = await colourScreen();
await screen.setColour(colours[0]);
const server = await startDevServer(net ? {
  netns: net.core,
  address: net.server,
  args: [...network.ice, ...(network.ice.includes('--turn') ? ['--turn-secret-file', net.secretFile] : [])],
} : {});
const invoke = startInvoke({
  caFile: server.caFile, display: screen.display, home: tempDir('tellura-bench-home-'), netns: netns('cust'),
});
const browser = await launchChromium({ netns: netns('tech') });
try {
  const page = await browser.newPage();
  await recordPeerConnections(page);
  // On Wayland the customer's Allow raises the desktop's dialog; the scripted customer shares.
  const shared = process.env.WAYLAND_DISPLAY ? answerDesktopDialog('share') : null;
  await openSupportSession({ invoke, server, page, name: 'Benchmark' });
  await shared;

  const answered = server.nextRequest(/stream-answer -> 200/);
  const streamStart = Date.now();
  await invoke.call('start_native_stream');
  const startCommandMs = Date.now() - streamStart;
  await answered;
  await page.waitForFunction(() => document.getElementById('screen')?.srcObject);
  const firstFrame = page.evaluate(() => new Promise((done) => {
    document.getElementById('screen').requestVideoFrameCallback(() => done(Date.now()));
  }));
  if (await invoke.call('native_session_answer') !== true) throw new Error('answer not applied');
  const answerTrue = Date.now();
  const answerToFirstFrameMs = (await firstFrame) - answerTrue;

  // Every decoded frame's colour at (100, 100), with the time it was handed to the page.
  await page.evaluate(() => {
    const video = document.getElementById('screen');
    const canvas = document.createElement('canvas');
    canvas.width = 1; canvas.height = 1;
    const g = canvas.getContext('2d', { willReadFrequently: true });
    window.__seen = [];
    const onFrame = (now, meta) => {
      g.drawImage(video, 100, 100, 1, 1, 0, 0, 1, 1);
      const [r, gr, b] = g.getImageData(0, 0, 1, 1).data;
      // Chromium's own times for the frame, on the same clock: when its last packet arrived
      // and when it was (to be) shown.
      const o = performance.timeOrigin;
      window.__seen.push({
        at: Date.now(), rgb: [r, gr, b],
        received: meta.receiveTime === undefined ? null : o + meta.receiveTime,
        shown: o + meta.expectedDisplayTime,
      });
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  });

  const latencies = [];
  const stages = [];
  for (let i = 1; i <= changes; i++) {
    const colour = colours[i % colours.length];
    const want = [1, 3, 5].map((k) => parseInt(colour.slice(k, k + 2), 16));
    const mark = await page.evaluate(() => window.__seen.length);
    const changedAt = await screen.setColour(colour);
    const [seenAt, receivedAt, shownAt] = await page.waitForFunction(([from, rgb]) => {
      const hit = window.__seen.slice(from).find((f) => f.rgb.every((v, k) => Math.abs(v - rgb[k]) <= 24));
      return hit ? [hit.at, hit.received, hit.shown] : false;
    }, [mark, want], { timeout: 10_000 }).then((h) => h.jsonValue());
    latencies.push(seenAt - changedAt);
    // Where the time went: until the picture was complete at Chromium, then until it was shown.
    if (receivedAt !== null) stages.push([Math.round(receivedAt - changedAt), Math.round(shownAt - receivedAt)]);
    await pause(150 + (i * 37) % 100);  // spread the changes over the capture period
  }

  // CPU and memory of the client while it streams.
  const pid = invoke.process.pid;
  const t0 = Date.now(); const c0 = cpuTicks(pid);
  await pause(stillSeconds * 1000);
  const cpuShare = (cpuTicks(pid) - c0) / 100 / ((Date.now() - t0) / 1000);
  const frames = await page.evaluate(() => document.getElementById('screen').getVideoPlaybackQuality().totalVideoFrames);
  const pair = await selectedPair(page);

  console.log(JSON.stringify({
    changes,
    glass_to_glass_ms: { p50: percentile(latencies, 50), p95: percentile(latencies, 95), max: Math.max(...latencies) },
    glass_to_glass_all_ms: latencies,
    change_to_received_then_to_shown_ms: stages,
    start_native_stream_ms: startCommandMs,
    answer_true_to_first_frame_ms: answerToFirstFrameMs,
    client_cpu_share_of_one_core: Number(cpuShare.toFixed(4)),
    still_seconds: stillSeconds,
    client_rss_mib: Number((rssKiB(pid) / 1024).toFixed(1)),
    frames_decoded: frames,
    desktop: process.env.WAYLAND_DISPLAY ? 'wayland' : 'x11',
    network: networkName,
    selected_pair: pair && { technician: pair.local, customer: pair.remote, protocol: pair.localProtocol,
      rtt_ms: pair.rtt === null ? null : Math.round(pair.rtt * 1000) },
    chromium: execFileSync(process.env.CHROMIUM ?? '/usr/lib/chromium/chromium', ['--version']).toString().trim(),
  }, null, 2));
} finally {
  await browser.close();
  await invoke.close();
  stopAll();
  await net?.close();
}
