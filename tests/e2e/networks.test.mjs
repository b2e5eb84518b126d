// The customer and the technician on different home networks, each behind a NAT router of its
// own (tests/support/small-internet): the support server and coturn in the core between them,
// Xvfb and tellura-invoke in the customer's network, Chromium with the console in the
// technician's. Each case gives the server (and through it both ends) the ICE servers a real
// deployment would for that kind of network, and checks that the picture arrives and which
// kinds of candidates carry it. The test makes its own namespaces; it needs root (77 without).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  startSmallInternet, smallInternetPossible, startXvfb, setRootColour, startDevServer,
  startInvoke, launchChromium, openSupportSession, recordPeerConnections, selectedPair,
  sampleVideo, near, tempDir, stopAll,
} from './harness.mjs';

if (!smallInternetPossible()) process.exit(77);
after(stopAll);

const server = '100.70.9.9';
const stun = ['--stun', `stun:${server}:3478`];
const reflexive = ['srflx', 'prflx'];

const cases = [
  {
    name: 'cone NATs, STUN only: reflexive to reflexive',
    network: ['--nat-a', 'cone', '--nat-b', 'cone'],
    ice: stun,
    expect: (pair) => reflexive.includes(pair.local) && reflexive.includes(pair.remote),
  },
  {
    // STUN alone fails here (the topology's own check); one end's relay carries it.
    name: 'symmetric NATs, TURN over UDP: relayed',
    network: ['--nat-a', 'symmetric', '--nat-b', 'symmetric'],
    ice: [...stun, '--turn', `turn:${server}:3478?transport=udp`],
    expect: (pair) => pair.local === 'relay' || pair.remote === 'relay',
  },
  {
    // The customer's only way out is TCP to the TURN server; the technician's side may relay
    // as well.
    name: 'no UDP out of the customer network, TURN over TCP: the customer relays',
    network: ['--customer-udp', 'drop'],
    ice: [...stun, '--turn', `turn:${server}:3478?transport=tcp`],
    expect: (pair) => pair.remote === 'relay',
  },
  {
    // The customer trusts the small internet's CA, which issued the TURN server's certificate;
    // the technician's Chromium does not, so every TURN session on the server is the customer's.
    name: 'no UDP out of the customer network, TURN on 443 (turns:): the customer relays',
    network: ['--customer-udp', 'drop'],
    ice: [...stun, '--turn', `turns:${server}:443?transport=tcp`],
    expect: (pair) => pair.remote === 'relay',
    tls: true,
  },
];

// Frames decoded so far by the page's video receiver.
function framesDecoded(page) {
  return page.evaluate(async () => {
    let frames = 0;
    for (const pc of window.peerConnections) {
      (await pc.getStats()).forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') frames += s.framesDecoded ?? 0;
      });
    }
    return frames;
  });
}

// The TURN sessions in coturn's log, each with the TLS version it ran over (null: plain TCP
// or UDP).
function turnSessions(logFile) {
  return [...readFileSync(logFile, 'utf8').matchAll(/session (\d+): new, .*?(?:method=(\S+))?$/gm)]
    .map(([, id, method]) => ({ id, tls: method ?? null }));
}

async function waitForColour(page, colour) {
  let rgb;
  for (let tries = 0; tries < 200; tries++) {
    rgb = await sampleVideo(page, 100, 100);
    if (near(rgb, colour)) return;
  }
  assert.fail(`expected ${colour} in the decoded picture, got rgb(${rgb})`);
}

for (const c of cases) {
  test(c.name, { timeout: 90_000 }, async (t) => {
    const net = await startSmallInternet(c.network);
    let browser;
    t.after(async () => {
      await browser?.close();
      await net.close();  // also ends whatever still runs inside its namespaces
    });
    // Side by side. Should one fail, closing the network ends the others, wherever they got.
    let x, support;
    [x, support, browser] = await Promise.all([
      startXvfb(1280, 720, { netns: net.cust }),
      startDevServer({
        netns: net.core,
        address: net.server,
        args: [...c.ice, ...(c.ice.includes('--turn') ? ['--turn-secret-file', net.secretFile] : [])],
      }),
      launchChromium({ netns: net.tech }),
    ]);
    setRootColour(x.display, '#d02030', { netns: net.cust });
    const invoke = startInvoke({
      caFile: [support.caFile, net.caFile], display: x.display, home: tempDir('tellura-home-'),
      netns: net.cust,
    });
    const page = await browser.newPage();
    page.on('console', (m) => { if (m.type() === 'error') console.error('console page:', m.text()); });
    await recordPeerConnections(page);

    await openSupportSession({ invoke, server: support, page, name: 'Customer behind a NAT' });
    const answered = support.nextRequest(/POST \/api\/sessions\/.*\/stream-answer -> 200/);
    assert.equal(await invoke.call('start_native_stream'), null);
    await answered;
    assert.equal(await invoke.call('native_session_answer'), true);
    await page.waitForFunction(() => {
      const v = document.getElementById('screen');
      return v && v.videoWidth > 0 && v.readyState >= 2;
    }, null, { timeout: 30_000 });

    await waitForColour(page, '#d02030');
    const before = await framesDecoded(page);
    setRootColour(x.display, '#2070c0', { netns: net.cust });
    await waitForColour(page, '#2070c0');
    const frames = await framesDecoded(page);
    assert.ok(frames > before, `frames decoded did not grow (${before} -> ${frames})`);

    const pair = await selectedPair(page);
    assert.ok(pair, 'no selected candidate pair in getStats()');
    assert.ok(c.expect(pair), `selected pair ${JSON.stringify(pair)}`);
    console.log(`${c.name}: technician ${pair.local} (${pair.localProtocol}) <-> customer ${pair.remote}`);
    if (c.tls) {
      const sessions = turnSessions(net.turnLog);
      assert.ok(sessions.length > 0, 'no TURN session in the server log');
      await t.test('the customer reaches the TURN server over TLS', () => {
        assert.ok(sessions.every((session) => session.tls), `sessions: ${JSON.stringify(sessions)}`);
      });
    }
    await invoke.close();
  });
}
