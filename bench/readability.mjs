// How well the technician can read the customer's screen: the client streams a private
// 1920 x 1080 Xvfb (96 dpi) to Chromium running the console (Fit view), and per build:
//
// - legibility: a fixed page of text in an xterm (DejaVu Sans Mono at 7, 8 and 9 pt), read by
//   tesseract from the technician's decoded picture (drawn into a 1920 x 1080 canvas 1 s after
//   the screen last changed) and from the screen itself (an ffmpeg x11grab frame), both cropped
//   to the xterm and enlarged twice with Lanczos; character accuracy = 1 - edit distance /
//   length against the page, after collapsing runs of spaces, dropping empty lines and
//   straightening typographic quotes; each size --repeat times (3), the sizes in turn, medians;
// - quality: Y-PSNR of the technician's picture against the screen grab, 1 s after the last
//   change, for each page and a still desktop of several terminals (through the canvas's
//   RGB: it reads slightly low against the encoder's own figure);
// - typing: the client's share of one core (utime + stime of tellura-invoke from /proc) while an
//   xterm prints one line every 200 ms;
// - bandwidth: bytes a second received by the console (getStats) in each case: still, the
//   first second after a change, typing, and bench/desktop-content.
//
// The screen is taken as still once X screen dumps (xwd, every 100 ms) have not changed for
// 300 ms; the last change is dated to the first dump that already showed the final picture.
//
// Run inside a private network namespace, after building (build/bin, build/tests):
//   tests/support/netns-run node bench/readability.mjs [--base-bin DIR] [--out DIR] [--repeat N]
//       [--only legibility|desktop|typing|busy] [--sizes 7,8,9] [--pages-only] [--client-log]
//       [--page-cells COLUMNSxROWS]
// DIR is another build's directory (or its bin/) to measure in the same run, e.g. a build of an
// earlier commit; --bin DIR measures another build as "ours" (default: this tree's build/). Figures are printed as JSON, a table on standard error; the pictures, OCR
// texts and the page are kept in --out (default: a temporary directory, removed).
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const screen = { width: 1920, height: 1080 };
const pointSizes = [7, 8, 9];

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function percent(x) {
  return Number((100 * x).toFixed(2));
}

// ---- the page and its scoring ---------------------------------------------------------------

// A fixed page of the kind a technician reads: words, paths, numbers, addresses and punctuation,
// from a seeded generator so that every run shows the same page. 38 lines of at most 96
// characters (the xterm is 100 x 40), or as many as asked.
export function page(rows = 38, columns = 96) {
  let seed = 0x2f6e2b1;
  const next = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return Math.floor((seed / 2147483648) * n);
  };
  const words = ['error', 'warning', 'device', 'driver', 'network', 'service', 'printer', 'update',
    'failed', 'restart', 'config', 'timeout', 'connection', 'refused', 'mount', 'disk', 'user',
    'session', 'kernel', 'module', 'loaded', 'address', 'gateway', 'profile', 'backup', 'install',
    'version', 'package', 'license', 'account', 'password', 'expired', 'certificate', 'Windows',
    'Linux', 'Debian', 'systemd', 'journal', 'the', 'of', 'and', 'to', 'in', 'is', 'not', 'was'];
  const pieces = [
    () => words[next(words.length)],
    () => words[next(words.length)],
    () => words[next(words.length)],
    () => `${next(256)}.${next(256)}.${next(256)}.${next(256)}`,
    () => `/var/log/${words[next(words.length)]}.log`,
    () => `0x${next(0x10000000).toString(16).padStart(7, '0')}`,
    () => `${next(100000)}`,
    () => `${words[next(words.length)]}:`,
    () => `(${words[next(words.length)]})`,
    () => `"${words[next(words.length)]}"`,
    () => `${next(24).toString().padStart(2, '0')}:${next(60).toString().padStart(2, '0')}:${next(60).toString().padStart(2, '0')}`,
    () => `${words[next(words.length)]},`,
    () => `${words[next(words.length)]};`,
    () => `[${next(1000)}%]`,
    () => `user@host-${next(100)}`,
    () => `--${words[next(words.length)]}=${next(10)}`,
  ];
  const lines = [];
  for (let i = 0; i < rows; i++) {
    let line = '';
    for (;;) {
      const piece = pieces[next(pieces.length)]();
      if (line.length + piece.length + 1 > columns) break;
      line += (line ? ' ' : '') + piece;
    }
    lines.push(line);
  }
  return `${lines.join('\n')}\n`;
}

