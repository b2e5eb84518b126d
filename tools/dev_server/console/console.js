// Technician console: lists registered devices, requests a connection, and once the customer
// has consented answers the device's stream offer and shows the screen.
'use strict';

const sessionsBody = document.getElementById('sessions');
const viewer = document.getElementById('viewer');
const video = document.getElementById('screen');
const statsLine = document.getElementById('stats');

// The session whose screen is shown: the one this page asked to connect to (kept in the
// address, so a reload keeps it), else the first one whose customer has consented.
let watching = decodeURIComponent(location.hash.slice(1)) || null;
let answeredSerial = 0;   // the stream offer answered last
let peer = null;

async function api(path, options) {
  const res = await fetch(path, options);
  const body = res.headers.get('content-type')?.includes('json') ? await res.json() : null;
  return { status: res.status, body };
}

function cell(text) {
  const td = document.createElement('td');
  td.textContent = text;
  return td;
}

function render(list) {
  sessionsBody.replaceChildren();
  if (list.length === 0) {
    const row = document.createElement('tr');
    const td = cell('No device has registered yet.');
    td.colSpan = 5;
    td.className = 'empty';
    row.append(td);
    sessionsBody.append(row);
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
      watching = s.code;
      location.hash = encodeURIComponent(s.code);
      api(`/api/sessions/${encodeURIComponent(s.code)}/request`, { method: 'POST', body: '{}' }).then(refresh);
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

setInterval(() => { refresh().catch(() => {}); }, 1000);
setInterval(() => { showStats().catch(() => {}); }, 1000);
refresh().catch(() => {});
