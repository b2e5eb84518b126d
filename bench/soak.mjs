// Soak: starts and replaces the native stream many times against the development server, with
// Chromium attached as the technician for part of the time, and reports whether threads, file
// descriptors, shared-memory segments and resident memory of the client come back to their
// level after the first stream.
//
//   tests/support/netns-run node bench/soak.mjs [rounds]
import { readFileSync, readdirSync } from 'node:fs';
import {
  startXvfb, setRootColour, startDevServer, startInvoke, launchChromium, openSupportSession,
  tempDir, stopAll,
} from '../tests/e2e/harness.mjs';

const rounds = Number(process.argv[2] ?? 100);

export function resources(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const shm = readFileSync('/proc/sysvipc/shm', 'utf8').trim().split('\n').slice(1)
    .filter((line) => line.trim().split(/\s+/)[4] === String(pid)).length;  // segments it created
  return {
    threads: Number(status.match(/Threads:\s+(\d+)/)[1]),
    fds: readdirSync(`/proc/${pid}/fd`).length,
    shm_segments: shm,
    rss_mib: Number((Number(status.match(/VmRSS:\s+(\d+)/)[1]) / 1024).toFixed(1)),
  };
}

const x = await startXvfb(1920, 1080);
setRootColour(x.display, '#305070');
const server = await startDevServer();
const invoke = startInvoke({ caFile: server.caFile, display: x.display, home: tempDir('tellura-soak-home-') });
const browser = await launchChromium();
const pid = invoke.process.pid;
try {
  const page = await browser.newPage();
  await openSupportSession({ invoke, server, page, name: 'Soak' });
  const before = resources(pid);

  let afterFirst = null;
  let connected = 0;
  const rssTrace = [];  // resident memory after every tenth stream, to tell growth from noise
  const t0 = Date.now();
  for (let i = 0; i < rounds; i++) {
    // The console answers every new offer while it is open; every third round it is closed.
    const attach = i % 3 !== 2;
    if (!attach && !page.isClosed()) await page.goto('about:blank');
    if (attach && page.url() === 'about:blank') await page.goto(server.consoleUrl);
    let answered = attach ? server.nextRequest(/stream-answer -> 200/) : null;
    await invoke.call('start_native_stream');
    // A freshly loaded console may answer the previous offer first; the new answer follows.
    for (let tries = 0; answered && tries < 3; tries++) {
      await answered;
      answered = server.nextRequest(/stream-answer -> 200/);
      if (await invoke.call('native_session_answer')) {
        connected++;
        break;
      }
    }
    if (i === 0) afterFirst = resources(pid);
    if ((i + 1) % 10 === 0) rssTrace.push(resources(pid).rss_mib);
  }
  const elapsed = (Date.now() - t0) / 1000;
  const after = resources(pid);
  console.log(JSON.stringify({ rounds, connected, seconds: elapsed, before, after_first_stream: afterFirst, after_last_stream: after, rss_mib_every_10_streams: rssTrace }, null, 2));
} finally {
  await browser.close();
  await invoke.close();
  stopAll();
}
