// The customer page: shows the Tellura ID, follows the support session's state, asks for
// consent, starts the screen stream once consent is given and lets the customer stop it at any
// time; while it runs, says whether the technician controls the pointer and keyboard and lets
// the customer pause that. Everything goes through the shell's page bridge; the page keeps no
// other state than the flags below.
"use strict";

const BRIDGE_UNAVAILABLE =
  "The application bridge is unavailable. Please close this window and open the latest Orvane build.";
const STATUS_POLL_MS = 2000;
const ANSWER_POLL_MS = 1500;
// The error codes the page acts on; a refusal shows its own text whatever its code. Every
// other use of a code goes through this object, which the native side's table is checked
// against.
const ERROR_CODES = Object.freeze({
  // start_native_stream's refusal when this process has not answered the request with Allow.
  allowFirst: "allow_first",
  // start_native_stream's refusals where the desktop asks the customer itself (Wayland): its
  // question was cancelled, answered without remote control, or cannot be asked. Pressing
  // Allow asks it again.
  sharingDismissed: "sharing_dismissed",
  noRemoteInput: "no_remote_input",
  noPortal: "no_portal",
  // native_session_answer's refusal when the stream the answer was for is gone.
  streamNotRunning: "native_stream_not_running",
});
// The refusals of start_native_stream after which the customer is asked for Allow again.
const ASK_AGAIN = new Set([
  ERROR_CODES.allowFirst, ERROR_CODES.sharingDismissed, ERROR_CODES.noRemoteInput, ERROR_CODES.noPortal,
]);
// Answer polls that may fail in a row before the page gives up on the stream's connection.
const ANSWER_POLL_RETRIES = 3;
// How often the page asks whether the technician controls the pointer and keyboard.
const CONTROL_POLL_MS = 1000;
// What the control line says for each control_status state; "none" and anything else show no
// line. `button` names the command of the line's button, if it has one.
const CONTROL_LINES = new Map([
  ["active", {
    text: "Your technician can control your pointer and keyboard.",
    button: { label: "Pause control", command: "pause_control" },
  }],
  ["paused", {
    text: "Control is paused. Your technician can still see your screen.",
    button: { label: "Resume control", command: "resume_control" },
  }],
  ["disconnected", { text: "Your technician has disconnected.", button: null }],
]);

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
// The control status of the stream the page follows: a control_status call is in flight, the
// timer of the next one, a pause or resume call is in flight, and how many of those have
// settled (a status asked before the latest one settled may predate it and is asked again).
let controlPolling = false;
let controlTimer = null;
let controlBusy = false;
let controlChanges = 0;
// The command of the control line's button, while it has one.
let controlCommand = null;

const bridge = window.__TELLURA__;
const invoke = bridge && typeof bridge.invoke === "function" ? bridge.invoke : null;

const element = (id) => document.getElementById(id);
// Server-provided texts (code, state) only ever reach the page as text, never as markup.
const setStatus = (text) => { element("status").textContent = text; };
const setError = (reason) => { element("error").textContent = String(reason); };
// The stable code of a bridge refusal, or null for a reason without one.
const codeOf = (reason) =>
  reason !== null && typeof reason === "object" && typeof reason.code === "string" ? reason.code : null;
const showConsent = (shown) => { element("consent").style.display = shown ? "block" : "none"; };
const showSharing = (shown) => { element("sharing").style.display = shown ? "block" : "none"; };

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
  forgetControl();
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
      forgetControl();
      pollAnswer(streamGeneration);
      pollControl(streamGeneration);
    },
    (reason) => {
      if (generation !== streamGeneration) return;
      sessionStarting = false;
      if (ASK_AGAIN.has(codeOf(reason))) {
        askForAllow();
      } else {
        setStatus("Screen sharing could not start");
      }
      setError(reason);
    },
  );
}

// Shows the consent box: the next stream starts only when the customer presses Allow.
function askForAllow() {
  awaitingAllow = true;
  setStatus("Connection request received");
  showConsent(true);
}

// Stops at once on the page; the native side stops capture before it tells the server.
function stopSharing() {
  forgetStream();
  awaitingAllow = true;
  call("stop_native_stream").then(
    (session) => {
      render(session);
      // A server that still says consent_granted has not taken the stop in: nothing is shared,
      // and the status of the stopped stream must not stay. Unless Allow was pressed meanwhile,
      // the customer is asked again.
      if (session.state === "consent_granted" && awaitingAllow) askForAllow();
    },
    (reason) => {
      setStatus("Screen sharing stopped");
      setError(reason);
    },
  );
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
      if (codeOf(reason) === ERROR_CODES.streamNotRunning) {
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

// Shows the control line for a control_status state (see CONTROL_LINES).
function renderControl(state) {
  const line = CONTROL_LINES.get(state) ?? null;
  const button = element("control-button");
  element("control").style.display = line ? "flex" : "none";
  element("control-text").textContent = line ? line.text : "";
  controlCommand = line?.button?.command ?? null;
  button.style.display = controlCommand ? "block" : "none";
  button.textContent = line?.button?.label ?? "";
  button.disabled = false;
}

// Hides the control line and ends the status chain of the stream the page let go of (its late
// replies are dropped by the generation).
function forgetControl() {
  clearTimeout(controlTimer);
  controlTimer = null;
  controlPolling = false;
  controlBusy = false;
  renderControl("none");
}

// Asks for the control status about once a second while the stream runs, one call at a time.
// A failed call changes nothing; the next comes on schedule. While a pause or resume is in
// flight, and for a reply asked before one settled, nothing is shown: the next status shows
// its outcome.
function pollControl(generation) {
  if (generation !== streamGeneration) return;
  controlTimer = null;
  controlPolling = true;
  const asked = controlChanges;
  const next = () => {
    if (generation !== streamGeneration) return;
    controlPolling = false;
    if (asked !== controlChanges) {
      pollControl(generation);
      return;
    }
    controlTimer = setTimeout(() => pollControl(generation), CONTROL_POLL_MS);
  };
  call("control_status").then(
    (status) => {
      if (generation !== streamGeneration) return;
      if (asked === controlChanges && !controlBusy) renderControl(status?.state);
      next();
    },
    next,
  );
}

// The control line's button: pauses or resumes control, then shows the status that follows.
function changeControl() {
  if (controlBusy || controlCommand === null || !nativeStreamStarted) return;
  const generation = streamGeneration;
  controlBusy = true;
  element("control-button").disabled = true;
  const settled = () => {
    if (generation !== streamGeneration) return;
    controlBusy = false;
    controlChanges += 1;
    // A status call in flight was asked before this settled; its reply asks again.
    if (controlPolling) return;
    clearTimeout(controlTimer);
    pollControl(generation);
  };
  call(controlCommand).then(settled, (reason) => {
    if (generation !== streamGeneration) return;
    setError(reason);
    settled();
  });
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
element("control-button").addEventListener("click", changeControl);

if (invoke === null) {
  setStatus("Tellura Assist could not start");
  setError(BRIDGE_UNAVAILABLE);
} else {
  begin();
}
