// The whole flow once through the real window: the application (its page, bridge and command
// worker) registers with the development server, the technician asks to connect from the
// console, the customer presses "Allow connection" in the window, and the console shows the
// customer's screen.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { join } from 'node:path';
import {
  startXvfb, setRootColour, startDevServer, launchChromium, sampleVideo, near, tempDir, stopAll,
  repo,
} from './harness.mjs';

after(stopAll);

const testBin = process.env.TELLURA_TEST_BIN ?? join(repo, 'build/tests');

test('consent given in the window starts the stream the technician sees', { timeout: 180_000 }, async (t) => {
  const x = await startXvfb(1920, 1080);
  setRootColour(x.display, '#2070c0');
  const server = await startDevServer({ port: 18446, consolePort: 18083 });
  const home = tempDir('tellura-window-home-');
  const env = { ...process.env, DISPLAY: x.display, HOME: home, XDG_DATA_HOME: join(home, '.local/share') };
  // The page registers by itself as soon as it has loaded.
  const registered = server.nextRequest(/POST \/v1\/assist\/start -> 200/);
  const app = spawn(join(testBin, 'app_under_test'), ['--server', server.apiUrl, '--ca-file', server.caFile],
    { env, stdio: ['ignore', 'inherit', 'inherit'] });
  t.after(() => app.kill('SIGTERM'));
  const browser = await launchChromium();
  t.after(() => browser.close());
  const page = await browser.newPage();

  // The console lists the device once it has registered.
  await registered;
  await page.goto(server.consoleUrl);
  const row = page.locator('tr[data-code]').first();
  await row.getByRole('button', { name: 'Request connection' }).click();
  const code = await row.getAttribute('data-code');

  // The page shows the consent box when it renders a status reply; "Allow connection" is
  // pressed with the pointer, as the customer would, after each status poll until the consent
  // reaches the server (a press that comes before the box is drawn hits the page background).
  // The button spans y 432 to 470 of the 520 x 620 window.
  const window = execFileSync('xdotool', ['search', '--name', '^Tellura by Orvane$'], { env })
    .toString().trim().split('\n')[0];
  const answered = server.nextRequest(/stream-answer -> 200/);
  let consented = false;
  server.nextRequest(new RegExp(`POST /v1/assist/${code}/consent -> 200`)).then(() => { consented = true; });
  for (let polls = 0; polls < 30 && !consented; polls++) {
    await server.nextRequest(new RegExp(`GET /v1/assist/${code}/status -> 200`));
    if (!consented) execFileSync('xdotool', ['mousemove', '--window', window, '260', '451', 'click', '1'], { env });
  }
  assert.ok(consented, 'the consent never reached the server');
  await answered;

  await page.waitForFunction(() => document.getElementById('screen')?.videoWidth === 1280, null,
    { timeout: 30_000 });
  // The desktop around the window, and the page's own background inside it (#fff7f7).
  let desktop;
  let inside;
  for (let i = 0; i < 200; i++) {
    desktop = await sampleVideo(page, 1200, 600);
    inside = await sampleVideo(page, 10, 10);
    if (near(desktop, '#2070c0') && near(inside, '#fff7f7')) break;
  }
  assert.ok(near(desktop, '#2070c0'), `desktop: rgb(${desktop})`);
  assert.ok(near(inside, '#fff7f7'), `window: rgb(${inside})`);
});
