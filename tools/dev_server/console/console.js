// Technician console: lists registered devices, requests a connection, and once the customer
// has consented answers the device's stream offer and shows the screen. With "Take control" on,
// the technician's pointer, buttons, wheel and keys over the video, and the text box, drive the
// customer's input through the stream's "control" data channel.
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
  // Taken before the next wait, so that a refresh meanwhile does not answer the same offer.
  const previousSerial = answeredSerial;
  answeredSerial = serial;
  // The STUN and TURN servers the server hands out, with TURN credentials for this session,
  // fetched afresh for each offer: those fetched for an earlier offer may have expired.
  const ice = await api(`/api/sessions/${encodeURIComponent(code)}/ice-servers`);
  if (ice.status !== 200 || !Array.isArray(ice.body?.ice_servers)) {
    if (answeredSerial === serial) answeredSerial = previousSerial;  // try again at the next refresh
    return;
  }
  if (peer) {
    controlGone();
    peer.close();
  }
  peer = new RTCPeerConnection({ iceServers: ice.body.ice_servers });
  const thisPeer = peer;
  peer.addEventListener('track', (event) => {
    video.srcObject = event.streams[0] || new MediaStream([event.track]);
    event.track.addEventListener('ended', () => { if (peer === thisPeer) controlGone(); });
  });
  peer.addEventListener('datachannel', (event) => {
    if (peer === thisPeer && event.channel.label === 'control') attachControl(event.channel);
  });
  peer.addEventListener('connectionstatechange', () => {
    if (peer === thisPeer && ['failed', 'closed'].includes(peer.connectionState)) controlGone();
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

// The view. "Fit" shows the whole picture scaled into the page, letterboxed; "1:1" shows one
// stream pixel per device pixel inside a frame that scrolls. The choice is kept in this origin's
// localStorage, so per console. Pointer mapping needs nothing of its own: it works from the
// video's bounding box, which moves with the frame's scroll and, in 1:1, has the picture's shape.
const viewKey = 'tellura.console.view';
const screenFrame = document.getElementById('screen-frame');
const viewButtons = {
  fit: document.getElementById('view-fit'),
  actual: document.getElementById('view-actual'),
};
const view = {
  mode: 'fit',
  stream: null,  // {width, height} of the stream at full size, from the client's greeting
};

function storedView() {
  try {
    return localStorage.getItem(viewKey) === 'actual' ? 'actual' : 'fit';
  } catch {
    return 'fit';  // storage refused (a privacy setting): every page starts in Fit
  }
}

// In 1:1 the element is sized from the stream's full size rather than the decoded picture, so a
// stream sent at half size for a while keeps the layout and the scroll position (the browser
// enlarges the picture meanwhile). Without a greeting, the decoded size stands in.
function applyView() {
  screenFrame.classList.toggle('fit', view.mode === 'fit');
  screenFrame.classList.toggle('actual', view.mode === 'actual');
  for (const [mode, button] of Object.entries(viewButtons)) {
    button.setAttribute('aria-pressed', String(mode === view.mode));
  }
  const width = view.stream?.width ?? video.videoWidth;
  const height = view.stream?.height ?? video.videoHeight;
  if (view.mode === 'actual' && width > 0 && height > 0) {
    video.style.width = `${width / window.devicePixelRatio}px`;
    video.style.height = `${height / window.devicePixelRatio}px`;
  } else {
    video.style.width = '';
    video.style.height = '';
  }
}

function setView(mode) {
  view.mode = mode;
  try {
    localStorage.setItem(viewKey, mode);
  } catch {
    // not kept: the view still changes for this page
  }
  applyView();
}

// A page moved to a screen of another pixel ratio (or zoomed) needs new CSS sizes for 1:1. A
// resolution query matches one ratio only, so each change sets up the next one.
function watchPixelRatio() {
  const query = window.matchMedia(`(resolution: ${window.devicePixelRatio}dppx)`);
  query.addEventListener('change', () => {
    applyView();
    watchPixelRatio();
  }, { once: true });
}

viewButtons.fit.addEventListener('click', () => setView('fit'));
viewButtons.actual.addEventListener('click', () => setView('actual'));
video.addEventListener('resize', applyView);
view.mode = storedView();
applyView();
watchPixelRatio();

// Remote control. Each message on the "control" channel is one JSON text. The client announces
// the shared monitor's size in screen pixels and the stream's full size ({"type":"display",
// "width","height","stream_width","stream_height"}) and whether it holds our
// input back while the customer uses their own ({"type":"local_input","active":...}); pointer
// positions go out as fractions of that monitor at the centre of the monitor pixel under the
// technician's pointer, so the client's mapping lands on exactly that pixel whichever way it
// rounds.
const takeControl = document.getElementById('take-control');
const textForm = document.getElementById('send-text');
const textInput = document.getElementById('text');
const controlState = document.getElementById('control-state');
const controlNote = document.getElementById('control-note');

// KeyboardEvent.key values sent as key presses and releases; any other key that types one
// character is sent as that character, once, on its keydown.
const namedKeys = new Set([' ', 'Tab', 'Enter', 'Escape', 'Backspace', 'Shift', 'Control', 'Alt',
  'Meta', 'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown',
  'Delete', 'Insert', 'F1', 'F2', 'F3', 'F4', 'F5', 'F6', 'F7', 'F8', 'F9', 'F10', 'F11', 'F12']);
// PointerEvent.buttons bits.
const buttonBits = [['left', 1], ['right', 2], ['middle', 4]];
// One wheel notch is 100 pixels (Chromium's delta for a notch), 3 lines (Firefox's) or a page.
const notchesPerDelta = [1 / 100, 1 / 3, 1];
// Text goes out in pieces of at most this many characters, so that a message, even with every
// character escaped, stays far below the client's 64 KiB bound.
const textPieceChars = 1000;

const control = {
  channel: null,
  display: null,      // {width, height} of the shared monitor, from the client
  on: false,
  heldButtons: new Set(),
  heldKeys: [],        // in the order they were pressed
  pendingPointer: null,
  sentPointer: '',
  frameRequested: false,
  wheel: { x: 0, y: 0 },
  paused: false,      // the customer paused control: nothing is sent until they resume
  localInput: false,  // the client holds our input back while the customer uses their own
};

function controlSend(message) {
  if (control.paused || control.channel?.readyState !== 'open') return false;
  try {
    control.channel.send(JSON.stringify(message));
  } catch {
    return false;  // the channel is closing, or its send buffer is full
  }
  return true;
}

function updateControlUi() {
  const ready = control.channel?.readyState === 'open' && control.display !== null;
  takeControl.disabled = !ready;
  takeControl.setAttribute('aria-pressed', String(control.on));
  textInput.disabled = !control.on || control.paused;
  textForm.querySelector('button').disabled = !control.on || control.paused;
  video.classList.toggle('controlled', control.on);
  if (control.paused) controlNote.textContent = 'Control paused by the customer';
  else controlNote.textContent = control.localInput ? 'The customer is using the mouse' : '';
  controlNote.hidden = controlNote.textContent === '';
  if (control.on) {
    controlState.textContent = `in control of ${control.display.width} × ${control.display.height}`;
  } else if (ready) {
    controlState.textContent = 'control off';
  } else {
    controlState.textContent = control.channel ? 'waiting for the control channel' : 'no control channel';
  }
}

// Lets go of every button and key that the technician holds on the customer's side.
function releaseHeld() {
  for (const button of control.heldButtons) controlSend({ type: 'button', button, action: 'up' });
  control.heldButtons.clear();
  for (const key of control.heldKeys.reverse()) controlSend({ type: 'key', key, action: 'up' });
  control.heldKeys = [];
  control.pendingPointer = null;
  control.wheel = { x: 0, y: 0 };
}

function setControl(on) {
  if (!on) releaseHeld();
  control.on = on && !takeControl.disabled;
  control.sentPointer = '';
  updateControlUi();
  if (control.on) video.focus();
}

// The video or its connection went away: nothing is held or sent any more.
function controlGone() {
  releaseHeld();
  control.channel = null;
  control.display = null;
  control.on = false;
  control.paused = false;
  control.localInput = false;
  view.stream = null;
  applyView();
  updateControlUi();
}

// The customer paused control ({"type":"control_paused","active":true}) or resumed it (false).
// Their side has let go of everything held on a pause, so the console forgets it without
// sending; "Take control" keeps its state, and nothing is sent until the resume.
function setPaused(paused) {
  control.paused = paused;
  if (paused) releaseHeld();
  control.sentPointer = '';
  updateControlUi();
}

function attachControl(channel) {
  controlGone();
  control.channel = channel;
  channel.addEventListener('open', updateControlUi);
  channel.addEventListener('close', () => { if (control.channel === channel) controlGone(); });
  channel.addEventListener('message', (event) => {
    if (control.channel !== channel || typeof event.data !== 'string') return;
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
    const valid = (n) => Number.isInteger(n) && n > 0 && n <= 65535;
    if (message?.type === 'display' && valid(message.width) && valid(message.height)) {
      control.display = { width: message.width, height: message.height };
      // An older client sends no stream size: the 1:1 view then goes by the decoded picture.
      const streamSize = valid(message.stream_width) && valid(message.stream_height);
      view.stream = streamSize ? { width: message.stream_width, height: message.stream_height } : null;
      applyView();
      updateControlUi();
    } else if (message?.type === 'control_paused' && typeof message.active === 'boolean') {
      setPaused(message.active);
    } else if (message?.type === 'local_input' && typeof message.active === 'boolean') {
      // The client ignores our input while the customer's own mouse or keyboard is at work.
      control.localInput = message.active;
      updateControlUi();
    }
  });
  updateControlUi();
}

// The pointer's position as fractions of the shared monitor, from where the picture is drawn in
// the video element (object-fit: contain, centred: letterboxed when the element's shape differs
// from the picture's). Points outside the picture are held to its edge.
function pointerFraction(event) {
  const { width, height } = control.display;
  if (!video.videoWidth || !video.videoHeight) return null;
  const box = video.getBoundingClientRect();
  const scale = Math.min(box.width / video.videoWidth, box.height / video.videoHeight);
  const shownWidth = video.videoWidth * scale;
  const shownHeight = video.videoHeight * scale;
  const u = (event.clientX - box.left - (box.width - shownWidth) / 2) / shownWidth;
  const v = (event.clientY - box.top - (box.height - shownHeight) / 2) / shownHeight;
  const pixel = (f, n) => Math.min(n - 1, Math.max(0, Math.floor(f * n)));
  return { x: (pixel(u, width) + 0.5) / width, y: (pixel(v, height) + 0.5) / height };
}

function sendPointer(point) {
  if (!point) return;
  const key = `${point.x},${point.y}`;
  if (key === control.sentPointer) return;
  if (controlSend({ type: 'pointer', x: point.x, y: point.y, ...control.display })) {
    control.sentPointer = key;
  }
}

// Sends the position held for this frame, if any: at most one pointer message per frame.
function flushPointer() {
  const point = control.pendingPointer;
  control.pendingPointer = null;
  if (control.on) sendPointer(point);
}

// A press or release goes out at its own position, after the moves before it.
function sendPointerNow(event) {
  control.pendingPointer = null;
  sendPointer(pointerFraction(event));
}

function syncButtons(buttons) {
  for (const [button, bit] of buttonBits) {
    const down = (buttons & bit) !== 0;
    if (down === control.heldButtons.has(button)) continue;
    if (controlSend({ type: 'button', button, action: down ? 'down' : 'up' })) {
      if (down) control.heldButtons.add(button);
      else control.heldButtons.delete(button);
    }
  }
}

video.addEventListener('pointermove', (event) => {
  if (!control.on) return;
  // A second button pressed or released while one is held comes as a move.
  if (event.button !== -1) {
    sendPointerNow(event);
    syncButtons(event.buttons);
    return;
  }
  control.pendingPointer = pointerFraction(event);
  if (!control.frameRequested) {
    control.frameRequested = true;
    requestAnimationFrame(() => {
      control.frameRequested = false;
      flushPointer();
    });
  }
});
video.addEventListener('pointerdown', (event) => {
  if (!control.on) return;
  event.preventDefault();
  video.focus();
  video.setPointerCapture(event.pointerId);
  sendPointerNow(event);
  syncButtons(event.buttons);
});
video.addEventListener('pointerup', (event) => {
  if (!control.on) return;
  sendPointerNow(event);
  syncButtons(event.buttons);
});
video.addEventListener('lostpointercapture', () => { if (control.on) syncButtons(0); });
video.addEventListener('contextmenu', (event) => { if (control.on) event.preventDefault(); });
video.addEventListener('wheel', (event) => {
  if (!control.on) return;
  event.preventDefault();
  // At the last position: a wheel event's coordinates are whole page pixels, a pointer
  // event's are not, so its own could differ from the last move by a monitor pixel.
  flushPointer();
  const perDelta = notchesPerDelta[event.deltaMode] ?? 1;
  control.wheel.x += event.deltaX * perDelta;
  control.wheel.y += event.deltaY * perDelta;
  const dx = Math.trunc(control.wheel.x);
  const dy = Math.trunc(control.wheel.y);
  if (dx === 0 && dy === 0) return;
  control.wheel.x -= dx;
  control.wheel.y -= dy;
  controlSend({ type: 'wheel', dx, dy });
}, { passive: false });

video.addEventListener('keydown', (event) => {
  if (!control.on) return;
  event.preventDefault();  // no browser shortcut while the keys are the customer's
  const { key } = event;
  if (namedKeys.has(key)) {
    // The customer's X server repeats a held key by itself.
    if (control.heldKeys.includes(key)) return;
    if (controlSend({ type: 'key', key, action: 'down' })) control.heldKeys.push(key);
  } else if ([...key].length === 1) {
    controlSend({ type: 'key', key });
  }
});
video.addEventListener('keyup', (event) => {
  if (!control.on) return;
  event.preventDefault();
  const at = control.heldKeys.indexOf(event.key);
  if (at < 0) return;
  control.heldKeys.splice(at, 1);
  controlSend({ type: 'key', key: event.key, action: 'up' });
});
// Keys and buttons released while the video has no focus would never be seen.
video.addEventListener('blur', releaseHeld);
window.addEventListener('pagehide', releaseHeld);

takeControl.addEventListener('click', () => setControl(!control.on));
textForm.addEventListener('submit', (event) => {
  event.preventDefault();
  if (!control.on) return;
  const characters = [...textInput.value];
  for (let at = 0; at < characters.length; at += textPieceChars) {
    controlSend({ type: 'text', text: characters.slice(at, at + textPieceChars).join('') });
  }
  textInput.value = '';
});
updateControlUi();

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
      `${s.framesDecoded ?? 0} frames decoded, view ${view.mode === 'actual' ? '1:1' : 'Fit'}`;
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
