// Stop benchmark: how long the technician's input and the picture go on after the customer's
// stop_native_stream. The client streams the shared monitor of a two-monitor Xvfb screen to
// Chromium running the console with "Take control" on; tests/support/input_probe is the X client
// that reports each key and pointer motion it receives. Both sides stamp with the same clock (CLOCK_REALTIME: the
// probe's g_get_real_time when it receives an X event, Chromium's stats timestamps, Date.now()).
//
// Each round starts a stream, lets the technician work, and calls stop_native_stream:
// - flood: the technician sends a 20 000-character text off the keyboard layout and then, as fast
//   as the channel takes them, pointer moves over the probe and one-character texts;
// - steady: pointer moves over the probe at 50 a second, as a hand moves a mouse.
// Meanwhile the root window changes colour every 50 ms, so that pictures flow throughout.
// Measured from the moment the call is written to tellura-invoke: the last X event the probe
// received (the last applied event, at the X server's time stamp of the event), the arrival of the last video packet at the console (the last
// frame sent), and the call's own return (which includes withdrawing the consent at the server).
// A negative figure means the last one came before the call.
//
// Run inside a private network namespace, after building (build/bin, build/tests):
//   tests/support/netns-run node bench/stop_latency.mjs [rounds]
// Figures are printed as JSON; nothing is asserted.
import { execFile, execFileSync } from 'node:child_process';
import {
  startXvfb, setRootColour, setMonitors, startDevServer, startInvoke, launchChromium,
  openSupportSession, startInputProbe, videoPoint, tempDir, stopAll, recordPeerConnections,
} from '../tests/e2e/harness.mjs';

const rounds = Number(process.argv[2] ?? 5);
// The X server's clock (Xvfb: CLOCK_MONOTONIC in milliseconds, modulo 2^32), which stamps each
// event it makes; process.hrtime reads the same clock.
const xServerNow = () => Number(process.hrtime.bigint() / 1000000n % 4294967296n);
const sinceServer = (stamp, from) => ((stamp - from + 2 ** 31) % 2 ** 32 + 2 ** 32) % 2 ** 32 - 2 ** 31;
const monitor = { x: 800, y: 0, width: 800, height: 600 };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
const summary = (values) => ({
  p50: Number(percentile(values, 50).toFixed(1)),
  max: Number(Math.max(...values).toFixed(1)),
  each: values.map((v) => Number(v.toFixed(1))),
});

