// The customer page: shows the Tellura ID, follows the support session's state, asks for
// consent, and starts the screen stream once consent is given. Everything goes through the
// shell's page bridge; the page keeps no other state than the two flags below.
"use strict";

const BRIDGE_UNAVAILABLE =
  "The application bridge is unavailable. Please close this window and open the latest Orvane build.";
const STATUS_POLL_MS = 2000;
const ANSWER_POLL_MS = 1500;

// A start_native_stream call is in progress.
let sessionStarting = false;
// start_native_stream has succeeded once in this page.
let nativeStreamStarted = false;

const bridge = window.__TELLURA__;
const invoke = bridge && typeof bridge.invoke === "function" ? bridge.invoke : null;

const element = (id) => document.getElementById(id);
// Server-provided texts (code, state) only ever reach the page as text, never as markup.
const setStatus = (text) => { element("status").textContent = text; };
const setError = (reason) => { element("error").textContent = String(reason); };
const showConsent = (shown) => { element("consent").style.display = shown ? "block" : "none"; };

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
  switch (session.state) {
    case "consent_requested":
      setStatus("Connection request received");
      showConsent(true);
      break;
    case "consent_granted":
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
  call("answer_consent", { allow }).then(render, setError);
}

function startRemoteSession() {
  if (sessionStarting || nativeStreamStarted) return;
  sessionStarting = true;
  call("start_native_stream")
    .then(
      () => {
        nativeStreamStarted = true;
        setStatus("Secure screen stream ready — connecting to your technician…");
        pollAnswer();
      },
      (reason) => {
        setStatus("Screen sharing could not start");
        setError(reason);
      },
    )
    .finally(() => {
      sessionStarting = false;
    });
}

// The next call starts only after the previous one answered, so answer polls never overlap.
function pollAnswer() {
  call("native_session_answer").then(
    (applied) => {
      if (applied === true) {
        setStatus("Secure support session is active");
        return;
      }
      setTimeout(pollAnswer, ANSWER_POLL_MS);
    },
    (reason) => {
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

if (invoke === null) {
  setStatus("Tellura Assist could not start");
  setError(BRIDGE_UNAVAILABLE);
} else {
  begin();
}
