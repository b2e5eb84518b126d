// Technician console: lists registered devices, requests a connection, and once the customer
// has consented answers the device's stream offer and shows the screen.
'use strict';

const sessionsBody = document.getElementById('sessions');
const viewer = document.getElementById('viewer');
const video = document.getElementById('screen');
const statsLine = document.getElementById('stats');

// The address fragment holds the console's access token (`#token=...`, as tellura-dev-server
// printed it; a fragment is never sent to a server) and, once this page has asked to connect to a
// device, that session's code (`&session=...`), so that a reload keeps both.
// Both are read afresh, since pasting the printed address into an open console changes only the
// fragment and does not load the page again.
const fragment = () => new URLSearchParams(location.hash.slice(1));
// The session whose screen is shown: the one this page asked to connect to, else the first one
// whose customer has consented.
let watching = fragment().get('session');
let answeredSerial = 0;   // the stream offer answered last
let peer = null;

// Calls the console API with the token; a refusal of the token is shown instead of the list.
async function api(path, options = {}) {
  const headers = { ...options.headers, Authorization: `Bearer ${fragment().get('token') ?? ''}` };
  const res = await fetch(path, { ...options, headers });
  const body = res.headers.get('content-type')?.includes('json') ? await res.json() : null;
  if (res.status === 401) {
    showMessage('This address has no valid access token. Open the console through the address ' +
      'that tellura-dev-server printed when it started (it ends in #token=…).');
    throw new Error('console token refused');
  }
  return { status: res.status, body };
}

function watch(code) {
  watching = code;
  const f = fragment();
  f.set('session', code);
  location.hash = f.toString();
}

function cell(text) {
  const td = document.createElement('td');
  td.textContent = text;
  return td;
}

function showMessage(text) {
  const row = document.createElement('tr');
  const td = cell(text);
  td.colSpan = 5;
  td.className = 'empty';
  row.append(td);
  sessionsBody.replaceChildren(row);
}

function render(list) {
  sessionsBody.replaceChildren();
  if (list.length === 0) {
    showMessage('No device has registered yet.');
    return;
  }
  for (const s of list) {
    const row = document.createElement('tr');
    row.dataset.code = s.code;
    const action = document.createElement('td');
    const button = document.createElement('button');
    button.textContent = 'Request connection';
    button.disabled = s.state === 'consent_requested' || s.state === 'consent_granted';
    button.addEventListener('click', () => {
      watch(s.code);
      api(`/api/sessions/${encodeURIComponent(s.code)}/request`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: '{}',
      }).then(refresh).catch(() => {});
    });
    action.append(button);
    row.append(cell(s.remote_id), cell(s.name), cell(s.code), cell(s.state), action);
    sessionsBody.append(row);
  }
}

function waitForGathering(pc) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      if (pc.iceGatheringState === 'complete') {
        pc.removeEventListener('icegatheringstatechange', done);
        resolve();
      }
    };
    pc.addEventListener('icegatheringstatechange', done);
  });
}

async function answerStream(code) {
  const offer = await api(`/api/sessions/${encodeURIComponent(code)}/stream-offer`);
  if (offer.status !== 200 || offer.body.serial === answeredSerial) return;
  const serial = offer.body.serial;
  answeredSerial = serial;
  if (peer) peer.close();
  peer = new RTCPeerConnection();
  peer.addEventListener('track', (event) => {
    video.srcObject = event.streams[0] || new MediaStream([event.track]);
  });
  await peer.setRemoteDescription({ type: 'offer', sdp: offer.body.sdp });
  await peer.setLocalDescription(await peer.createAnswer());
  await waitForGathering(peer);
  viewer.hidden = false;
  document.getElementById('viewer-title').textContent = `Customer screen — ${code}`;
  await api(`/api/sessions/${encodeURIComponent(code)}/stream-answer`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ sdp: peer.localDescription.sdp, serial }),
  });
}

let lastBytes = 0;
let lastTime = 0;
async function showStats() {
  if (!peer) return;
  const report = await peer.getStats();
  report.forEach((s) => {
    if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
    const kbps = lastTime ? ((s.bytesReceived - lastBytes) * 8) / (s.timestamp - lastTime) : 0;
    lastBytes = s.bytesReceived;
    lastTime = s.timestamp;
    statsLine.textContent =
      `${video.videoWidth} × ${video.videoHeight}, ` +
      `${(s.framesPerSecond ?? 0).toFixed(0)} frames/s, ${kbps.toFixed(0)} kbit/s, ` +
      `${s.framesDecoded ?? 0} frames decoded`;
  });
}

async function refresh() {
  const { body } = await api('/api/sessions');
  render(body);
  const watched = body.find((s) => s.code === watching) ??
    body.find((s) => s.state === 'consent_granted');
  if (watched) watching = watched.code;
  if (watched && watched.state === 'consent_granted' && watched.stream_serial) {
    await answerStream(watching);
  }
}

window.addEventListener('hashchange', () => {
  watching = fragment().get('session') ?? watching;
  refresh().catch(() => {});
});
setInterval(() => { refresh().catch(() => {}); }, 1000);
setInterval(() => { showStats().catch(() => {}); }, 1000);
refresh().catch(() => {});