const x = await startXvfb(1600, 600);
setMonitors(x.display, ['left 800/211x600/158+0+0', '*right 800/211x600/158+800+0']);
setRootColour(x.display, '#2070c0');
const probe = await startInputProbe(x.display, 850, 50);
const server = await startDevServer();
const invoke = startInvoke({ caFile: server.caFile, display: x.display, home: tempDir('tellura-bench-home-') });
const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await recordPeerConnections(page);
  await page.addInitScript(() => {
    const send = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function (data) {
      window.controlChannel = this;
      return send.call(this, data);
    };
  });
  const { code } = await openSupportSession({ invoke, server, page, name: 'Stop benchmark' });

  async function startStream() {
    const answered = server.nextRequest(/stream-answer -> 200/);
    await invoke.call('start_native_stream');
    await answered;
    if (await invoke.call('native_session_answer') !== true) throw new Error('answer not applied');
    await page.waitForFunction(() => !document.getElementById('take-control').disabled, null,
      { timeout: 30_000 });
    const take = page.getByRole('button', { name: 'Take control' });
    if (await take.getAttribute('aria-pressed') !== 'true') await take.click();
    // The probe's list has the focus: the keys reach the probe, which reports each one, but no
    // entry grows (the probe would report its whole text after each character, and fall behind).
    const [lx, ly, lw, lh] = probe.ready.list;
    const p = await videoPoint(page, lx + lw / 2 - monitor.x, ly + lh / 2 - monitor.y, monitor.width, monitor.height);
    await page.mouse.click(p.x, p.y);
  }

  async function allowAgain() {
    await page.locator(`tr[data-code="${code}"]`).getByRole('button', { name: 'Request connection' }).click();
    await page.waitForFunction((c) => document.querySelector(`tr[data-code="${c}"] td:nth-child(4)`)
      ?.textContent === 'consent_requested', code);
    await invoke.call('answer_consent', { allow: true });
  }

  // The technician's traffic, on the console's own channel, until stopWork().
  function startWork(kind) {
    // Over the probe's list, which reports every motion.
    const [lx, ly, lw, lh] = probe.ready.list;
    return page.evaluate(([mode, left, top, w, h]) => {
      const channel = window.controlChannel;
      const move = (i) => JSON.stringify({
        type: 'pointer', x: (left + (i * 37) % w + 0.5) / 800, y: (top + (i * 53) % h + 0.5) / 600,
        width: 800, height: 600,
      });
      let i = 0;
      if (mode === 'flood') {
        const text = Array.from({ length: 20000 }, (_, k) => String.fromCodePoint(0x0410 + (k % 64))).join('');
        channel.send(JSON.stringify({ type: 'text', text }));
        window.work = setInterval(() => {
          if (channel.readyState !== 'open') return;
          for (let k = 0; k < 50; k++) {
            channel.send(move(i++));
            channel.send(JSON.stringify({ type: 'text', text: 'ж' }));
          }
        }, 1);
      } else {
        window.work = setInterval(() => {
          if (channel.readyState === 'open') channel.send(move(i++));
        }, 20);
      }
    }, [kind, lx - monitor.x, ly - monitor.y, lw, lh]);
  }
  const stopWork = () => page.evaluate(() => clearInterval(window.work));

  // The root window changes colour every 50 ms, so that pictures keep flowing whatever the
  // technician's input shows (keys into the list, and moves queued behind a text, show nothing).
  let changing = null;
  function startChanging() {
    let i = 0;
    changing = setInterval(() => {
      execFile('xsetroot', ['-solid', i++ % 2 ? '#2070c0' : '#c07020'],
        { env: { ...process.env, DISPLAY: x.display } }, () => {});
    }, 50);
  }
  const stopChanging = () => clearInterval(changing);

  // The arrival time of the last video packet at the console, CLOCK_REALTIME milliseconds.
  const lastPacketAt = () => page.evaluate(async () => {
    const pc = window.peerConnections.at(-1);
    let at = null;
    (await pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') at = s.lastPacketReceivedTimestamp;
    });
    return at;
  });

  const results = {};
  let allowed = true;  // openSupportSession gave the consent
  for (const kind of ['steady', 'flood']) {
    const applied = [];
    const frames = [];
    const returned = [];
    for (let round = 0; round < rounds; round++) {
      if (!allowed) await allowAgain();
      allowed = true;
      await startStream();
      startChanging();
      await startWork(kind);
      // Input is being applied and pictures flow.
      const since = probe.lines.length;
      await probe.waitFor((l) => l.event === 'motion' || l.event === 'key', { since, what: 'input applied' });
      await sleep(1000);
      const t0 = Date.now();
      const t0Server = xServerNow();
      await invoke.call('stop_native_stream');
      const t1 = Date.now();
      allowed = false;
      await sleep(1500);
      await stopWork();
      stopChanging();
      // When the X server made the event: the probe may read it later on a busy machine.
      const input = probe.lines.filter((l) => l.x_ms !== undefined);
      applied.push(Math.max(...input.map((l) => sinceServer(l.x_ms, t0Server))));
      frames.push((await lastPacketAt()) - t0);
      returned.push(t1 - t0);
    }
    results[kind] = {
      rounds,
      stop_to_last_applied_event_ms: summary(applied),
      stop_to_last_video_packet_ms: summary(frames),
      stop_call_returned_ms: summary(returned),
    };
  }
  console.log(JSON.stringify({
    ...results,
    chromium: execFileSync(process.env.CHROMIUM ?? '/usr/lib/chromium/chromium', ['--version']).toString().trim(),
  }, null, 2));
} finally {
  await browser.close();
  await invoke.close();
  await probe.close();
  stopAll();
}
