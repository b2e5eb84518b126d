// Streaming over a narrow customer uplink: bench/desktop-content with the pointer moving 40
// times a second, UDP through a token bucket with a one-second queue (tc tbf, as a home
// router's uplink), in phases on one stream:
//   2000 kbit/s, 500 kbit/s: the selected pair's round trip (p50, p95) from the technician's
//     getStats, frames presented per second, the longest freeze, the received rate;
//   1000 then 500 kbit/s: the times from the halving until the client's target is within the
//     new link and until the round trip is back under 300 ms;
//   5 s with every UDP packet dropped: the time from the path's return to the next presented
//     frame.
// Run inside a private network namespace, after building (build/bin):
//   tests/support/netns-run node bench/uplink.mjs [seconds per phase]
// (default 30). TELLURA_BIN picks the build. Figures are printed as JSON; nothing is asserted.
import { execFileSync } from 'node:child_process';
import { setTimeout as pause } from 'node:timers/promises';
import { stopAll } from '../tests/e2e/harness.mjs';
import { limitUplink, cutUplink, startBusyStream, technicianStats } from '../tests/e2e/uplink.mjs';

const seconds = Number(process.argv[2] ?? 30);

function percentile(values, p) {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Samples the technician's stats every 250 ms for `ms`; returns the samples and the presented
// frames' times over the same span.
async function observe(page, ms) {
  await page.evaluate(() => { window.__shown = []; });
  const samples = [];
  const end = Date.now() + ms;
  while (Date.now() < end) {
    samples.push(await technicianStats(page));
    await pause(250);
  }
  const shown = await page.evaluate(() => { const s = window.__shown; window.__shown = []; return s; });
  return { samples, shown };
}

function rttMs(sample) {
  const rtt = sample.pair?.currentRoundTripTime;
  return rtt === undefined ? null : rtt * 1000;
}

function summary({ samples, shown }) {
  const rtts = samples.map(rttMs).filter((v) => v !== null);
  const first = samples[0]; const last = samples.at(-1);
  const bytes = (last.inbound?.bytesReceived ?? 0) - (first.inbound?.bytesReceived ?? 0);
  const span = (last.at - first.at) / 1000;
  // Without two frames the whole span was one freeze.
  let longest = shown.length < 2 ? span * 1000 : 0;
  for (let i = 1; i < shown.length; i++) longest = Math.max(longest, shown[i] - shown[i - 1]);
  return {
    rtt_p50_ms: Math.round(percentile(rtts, 50)),
    rtt_p95_ms: Math.round(percentile(rtts, 95)),
    presented_fps: Number((Math.max(0, shown.length - 1) / (span || 1)).toFixed(1)),
    longest_freeze_ms: Math.round(longest),
    received_kbps: Math.round((bytes * 8) / 1000 / (span || 1)),
    frames_decoded: (last.inbound?.framesDecoded ?? 0) - (first.inbound?.framesDecoded ?? 0),
    key_frames_decoded: (last.inbound?.keyFramesDecoded ?? 0) - (first.inbound?.keyFramesDecoded ?? 0),
    packets_lost: (last.inbound?.packetsLost ?? 0) - (first.inbound?.packetsLost ?? 0),
    plis_sent: (last.inbound?.pliCount ?? 0) - (first.inbound?.pliCount ?? 0),
  };
}

const stream = await startBusyStream({ seconds: seconds * 6 + 120 });
const { page } = stream;
const lastTarget = () => stream.targets.at(-1)?.kbps ?? null;
try {
  await page.evaluate(() => {
    const video = document.getElementById('screen');
    window.__shown = [];
    const onFrame = (now) => { window.__shown.push(performance.timeOrigin + now); video.requestVideoFrameCallback(onFrame); };
    video.requestVideoFrameCallback(onFrame);
  });
  const results = {};
  for (const kbit of [2000, 500]) {
    limitUplink(kbit);
    await pause(5000);  // the rate settles to the link
    results[`link_${kbit}_kbps`] = { ...summary(await observe(page, seconds * 1000)), client_target_kbps: lastTarget() };
  }

  limitUplink(1000);
  await pause(seconds * 1000);
  const before = { target_kbps: lastTarget() };
  const halved = Date.now();
  limitUplink(500);
  let targetWithin = null; let rttBack = null;
  const halving = [];
  while (Date.now() - halved < seconds * 1000) {
    const s = await technicianStats(page);
    halving.push(s);
    const t = stream.targets.filter((e) => e.at >= halved && e.kbps <= 500)[0];
    if (targetWithin === null && t) targetWithin = t.at - halved;
    const rtt = rttMs(s);
    if (rtt !== null && rtt < 300) { if (rttBack === null) rttBack = s.at - halved; } else rttBack = null;
    await pause(250);
  }
  results.halving_1000_to_500_kbps = {
    target_before_kbps: before.target_kbps,
    ms_until_target_within_link: targetWithin,
    ms_until_rtt_stays_under_300: rttBack,
    rtt_peak_ms: Math.round(Math.max(...halving.map(rttMs).filter((v) => v !== null))),
    target_after_kbps: lastTarget(),
  };

  limitUplink(null);
  await pause(10_000);
  cutUplink(true);
  await pause(5000);
  await page.evaluate(() => { window.__shown = []; });
  const back = Date.now();
  cutUplink(false);
  await page.waitForFunction(() => window.__shown.length > 0, null, { timeout: 60_000, polling: 50 });
  const firstFrame = await page.evaluate(() => window.__shown[0]);
  const targetsAfter = stream.targets.filter((e) => e.at >= back);
  await pause(seconds * 1000);
  results.outage_5_s = {
    ms_from_return_to_first_frame: Math.round(firstFrame - back),
    lowest_target_after_kbps: Math.min(...stream.targets.filter((e) => e.at >= back).map((e) => e.kbps)),
    target_after_kbps: lastTarget(),
    targets_logged_in_first_second: targetsAfter.filter((e) => e.at - back < 1000).length,
    same_stream: (await technicianStats(page)).connections === 1,
  };
  console.log(JSON.stringify({
    seconds_per_phase: seconds,
    results,
    chromium: execFileSync(process.env.CHROMIUM ?? '/usr/lib/chromium/chromium', ['--version']).toString().trim(),
  }, null, 2));
} finally {
  await stream.close();
  stopAll();
}
