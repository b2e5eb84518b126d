// The stream follows the customer's uplink: the client's target rate (from the technician's
// REMB estimate and receiver reports) falls when a narrow link's queue grows and climbs back
// when the limit goes, and the picture comes back after a short outage on the same stream. The
// figures (round trip, frame rate, reaction times) are bench/uplink.mjs's.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { stopAll } from './harness.mjs';
import {
  limitUplink, cutUplink, startBusyStream, technicianStats, waitForInbound,
} from './uplink.mjs';

after(stopAll);

test('the stream follows a narrow uplink, survives an outage and steps its size', { timeout: 360_000 }, async (t) => {
  const stream = await startBusyStream({ seconds: 360 });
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
    await waitForInbound(page, (inbound) => inbound.framesDecoded > cut.inbound.framesDecoded);
    const back = await technicianStats(page);
    assert.equal(back.connections, 1, 'no new peer connection');
    assert.equal(back.inbound.ssrc, before.inbound.ssrc, 'the same stream');
    // The target climbs again after the outage (its reports show the loss it caused).
    await stream.nextTarget((kbps) => kbps > 500);
  });

  await t.test('a link too narrow for the full size halves the pixels; a still screen gets them back', async () => {
    // The size the technician's decoder gives once the video is `width` wide, after `more`
    // further pictures at that size.
    const decodedAt = async (width, more = 0) => {
      const { inbound } = await waitForInbound(page, (i) => i.frameWidth === width, { timeout: 90_000 });
      const then = await waitForInbound(page, (i) => i.frameWidth === width &&
        i.framesDecoded >= inbound.framesDecoded + more);
      return { width: then.inbound.frameWidth, height: then.inbound.frameHeight };
    };
    const box = () => page.evaluate(() => {
      const r = document.getElementById('screen').getBoundingClientRect();
      return [r.width, r.height];
    });
    const fullBox = await box();
    limitUplink(250);
    assert.deepEqual(await decodedAt(1356, 3), { width: 1356, height: 762 });
    // The half size's aspect differs from the screen's by under 0.1 %: the box may move by a
    // fraction of a pixel, never to the half size.
    const halfBox = await box();
    assert.ok(halfBox.every((side, i) => Math.abs(side - fullBox[i]) < 1),
      `the console keeps its layout: ${halfBox} against ${fullBox}`);
    // Back once the rate has room for a full-size key frame of the still screen.
    limitUplink(null);
    await stream.target((kbps) => kbps >= 1500);
    stream.holdStill();
    assert.deepEqual(await decodedAt(1920), { width: 1920, height: 1080 });
  });
});
