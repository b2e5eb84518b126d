// The stream follows the customer's uplink: the client's target rate (from the technician's
// REMB estimate and receiver reports) falls when a narrow link's queue grows and climbs back
// when the limit goes, and the picture comes back after a short outage on the same stream. The
// figures (round trip, frame rate, reaction times) are bench/uplink.mjs's.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { stopAll } from './harness.mjs';
import { limitUplink, cutUplink, startBusyStream, technicianStats } from './uplink.mjs';

after(stopAll);

test('the stream follows a narrow uplink and survives an outage', { timeout: 240_000 }, async (t) => {
  const stream = await startBusyStream({ seconds: 240 });
  t.after(() => stream.close());
  const { page } = stream;

  await t.test('the target falls under a 500 kbit/s link and climbs back without it', async () => {
    // The technician's estimate arrives (Chromium sends REMB for this offer) and rises above
    // the link about to be set.
    await stream.target((kbps) => kbps > 600);
    limitUplink(500);
    const low = await stream.nextTarget((kbps) => kbps <= 500);
    assert.ok(low.kbps >= 150, `the target stays at or above the floor: ${low.kbps}`);
    limitUplink(null);
    await stream.nextTarget((kbps) => kbps > 600);
  });

  await t.test('after five seconds of total loss the picture resumes on the same stream', async () => {
    const before = await technicianStats(page);
    assert.ok(before.inbound, 'a video stream is received');
    cutUplink(true);
    await new Promise((r) => { setTimeout(r, 5000); });
    const cut = await technicianStats(page);
    cutUplink(false);
    await page.waitForFunction(async (decoded) => {
      const stats = [...(await window.__pcs[0].getStats()).values()];
      const inbound = stats.find((s) => s.type === 'inbound-rtp' && s.kind === 'video');
      return inbound.framesDecoded > decoded;
    }, cut.inbound.framesDecoded, { timeout: 60_000, polling: 100 });
    const back = await technicianStats(page);
    assert.equal(back.connections, 1, 'no new peer connection');
    assert.equal(back.inbound.ssrc, before.inbound.ssrc, 'the same stream');
    // The target climbs again after the outage (its reports show the loss it caused).
    await stream.nextTarget((kbps) => kbps > 500);
  });
});
