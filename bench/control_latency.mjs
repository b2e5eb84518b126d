// Remote-control benchmark: how long the technician's input takes to reach a real X client.
// The client streams the shared monitor of a two-monitor Xvfb screen to Chromium running the
// console with "Take control" on; tests/support/input_probe is the X client. Both sides stamp
// with the same clock (CLOCK_REALTIME: the browser's performance.timeOrigin + now, the probe's
// g_get_real_time when it receives the X event).
//
// - pointer: `moves` pointer moves over the video, each timed from the console's send on the
//   data channel to the probe's motion event at that pixel (and from the browser's pointer event,
//   which waits for the next frame before it is sent);
// - text: 200 characters, most of them off the X keyboard layout, sent from the text box, timed
//   from the send to the probe's entry holding the whole text.
//
// Run inside a private network namespace, after building (build/bin, build/tests):
//   tests/support/netns-run node bench/control_latency.mjs [moves]
// Figures are printed as JSON; nothing is asserted.
import { execFileSync } from 'node:child_process';
import {
  startXvfb, setRootColour, setMonitors, startDevServer, startInvoke, launchChromium,
  openSupportSession, startInputProbe, videoPoint, tempDir, stopAll,
} from '../tests/e2e/harness.mjs';

const moves = Number(process.argv[2] ?? 300);
const monitor = { x: 800, y: 0, width: 800, height: 600 };

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
const summary = (values) => ({
  p50: Number(percentile(values, 50).toFixed(2)),
  p95: Number(percentile(values, 95).toFixed(2)),
  max: Number(Math.max(...values).toFixed(2)),
});

// 200 characters: letters of the US layout, and Latin, Greek, Cyrillic, CJK and emoji off it.
function benchText() {
  const pattern = [...'Grüße é€ Жизнь λόγος 中文 😀 ñ ß ø ǅ '];
  return Array.from({ length: 200 }, (_, i) => pattern[i % pattern.length]).join('');
}

const x = await startXvfb(1600, 600);
setMonitors(x.display, ['left 800/211x600/158+0+0', '*right 800/211x600/158+800+0']);
setRootColour(x.display, '#2070c0');
const probe = await startInputProbe(x.display, 850, 50);
const server = await startDevServer();
const invoke = startInvoke({ caFile: server.caFile, display: x.display, home: tempDir('tellura-bench-home-') });
const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  // Every message the console sends, with the time it was handed to the channel; every pointer
  // event over the video, with its time.
  await page.addInitScript(() => {
    window.sent = [];
    window.pointerEvents = [];
    const send = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function (data) {
      window.sent.push({ at: performance.timeOrigin + performance.now(), data });
      return send.call(this, data);
    };
    addEventListener('pointermove', (event) => {
      window.pointerEvents.push(performance.timeOrigin + event.timeStamp);
    }, { capture: true });
  });
  await openSupportSession({ invoke, server, page, name: 'Control benchmark' });
  const answered = server.nextRequest(/stream-answer -> 200/);
  await invoke.call('start_native_stream');
  await answered;
  if (await invoke.call('native_session_answer') !== true) throw new Error('answer not applied');
  await page.waitForFunction(() => !document.getElementById('take-control').disabled, null,
    { timeout: 30_000 });
  await page.getByRole('button', { name: 'Take control' }).click();

  // Pointer moves, each to a pixel of the probe's window other than the last.
  const sentToX = [];
  const eventToX = [];
  for (let i = 0; i < moves; i++) {
    const rootX = 860 + ((i * 97) % 680);
    const rootY = 60 + ((i * 53) % 480);
    const since = probe.lines.length;
    const eventsBefore = await page.evaluate(() => window.pointerEvents.length);
    const p = await videoPoint(page, rootX - monitor.x, rootY - monitor.y, monitor.width, monitor.height);
    await page.mouse.move(p.x, p.y);
    const seen = await probe.waitFor((l) => l.event === 'motion' && l.x === rootX && l.y === rootY,
      { since, what: `motion to (${rootX}, ${rootY})` });
    const { sentAt, eventAt } = await page.evaluate(([fx, fy, from]) => {
      const hit = window.sent.findLast(({ data }) => {
        const m = JSON.parse(data);
        return m.type === 'pointer' && Math.abs(m.x - fx) < 1e-9 && Math.abs(m.y - fy) < 1e-9;
      });
      return { sentAt: hit.at, eventAt: window.pointerEvents[from] };
    }, [(rootX - monitor.x + 0.5) / monitor.width, (rootY - monitor.y + 0.5) / monitor.height, eventsBefore]);
    sentToX.push(seen.t_ms - sentAt);
    eventToX.push(seen.t_ms - eventAt);
  }

  // 200 characters into the probe's entry.
  const [ex, ey, ew, eh] = probe.ready.entry;
  const entry = await videoPoint(page, ex + ew / 2 - monitor.x, ey + eh / 2 - monitor.y, monitor.width, monitor.height);
  await page.mouse.click(entry.x, entry.y);
  const text = benchText();
  const since = probe.lines.length;
  const mark = await page.evaluate(() => window.sent.length);
  await page.locator('#text').fill(text);
  await page.locator('#text').press('Enter');
  const whole = await probe.waitFor((l) => l.event === 'entry' && l.text === text,
    { since, timeoutMs: 60_000, what: 'the whole text in the entry' });
  const textSentAt = await page.evaluate((from) =>
    window.sent.slice(from).find(({ data }) => JSON.parse(data).type === 'text').at, mark);
  const firstChange = probe.lines.slice(since).find((l) => l.event === 'entry');

  console.log(JSON.stringify({
    pointer_moves: moves,
    pointer_sent_to_x_client_ms: summary(sentToX),
    pointer_browser_event_to_x_client_ms: summary(eventToX),
    text_characters: [...text].length,
    text_sent_to_first_character_ms: Number((firstChange.t_ms - textSentAt).toFixed(1)),
    text_sent_to_last_character_ms: Number((whole.t_ms - textSentAt).toFixed(1)),
    chromium: execFileSync(process.env.CHROMIUM ?? '/usr/lib/chromium/chromium', ['--version']).toString().trim(),
  }, null, 2));
} finally {
  await browser.close();
  await invoke.close();
  await probe.close();
  stopAll();
}