// Runs of spaces collapse, empty lines go, and typographic quotes (tesseract's choice for
// straight ones) count as straight.
function normalised(text) {
  return text.replace(/[\u201c\u201d]/g, '"').replace(/[\u2018\u2019]/g, "'").split('\n').map((l) => l.replace(/\s+/g, ' ').trim()).filter((l) => l !== '').join('\n');
}

// Levenshtein distance, two rows.
function editDistance(a, b) {
  let previous = new Uint32Array(b.length + 1).map((_, i) => i);
  let current = new Uint32Array(b.length + 1);
  for (let i = 1; i <= a.length; i++) {
    current[0] = i;
    const ca = a.charCodeAt(i - 1);
    for (let j = 1; j <= b.length; j++) {
      const substitution = previous[j - 1] + (ca === b.charCodeAt(j - 1) ? 0 : 1);
      current[j] = Math.min(previous[j] + 1, current[j - 1] + 1, substitution);
    }
    [previous, current] = [current, previous];
  }
  return previous[b.length];
}

export function characterAccuracy(ocr, source) {
  const want = normalised(source);
  return 1 - editDistance(normalised(ocr), want) / want.length;
}

// ---- pictures -------------------------------------------------------------------------------

function run(command, args, options = {}) {
  return execFileSync(command, args, { maxBuffer: 64 << 20, ...options });
}

// The screen as a PNG, without the pointer.
function grabScreen(display, file) {
  run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'x11grab', '-draw_mouse', '0',
    '-video_size', `${screen.width}x${screen.height}`, '-i', display, '-frames:v', '1', file]);
}

// The technician's current picture drawn at the screen's size, as a PNG.
async function grabTechnician(page, file) {
  const url = await page.evaluate(([w, h]) => {
    const video = document.getElementById('screen');
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    canvas.getContext('2d').drawImage(video, 0, 0, w, h);
    return canvas.toDataURL('image/png');
  }, [screen.width, screen.height]);
  writeFileSync(file, Buffer.from(url.slice(url.indexOf(',') + 1), 'base64'));
}

// Crops `png` to `box`, enlarges it twice with Lanczos, and reads it with tesseract.
function ocr(png, box, base) {
  const enlarged = `${base}.x2.png`;
  run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-i', png, '-vf',
    `crop=${box.width}:${box.height}:${box.x}:${box.y},scale=iw*2:ih*2:flags=lanczos`, enlarged]);
  run('tesseract', [enlarged, base, '--psm', '6', '-l', 'eng'], { stdio: ['ignore', 'ignore', 'ignore'] });
  return readFileSync(`${base}.txt`, 'utf8');
}

function yPsnr(a, b) {
  const p = spawnSync('ffmpeg', ['-hide_banner', '-nostats', '-i', a, '-i', b, '-lavfi',
    '[0]format=gray[a];[1]format=gray[b];[a][b]psnr', '-f', 'null', '-'], { encoding: 'utf8' });
  const m = p.stderr?.match(/PSNR y:([\d.inf]+)/);
  if (p.status !== 0 || !m) throw new Error(`no PSNR from ffmpeg (${p.status}): ${p.stderr?.slice(-500)}`);
  return m[1] === 'inf' ? Infinity : Number(m[1]);
}

// ---- one build ------------------------------------------------------------------------------

