// The customer page: shows the Tellura ID, follows the support session's state, asks for
// consent, starts the screen stream once consent is given and lets the customer stop it at any
// time. Everything goes through the shell's page bridge; the page keeps no other state than the
// flags below.
"use strict";

const BRIDGE_UNAVAILABLE =
  "The application bridge is unavailable. Please close this window and open the latest Orvane build.";
const STATUS_POLL_MS = 2000;
const ANSWER_POLL_MS = 1500;
// start_native_stream's refusal when this process has not answered the request with Allow.
const ALLOW_FIRST = "Allow the technician's request in Tellura first.";
// start_native_stream's refusals where the desktop asks the customer itself (Wayland): its
// question was cancelled, answered without remote control, or cannot be asked. Pressing Allow
// asks it again.
const DESKTOP_REFUSALS = [
  "You cancelled your desktop's screen-sharing question. Press Allow to be asked again, then choose Share.",
  "Your desktop shared the screen without remote control. Press Allow, then switch on remote interaction in your desktop's question before you choose Share.",
  "Your desktop offers Tellura no screen sharing: its desktop portal (xdg-desktop-portal) is missing. Install it, then try again.",
];
// native_session_answer's refusal when the stream the answer was for is gone.
const STREAM_NOT_RUNNING = "Native screen stream is not running.";
// Answer polls that may fail in a row before the page gives up on the stream's connection.
const ANSWER_POLL_RETRIES = 3;

// A start_native_stream call is in progress.
let sessionStarting = false;
// A stream runs: start_native_stream succeeded and the page has not seen it stop since.
let nativeStreamStarted = false;
// Moves on whenever the page starts following a new stream or lets go of one. A start or an
// answer poll that belongs to an older value no longer changes the page.
let streamGeneration = 0;
// The customer has to press Allow before the next stream starts: they stopped sharing, or the
// native side refused to start without their answer. A "consent_granted" state alone (a poll
// sent before the stop, a server that never asked) starts nothing meanwhile.
let awaitingAllow = false;

const bridge = window.__TELLURA__;
const invoke = bridge && typeof bridge.invoke === "function" ? bridge.invoke : null;

const element = (id) => document.getElementById(id);
// Server-provided texts (code, state) only ever reach the page as text, never as markup.
const setStatus = (text) => { element("status").textContent = text; };
const setError = (reason) => { element("error").textContent = String(reason); };
const showConsent = (shown) => { element("consent").style.display = shown ? "block" : "none"; };
const showSharing = (shown) => { element("sharing").style.display = shown ? "flex" : "none"; };

// A bridge call as a promise, even if the bridge throws instead of rejecting.
function call(command, args) {
  try {
    return Promise.resolve(bridge.invoke(command, args));
  } catch (reason) {
    return Promise.reject(reason);
  }
}

function render(session) {
  element("code").textContent = session.code;
  // In any other state the native side stops a running stream itself; the page lets go of it,
  // and of a start in progress.
  if (session.state !== "consent_granted") forgetStream();
  switch (session.state) {
    case "consent_requested":
      setStatus("Connection request received");
      showConsent(true);
      break;
    case "consent_granted":
      // The page stays as it is (the consent box after a refusal, the outcome of a stop), and
      // a stream that starts or runs keeps its own status.
      if (awaitingAllow || sessionStarting || nativeStreamStarted) break;
      setStatus("Connection approved — starting secure screen sharing");
      showConsent(false);
      startRemoteSession();
      break;
    case "declined":
      setStatus("Connection declined");
      showConsent(false);
      break;
    default:
      setStatus("Waiting for your Orvane technician");
  }
}

function poll() {
  // A failed poll changes nothing; the next one comes on schedule.
  call("session_status").then(render, () => {});
}

function answer(allow) {
  call("answer_consent", { allow }).then(
    (session) => {
      if (allow) awaitingAllow = false;
      render(session);
    },
    setError,
  );
}

// The page lets go of the stream and of a start in progress: their late replies change nothing.
function forgetStream() {
  if (!sessionStarting && !nativeStreamStarted) return;
  sessionStarting = false;
  nativeStreamStarted = false;
  streamGeneration += 1;
  showSharing(false);
}

function startRemoteSession() {
  if (sessionStarting || nativeStreamStarted) return;
  sessionStarting = true;
  const generation = streamGeneration;
  call("start_native_stream").then(
    () => {
      if (generation === streamGeneration) sessionStarting = false;
      // Even a start the page has let go of leaves a stream running until the native side
      // sees the session change: the customer sees it and can stop it.
      nativeStreamStarted = true;
      streamGeneration += 1;
      showConsent(false);
      showSharing(true);
      setStatus("Secure screen stream ready — connecting to your technician…");
      pollAnswer(streamGeneration);
    },
    (reason) => {
      if (generation !== streamGeneration) return;
      sessionStarting = false;
      if (String(reason) === ALLOW_FIRST || DESKTOP_REFUSALS.includes(String(reason))) {
        awaitingAllow = true;
        setStatus("Connection request received");
        showConsent(true);
      } else {
        setStatus("Screen sharing could not start");
      }
      setError(reason);
    },
  );
}

// Stops at once on the page; the native side stops capture before it tells the server.
function stopSharing() {
  forgetStream();
  awaitingAllow = true;
  call("stop_native_stream").then(render, (reason) => {
    setStatus("Screen sharing stopped");
    setError(reason);
  });
}

// The next call starts only after the previous one answered, so answer polls never overlap.
// A chain ends as soon as its stream is no longer the one the page follows. A failure is asked
// again at the same cadence, up to ANSWER_POLL_RETRIES times in a row; a stream that the native
// side no longer runs is let go at once, so the next granted status starts a new one.
function pollAnswer(generation, failures = 0) {
  if (generation !== streamGeneration) return;
  call("native_session_answer").then(
    (applied) => {
      if (generation !== streamGeneration) return;
      if (applied === true) {
        setStatus("Secure support session is active");
        return;
      }
      setTimeout(() => pollAnswer(generation), ANSWER_POLL_MS);
    },
    (reason) => {
      if (generation !== streamGeneration) return;
      if (String(reason) === STREAM_NOT_RUNNING) {
        forgetStream();
        setStatus("Connection approved — starting secure screen sharing");
        return;
      }
      if (failures < ANSWER_POLL_RETRIES) {
        setTimeout(() => pollAnswer(generation, failures + 1), ANSWER_POLL_MS);
        return;
      }
      setError(reason);
      setStatus("Secure connection could not start");
    },
  );
}

function begin() {
  call("start_session", { name: "Customer device", server: "" }).then(
    (session) => {
      render(session);
      setInterval(poll, STATUS_POLL_MS);
    },
    (reason) => {
      setError(reason);
      setStatus("Unable to start support");
    },
  );
}

element("allow").addEventListener("click", () => answer(true));
element("decline").addEventListener("click", () => answer(false));
element("stop-sharing").addEventListener("click", stopSharing);

if (invoke === null) {
  setStatus("Tellura Assist could not start");
  setError(BRIDGE_UNAVAILABLE);
} else {
  begin();
}
