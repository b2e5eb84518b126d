// The application's window on a Wayland desktop without the desktop portal (runs inside
// `tests/support/gnome-session-run --without-portal`): GTK takes the Wayland display even where
// an X display is offered too, the page loads and its bridge answers, and the customer's Allow,
// pressed in the window, gets the missing portal's own text and the consent box back, from
// which Allow asks again.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startXvfb, stopAll } from './harness.mjs';
import { openWindowSession } from './wayland.mjs';

after(stopAll);

const NO_PORTAL = 'Your desktop offers Tellura no screen sharing: its desktop portal (xdg-desktop-portal) is missing. Install it, then try again.';

test('the window is a Wayland client, and Allow without a desktop portal leads back to Allow', { timeout: 300_000 }, async (t) => {
  const x = await startXvfb(1024, 768);
  const s = await openWindowSession(t, { port: 18451, consolePort: 18088, env: { DISPLAY: x.display } });
  assert.match(s.display, new RegExp(`window: display ${process.env.WAYLAND_DISPLAY} through GdkWaylandDisplay$`));

  for (const press of ['first', 'again']) {
    const refused = s.log.next(/start_native_stream: [a-z_]+: [A-Z]/);
    await s.pressAllow();
    const line = await refused;
    assert.ok(line.endsWith(`start_native_stream: no_portal: ${NO_PORTAL}`), `${press}: ${line}`);
  }
  assert.equal(s.server.log.filter((l) => /stream-offer/.test(l)).length, 0, 'an offer was posted');
});