// `only`: one of 'legibility', 'desktop', 'typing', 'busy'; all of them when absent.
async function measureBuild(outDir, { repeat, sizes, pagesOnly, clientLog, cells, only }) {
  const measures = (name) => only === undefined || only === name;
  const harness = await import('../tests/e2e/harness.mjs');
  const {
    startXvfb, startDevServer, startInvoke, launchChromium, openSupportSession, tempDir, track,
    recordPeerConnections,
  } = harness;
  const x = await startXvfb(screen.width, screen.height, { extraArgs: ['-dpi', '96'] });
  const env = { ...process.env, DISPLAY: x.display };
  run('xsetroot', ['-solid', '#2e3440', '-cursor_name', 'left_ptr'], { env });
  // Parked in the corner: the stream draws the pointer, the screen grab does not.
  run('xdotool', ['mousemove', String(screen.width - 1), String(screen.height - 1)], { env });

  const server = await startDevServer({ port: 18470, consolePort: 18471 });
  // With clientLog the client's debug lines go to client.log, each with the time it was read
  // (ms since the epoch, as the rest of the timeline).
  const logLines = [];
  const invoke = startInvoke({
    caFile: server.caFile, display: x.display, home: tempDir('tellura-read-home-'),
    onLog: clientLog ? (line) => logLines.push(`${Date.now()} ${line}`) : undefined,
  });
  const browser = await launchChromium();
  const tab = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await recordPeerConnections(tab);
  await openSupportSession({ invoke, server, page: tab, name: 'Readability' });
  const answered = server.nextRequest(/stream-answer -> 200/);
  await invoke.call('start_native_stream');
  await answered;
  await invoke.call('native_session_answer');
  await tab.waitForFunction(() => document.getElementById('screen')?.videoWidth > 0, null, { timeout: 30_000 });
  const streamSize = await tab.evaluate(() => {
    const v = document.getElementById('screen');
    return `${v.videoWidth}x${v.videoHeight}`;
  });

  // Every decoded picture the console shows, with when it was shown and when its last packet
  // came (ms since the epoch), kept in the page.
  await tab.evaluate(() => {
    const video = document.getElementById('screen');
    window.shownFrames = [];
    const onFrame = (now, meta) => {
      window.shownFrames.push({ shown: performance.timeOrigin + now,
        received: meta.receiveTime ? performance.timeOrigin + meta.receiveTime : null });
      if (window.shownFrames.length > 4000) window.shownFrames.splice(0, 2000);
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  });
  const framesSince = (t) => tab.evaluate((from) => window.shownFrames.filter((f) => f.shown >= from), t);

  // The video's receive counters (inbound-rtp) and the whole transport's bytes, RTCP, DTLS and
  // retransmissions included.
  const videoStats = () => tab.evaluate(async () => {
    for (const pc of window.peerConnections ?? []) {
      let video = null;
      let transportBytes = 0;
      (await pc.getStats()).forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') video = s;
        if (s.type === 'transport') transportBytes += s.bytesReceived ?? 0;
      });
      if (video === null) continue;
      const pick = (name) => video[name] ?? 0;
      return {
        bytes: pick('bytesReceived'), header_bytes: pick('headerBytesReceived'),
        packets: pick('packetsReceived'), frames: pick('framesReceived'),
        frames_decoded: pick('framesDecoded'), key_frames: pick('keyFramesDecoded'),
        retransmitted_bytes: pick('retransmittedBytesReceived'),
        retransmitted_packets: pick('retransmittedPacketsReceived'),
        nacks: pick('nackCount'), plis: pick('pliCount'), firs: pick('firCount'),
        transport_bytes: transportBytes,
      };
    }
    return null;
  });
  const bytesReceived = async () => (await videoStats())?.bytes ?? 0;
  const difference = (a, b) => Object.fromEntries(Object.keys(b).map((k) => [k, b[k] - a[k]]));
  // What arrived over `seconds` from now: the counters' differences, bytes a second, and when
  // each picture shown in the window came, in ms after `since`.
  const cpuTicks = () => {
    const fields = readFileSync(`/proc/${invoke.process.pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(fields[11]) + Number(fields[12]);  // utime, stime (fields 14 and 15)
  };
  const ticksPerSecond = Number(run('getconf', ['CLK_TCK']).toString().trim());
  const stillWindow = async (seconds, since) => {
    const s0 = await videoStats();
    const c0 = cpuTicks();
    const t0 = Date.now();
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const s1 = await videoStats();
    const c1 = cpuTicks();
    const t1 = Date.now();
    const frames = (await framesSince(t0)).filter((f) => f.shown < t1);
    return {
      starts_after_still_ms: t0 - since,
      bytes_per_s: Math.round((s1.bytes - s0.bytes) / ((t1 - t0) / 1000)),
      client_core_percent: Number((100 * (c1 - c0) / ticksPerSecond / ((t1 - t0) / 1000)).toFixed(2)),
      counted: difference(s0, s1),
      frames_shown_at_ms: frames.map((f) => Math.round(f.shown - since)),
    };
  };
  // Waits until no picture has been shown for `quietMs` (at most `limitMs`); resolves with the
  // time the last one was shown.
  const picturesSettled = async (quietMs, limitMs) => {
    const start = Date.now();
    for (;;) {
      const frames = await framesSince(start - 10_000);
      const last = frames.length ? frames[frames.length - 1].shown : start - 10_000;
      if (Date.now() - last >= quietMs || Date.now() - start >= limitMs) return last;
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  // Bytes a second over `seconds` from now.
  const rateOver = async (seconds) => {
    const b0 = await bytesReceived();
    const t0 = Date.now();
    await new Promise((r) => setTimeout(r, seconds * 1000));
    return Math.round(((await bytesReceived()) - b0) / ((Date.now() - t0) / 1000));
  };

  const screenDigest = () => createHash('sha1').update(run('xwd', ['-root', '-silent'], { env })).digest('hex');
  // Waits until the screen has held still for 300 ms; resolves with when it last changed
  // (Date.now() of the first dump showing the final picture: at most one poll late).
  const stillSince = async () => {
    let digest = screenDigest();
    let since = Date.now();
    while (Date.now() - since < 300) {
      await new Promise((r) => setTimeout(r, 100));
      const now = screenDigest();
      if (now === digest) continue;
      digest = now;
      since = Date.now();
    }
    return { since };
  };
  const untilOneSecondAfter = async (since) => {
    const wait = since + 1000 - Date.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  };

  const xterms = [];
  const startXterm = (args, title) => {
    const child = track(spawn('xterm', ['-T', title, ...args], { env, stdio: 'ignore' }));
    xterms.push(child);
    run('xdotool', ['search', '--sync', '--name', `^${title}$`], { env, stdio: 'ignore', timeout: 30_000 });
    return child;
  };
  const stopXterms = () => {
    for (const child of xterms.splice(0)) child.kill('SIGTERM');
  };
  const windowBox = (title) => {
    const info = run('xwininfo', ['-name', title], { env }).toString();
    const field = (name) => Number(info.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
    const x0 = field('Absolute upper-left X');
    const y0 = field('Absolute upper-left Y');
    // Only what is on the screen.
    return { x: x0, y: y0, width: Math.min(field('Width'), screen.width - x0),
      height: Math.min(field('Height'), screen.height - y0) };
  };

  // The page leaves the terminal two columns and two rows on each side.
  const text = page(cells.rows - 2, cells.columns - 4);
  const pageFile = join(outDir, 'page.txt');
  writeFileSync(pageFile, text);
  const results = { stream: streamSize, legibility: {}, quality: {}, bandwidth: {} };

  // The picture a page leaves depends on the rate control's state when it came, so each size is
  // shown `repeat` times, the sizes in turn; the figures are the medians, with every run kept.
  const runs = {};
  for (let round = 0; round < (measures('legibility') ? repeat : 0); round++) for (const size of sizes) {
    const title = `page-${size}pt`;
    const name = `${size}pt-${round + 1}`;
    const before = await bytesReceived();
    const started = Date.now();
    startXterm(['-fa', 'DejaVu Sans Mono', '-fs', String(size), '-geometry',
      `${cells.columns}x${cells.rows}+0+0`, '-e', 'sh', '-c', `cat '${pageFile}'; printf '\\033[?25l'; exec sleep 1d`], title);
    const { since } = await stillSince();
    await untilOneSecondAfter(since);
    const changeBytes = (await bytesReceived()) - before;
    const tech = join(outDir, `technician-${name}.png`);
    const grab = join(outDir, `screen-${name}.png`);
    await grabTechnician(tab, tech);
    grabScreen(x.display, grab);
    const run = (runs[size] ??= { technician: [], screen: [], psnr: [], final_psnr: [], bytes: [],
      still: [], settled: [], settled_cpu: [], last_frame: [], windows: [] });
    run.bytes.push(changeBytes);
    const timing = {};
    // Two still windows for the largest size: 3 s right after the grab, as before, and 6 s
    // once no picture has been shown for a second (the refinement is over).
    if (size === Math.max(...sizes)) timing.after_grab = await stillWindow(3, since);
    await picturesSettled(1000, 10_000);
    // When the last picture of the page was shown, in ms after the screen went still: the
    // refinement's end (or, without refinement, the change's own picture), the last before a
    // gap of 1.5 s (a still picture's repeats come 2 s apart); and the picture now, against
    // the same grab.
    const shown = await framesSince(started);
    const gap = shown.findIndex((f, i) => i > 0 && f.shown - shown[i - 1].shown >= 1500);
    const pagePictures = gap < 0 ? shown : shown.slice(0, gap);
    timing.last_frame_after_still_ms = pagePictures.length
      ? Math.round(pagePictures[pagePictures.length - 1].shown - since) : null;
    timing.frames_after_still_ms = shown.map((f) => Math.round(f.shown - since));
    const techFinal = join(outDir, `technician-${name}-final.png`);
    await grabTechnician(tab, techFinal);
    run.final_psnr.push(Number(yPsnr(techFinal, grab).toFixed(2)));
    if (timing.after_grab) {
      run.still.push(timing.after_grab.bytes_per_s);
      timing.settled = await stillWindow(6, since);
      run.settled.push(timing.settled.bytes_per_s);
      run.settled_cpu.push(timing.settled.client_core_percent);
    }
    run.last_frame.push(timing.last_frame_after_still_ms);
    run.windows.push(timing);
    // Tesseract takes minutes over a page larger than the default: only that one is read.
    const box = windowBox(title);
    if (cells.columns === 100 && cells.rows === 40) {
      run.technician.push(percent(characterAccuracy(ocr(tech, box, join(outDir, `technician-${name}`)), text)));
      run.screen.push(percent(characterAccuracy(ocr(grab, box, join(outDir, `screen-${name}`)), text)));
    }
    run.psnr.push(Number(yPsnr(tech, grab).toFixed(2)));
    stopXterms();
  }
  for (const size of measures('legibility') ? sizes : []) {
    const run = runs[size];
    results.legibility[`${size}pt`] = {
      technician_percent: median(run.technician),
      screen_percent: median(run.screen),
      technician_runs: run.technician,
      screen_runs: run.screen,
    };
    results.quality[`page_${size}pt_y_psnr_db`] = median(run.psnr);
    results.quality[`page_${size}pt_y_psnr_runs`] = run.psnr;
    results.bandwidth[`page_${size}pt_until_1s_still_bytes`] = median(run.bytes);
    results.quality[`page_${size}pt_last_frame_after_still_ms`] = median(run.last_frame);
    results.quality[`page_${size}pt_last_frame_runs`] = run.last_frame;
    results.quality[`page_${size}pt_final_y_psnr_db`] = median(run.final_psnr);
    results.quality[`page_${size}pt_final_y_psnr_runs`] = run.final_psnr;
    results.timeline = { ...results.timeline, [`${size}pt`]: run.windows };
  }
  if (measures('legibility')) {
    const largest = runs[Math.max(...sizes)];
    results.bandwidth.still_bytes_per_s = median(largest.still);
    results.bandwidth.still_settled_bytes_per_s = median(largest.settled);
    results.still_client_core_percent = median(largest.settled_cpu);
  }
  if (clientLog) writeFileSync(join(outDir, 'client.log'), `${logLines.join('\n')}\n`);
  if (pagesOnly) {
    await browser.close();
    await invoke.close();
    harness.stopAll();
    return results;
  }

  // A still desktop: terminals of several sizes over a plain background.
  if (measures('desktop')) {
    startXterm(['-fa', 'DejaVu Sans Mono', '-fs', '10', '-geometry', '110x42+10+10', '-e', 'sh', '-c',
      "ls -l /usr/lib | head -40; printf '\\033[?25l'; exec sleep 1d"], 'desk-a');
    startXterm(['-fa', 'DejaVu Sans Mono', '-fs', '9', '-geometry', '100x30+980+10', '-e', 'sh', '-c',
      "head -28 /usr/share/common-licenses/GPL-3; printf '\\033[?25l'; exec sleep 1d"], 'desk-b');
    startXterm(['-fa', 'DejaVu Sans Mono', '-fs', '11', '-geometry', '80x20+980+560', '-e', 'sh', '-c',
      "head -18 /etc/services; printf '\\033[?25l'; exec sleep 1d"], 'desk-c');
    {
      const { since } = await stillSince();
      await untilOneSecondAfter(since);
      const tech = join(outDir, 'technician-desktop.png');
      const grab = join(outDir, 'screen-desktop.png');
      await grabTechnician(tab, tech);
      grabScreen(x.display, grab);
      results.quality.desktop_y_psnr_db = Number(yPsnr(tech, grab).toFixed(2));
    }
    stopXterms();
  }

  // Typing: one line every 200 ms in a terminal, 20 s.
  if (measures('typing')) {
    startXterm(['-fa', 'DejaVu Sans Mono', '-fs', '9', '-geometry', '100x40+0+0', '-e',
      join(here, 'ratecat'), '5', 'cat /usr/share/common-licenses/GPL-3'], 'typing');
    await new Promise((r) => setTimeout(r, 2000));  // past the first lines (the terminal fills in 8 s)
    const c0 = cpuTicks();
    const t0 = Date.now();
    results.bandwidth.typing_bytes_per_s = await rateOver(20);
    const seconds = (Date.now() - t0) / 1000;
    results.typing_client_core_percent = Number((100 * (cpuTicks() - c0) / ticksPerSecond / seconds).toFixed(2));
    stopXterms();
  }

  // Busy: bench/desktop-content, 10 s.
  if (measures('busy')) {
    const content = track(spawn(join(here, 'desktop-content'), [x.display],
      { stdio: 'ignore', detached: true }));
    try {
      run('xdotool', ['search', '--sync', '--name', '^log$'], { env, stdio: 'ignore', timeout: 30_000 });
      await new Promise((r) => setTimeout(r, 2000));
      results.bandwidth.busy_bytes_per_s = await rateOver(10);
    } finally {
      process.kill(-content.pid, 'SIGTERM');
    }
  }

  if (clientLog) writeFileSync(join(outDir, 'client.log'), `${logLines.join('\n')}\n`);
  await browser.close();
  await invoke.close();
  harness.stopAll();
  return results;
}

// ---- driver ---------------------------------------------------------------------------------

function binDir(directory) {
  const d = resolve(directory);
  for (const candidate of [d, join(d, 'bin')]) {
    if (existsSync(join(candidate, 'tellura-invoke'))) return candidate;
  }
  throw new Error(`no tellura-invoke in ${d} or ${join(d, 'bin')}`);
}

// Each build runs in a process of its own: the harness takes its binaries from TELLURA_BIN.
function measureIn(bin, outDir, passed) {
  mkdirSync(outDir, { recursive: true });
  return new Promise((resolvePromise, reject) => {
    const child = spawn(process.execPath, [fileURLToPath(import.meta.url), '--one', outDir, ...passed],
      { env: { ...process.env, TELLURA_BIN: bin }, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.on('exit', (code) => {
      if (code === 0) resolvePromise(JSON.parse(out));
      else reject(new Error(`the measurement with ${bin} failed (${code})`));
    });
  });
}

function table(sides, sizes) {
  const names = Object.keys(sides);
  const rows = [['', ...names]];
  const get = (f) => names.map((n) => {
    try {
      return String(f(sides[n]) ?? '—');
    } catch {
      return '—';  // a case left out with --only
    }
  });
  rows.push(['stream size', ...get((s) => s.stream)]);
  for (const size of sizes) {
    rows.push([`OCR ${size} pt technician / screen %`,
      ...get((s) => `${s.legibility[`${size}pt`].technician_percent} / ${s.legibility[`${size}pt`].screen_percent}`)]);
  }
  for (const size of sizes) {
    rows.push([`Y-PSNR ${size} pt page, 1 s still (dB)`, ...get((s) => s.quality[`page_${size}pt_y_psnr_db`])]);
  }
  for (const size of sizes) {
    rows.push([`last picture of the ${size} pt page, ms after still; its Y-PSNR (dB)`,
      ...get((s) => `${s.quality[`page_${size}pt_last_frame_after_still_ms`]}; ${s.quality[`page_${size}pt_final_y_psnr_db`]}`)]);
  }
  rows.push(['Y-PSNR desktop, 1 s still (dB)', ...get((s) => s.quality.desktop_y_psnr_db)]);
  rows.push(['typing: client % of a core', ...get((s) => s.typing_client_core_percent)]);
  const largest = Math.max(...sizes);
  rows.push([`bytes: ${largest} pt page, from its start to 1 s still`, ...get((s) => s.bandwidth[`page_${largest}pt_until_1s_still_bytes`])]);
  rows.push(['bytes/s: still, right after the 1 s grab', ...get((s) => s.bandwidth.still_bytes_per_s)]);
  rows.push(['bytes/s: still, once no picture came for 1 s', ...get((s) => s.bandwidth.still_settled_bytes_per_s)]);
  rows.push(['still, once no picture came for 1 s: client % of a core', ...get((s) => s.still_client_core_percent)]);
  rows.push(['bytes/s: typing', ...get((s) => s.bandwidth.typing_bytes_per_s)]);
  rows.push(['bytes/s: busy', ...get((s) => s.bandwidth.busy_bytes_per_s)]);
  return rows.map((r) => `| ${r.join(' | ')} |`).join('\n');
}

async function main() {
  const { values } = parseArgs({
    options: {
      one: { type: 'string' },
      'base-bin': { type: 'string' },
      bin: { type: 'string' },
      out: { type: 'string' },
      repeat: { type: 'string' },
      // Page sizes in points, comma-separated (default 7,8,9); the still windows follow the
      // largest.
      sizes: { type: 'string' },
      // Only the pages: no still desktop, typing or busy case.
      'pages-only': { type: 'boolean' },
      // The client's debug lines into client.log beside the pictures.
      'client-log': { type: 'boolean' },
      // The page's terminal in cells, COLUMNSxROWS (default 100x40; 320x84 at 7 pt is about a
      // whole screen of text). Only the default page is read by OCR.
      'page-cells': { type: 'string' },
      // One case only: legibility (the pages and the still windows), desktop, typing or busy.
      only: { type: 'string' },
    },
  });
  if (values.only !== undefined && !['legibility', 'desktop', 'typing', 'busy'].includes(values.only)) {
    throw new Error(`--only takes legibility, desktop, typing or busy, not ${values.only}`);
  }
  const sizes = values.sizes ? values.sizes.split(',').map(Number) : pointSizes;
  if (sizes.some((n) => !Number.isInteger(n) || n < 5 || n > 20)) throw new Error(`bad --sizes ${values.sizes}`);
  const cellsMatch = (values['page-cells'] ?? '100x40').match(/^(\d{2,3})x(\d{2,3})$/);
  if (!cellsMatch) throw new Error(`bad --page-cells ${values['page-cells']}`);
  const cells = { columns: Number(cellsMatch[1]), rows: Number(cellsMatch[2]) };
  if (values.one) {
    // The child: one build, figures on standard output.
    const figures = await measureBuild(values.one, { repeat: Number(values.repeat ?? 3), sizes,
      pagesOnly: values['pages-only'] ?? false, clientLog: values['client-log'] ?? false, cells,
      only: values.only });
    process.stdout.write(`${JSON.stringify(figures)}\n`, () => process.exit(0));
    return;
  }
  const { tempDir } = await import('../tests/e2e/harness.mjs');
  const out = values.out ? resolve(values.out) : tempDir('tellura-readability-');
  const load = run('cat', ['/proc/loadavg']).toString().trim();
  const sides = {};
  const passed = ['--repeat', String(values.repeat ?? 3), '--sizes', sizes.join(','),
    ...(values['pages-only'] ? ['--pages-only'] : []), ...(values['client-log'] ? ['--client-log'] : []),
    '--page-cells', `${cells.columns}x${cells.rows}`, ...(values.only ? ['--only', values.only] : [])];
  sides.ours = await measureIn(binDir(values.bin ?? join(here, '../build/bin')), join(out, 'ours'), passed);
  if (values['base-bin']) {
    sides.base = await measureIn(binDir(values['base-bin']), join(out, 'base'), passed);
  }
  const loadAfter = run('cat', ['/proc/loadavg']).toString().trim();
  console.error(table(sides, sizes));
  console.error(`load average before: ${load}; after: ${loadAfter}`);
  console.log(JSON.stringify({ load_before: load, load_after: loadAfter, ...sides }, null, 2));
}

if (resolve(process.argv[1] ?? '') === fileURLToPath(import.meta.url)) {
  main().catch((error) => {
    console.error(error);
    process.exit(1);
  });
}
