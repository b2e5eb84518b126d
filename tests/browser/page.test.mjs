// The customer page (ui/) in headless Chromium, served with the application's content-security
// policy, talking to a scripted page bridge. Playwright's fake clock drives every timer, so
// the polling cadence is checked exactly and no test waits in real time.
import { after, before, beforeEach, afterEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(here, "../../ui");
const chromiumPath = process.env.TELLURA_CHROMIUM ?? "/usr/lib/chromium/chromium";
const csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";
const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".png": "image/png" };

const BRIDGE_UNAVAILABLE =
  "The application bridge is unavailable. Please close this window and open the latest Orvane build.";
const START_ARGS = { name: "Customer device", server: "" };
// The build fills the program's version into index.html; this server does the same.
const VERSION = process.env.TELLURA_VERSION ?? "0.0.0";
const T0 = 1000;

let server;
let origin;
let browser;

// Serves ui/ as the shell does: only its files, each with the policy as a response header, and
// index.html with the version filled in as the build does.
function serveUi() {
  return new Promise((resolve) => {
    const s = http.createServer(async (req, res) => {
      const rel = new URL(req.url, "http://127.0.0.1").pathname.replace(/^\/+/, "");
      const file = path.resolve(uiDir, rel);
      if (!file.startsWith(uiDir + path.sep) || !types[path.extname(file)]) {
        res.writeHead(404).end();
        return;
      }
      try {
        let body = await readFile(file);
        if (rel === "index.html") body = body.toString("utf8").replace("@PROJECT_VERSION@", VERSION);
        res.writeHead(200, { "Content-Type": types[path.extname(file)], "Content-Security-Policy": csp });
        res.end(body);
      } catch {
        res.writeHead(404).end();
      }
    });
    s.listen(0, "127.0.0.1", () => resolve(s));
  });
}

before(async () => {
  server = await serveUi();
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => server.close(resolve));
});

// The scripted bridge: records every call with its fake-clock time and keeps it pending until
// the test answers it. `shape` selects a broken bridge for the missing-bridge cases.
function installBridge(shape) {
  const calls = [];
  window.__calls = calls;
  if (shape === "none") return;
  if (shape === "no-invoke") {
    window.__TELLURA__ = { invoke: 42 };
    return;
  }
  window.__TELLURA__ = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        calls.push({ cmd, args, t: Date.now(), settled: false, settle: { resolve, reject } });
      });
    },
  };
  // A refusal as the shell's bridge makes it: String() is the sentence, `code` the code.
  class CallError extends Error {
    constructor(code, message) {
      super(message);
      this.name = "CallError";
      this.code = code;
    }
    toString() { return this.message; }
  }
  window.__refusal = (code, message) => Object.freeze(new CallError(code, message));
  // Answers the oldest pending call of `cmd`; returns its index or -1.
  window.__answer = (cmd, ok, value) => {
    const call = calls.find((c) => c.cmd === cmd && !c.settled);
    if (!call) return -1;
    call.settled = true;
    call.settledAt = Date.now();
    if (ok) call.settle.resolve(value);
    else call.settle.reject(value);
    return calls.indexOf(call);
  };
}

class PageUnderTest {
  constructor(page) {
    this.page = page;
    this.errors = [];
    page.on("pageerror", (e) => this.errors.push(String(e)));
    page.on("console", (m) => {
      // The browser asks for a favicon that the page does not have; the shell never does.
      if (m.type() === "error" && !m.location().url.endsWith("/favicon.ico")) this.errors.push(m.text());
    });
  }

  static async open(shape = "scripted") {
    const context = await browser.newContext();
    const page = await context.newPage();
    const p = new PageUnderTest(page);
    // Time stands still at T0 from the first script on, and moves only when a test says so.
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(T0);
    await page.addInitScript(installBridge, shape);
    await page.goto(`${origin}/index.html`);
    await p.flush();
    return p;
  }

  async close() {
    await this.page.context().close();
  }

  // Lets the page's promise reactions run (a real macrotask; the fake clock does not move).
  async flush() {
    await this.page.evaluate(() => new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(0);
    }));
  }

  async calls(cmd) {
    const all = await this.page.evaluate(() =>
      window.__calls.map(({ cmd, args, t, settled, settledAt }) => ({ cmd, args, t, settled, settledAt })));
    // Absent members stay absent (a call without arguments has no `args`).
    const plain = JSON.parse(JSON.stringify(all));
    return cmd === undefined ? plain : plain.filter((c) => c.cmd === cmd);
  }

  async commands() {
    return (await this.calls()).map((c) => c.cmd);
  }

  async resolve(cmd, value) {
    const index = await this.page.evaluate(([c, v]) => window.__answer(c, true, v), [cmd, value]);
    assert.notEqual(index, -1, `no pending ${cmd} call to resolve`);
    await this.flush();
  }

  async reject(cmd, reason) {
    const index = await this.page.evaluate(([c, v]) => window.__answer(c, false, v), [cmd, reason]);
    assert.notEqual(index, -1, `no pending ${cmd} call to reject`);
    await this.flush();
  }

  // Rejects the oldest pending `cmd` call as the bridge does: with `code` and its sentence.
  async refuse(cmd, code, message) {
    const index = await this.page.evaluate(
      ([c, code, m]) => window.__answer(c, false, window.__refusal(code, m)), [cmd, code, message]);
    assert.notEqual(index, -1, `no pending ${cmd} call to refuse`);
    await this.flush();
  }

  async runFor(ms) {
    await this.page.clock.runFor(ms);
    await this.flush();
  }

  async now() {
    return this.page.evaluate(() => Date.now());
  }

  async text(id) {
    return this.page.evaluate((i) => document.getElementById(i).textContent, id);
  }

  async consentShown() {
    return this.page.evaluate(() => getComputedStyle(document.getElementById("consent")).display !== "none");
  }

  async sharingShown() {
    return this.page.evaluate(() => getComputedStyle(document.getElementById("sharing")).display !== "none");
  }

  // The control line under the sharing line: whether it shows, its text, and its button's label
  // (null when the button is hidden) and whether it is disabled.
  async controlLine() {
    return this.page.evaluate(() => {
      const shown = (e) => getComputedStyle(e).display !== "none" && e.getClientRects().length > 0;
      const line = document.getElementById("control");
      const button = document.getElementById("control-button");
      return {
        shown: shown(line),
        text: document.getElementById("control-text").textContent,
        button: shown(button) ? button.textContent : null,
        disabled: button.disabled,
      };
    });
  }

  async screen() {
    return {
      status: await this.text("status"),
      code: await this.text("code"),
      error: await this.text("error"),
      consent: await this.consentShown(),
    };
  }

  // The page after a successful start with the given session.
  static async started(session = { code: "ABCD-EF23", state: "waiting_for_technician" }) {
    const p = await PageUnderTest.open();
    await p.resolve("start_session", session);
    return p;
  }

  // The page with a stream that started from a granted session; its first answer poll pending.
  static async streaming(code = "A") {
    const p = await PageUnderTest.started({ code, state: "consent_granted" });
    await p.resolve("start_native_stream", null);
    assert.equal(await p.sharingShown(), true);
    return p;
  }

  // Answers the next status poll, which the test lets come due.
  async pollWith(session) {
    const before = (await this.calls("session_status")).length;
    await this.runFor(2000);
    const polls = await this.calls("session_status");
    assert.equal(polls.length, before + 1, "one status poll every 2000 ms");
    await this.resolve("session_status", session);
  }
}

let p;
afterEach(async () => {
  if (p) {
    assert.deepEqual(p.errors, [], "the page logged no errors");
    await p.close();
    p = undefined;
  }
});

describe("document", () => {
  test("has the head, the elements in order with their texts, and its script last", async () => {
    p = await PageUnderTest.open("none");
    const doc = await p.page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name="viewport"]').content,
      title: document.title,
      styleNonce: document.querySelector("head style").hasAttribute("nonce"),
      lastOfBody: document.body.lastElementChild.outerHTML,
      brand: document.querySelector("main > .brand").textContent,
      brandSpan: document.querySelector(".brand > span").textContent,
      cardChildren: [...document.querySelector("main > .card").children].map((e) =>
        [e.tagName.toLowerCase(), e.id, e.className].join("|")),
      consentChildren: [...document.getElementById("consent").children].map((e) =>
        [e.tagName.toLowerCase(), e.id, e.className, e.textContent].join("|")),
      heading: document.querySelector("h1").textContent,
      note: document.querySelector(".card > p:not([id])").textContent,
      mainChildren: [...document.querySelector("main").children].map((e) =>
        [e.tagName.toLowerCase(), e.id, e.className].join("|")),
      version: document.getElementById("version").textContent,
    }));
    assert.deepEqual(doc, {
      lang: "en",
      charset: "UTF-8",
      viewport: "width=device-width, initial-scale=1.0",
      title: "Tellura by Orvane",
      styleNonce: true,
      lastOfBody: '<script src="app.js"></script>',
      brand: "ORVANE Tellura",
      brandSpan: "Tellura",
      cardChildren: ["p|status|status", "h1||", "div|code|code", "p||", "div|consent|", "div|sharing|", "p|error|"],
      consentChildren: [
        "strong|||An Orvane technician wants to connect.",
        "p|||Allow screen sharing and remote control for this support session? Your desktop may ask you once more to allow it.",
        "button|allow||Allow connection",
        "button|decline|secondary|Decline",
      ],
      heading: "Your Tellura ID",
      note: "This ID stays with this device. Give it to Orvane support. Nothing is shared until you approve their request.",
      mainChildren: ["div||brand", "div||card", "p|version|version"],
      version: `Version ${VERSION}`,
    });
  });

  test("is styled by its inline style sheet under the policy", async () => {
    p = await PageUnderTest.open("none");
    const styles = await p.page.evaluate(() => {
      const pick = (selector, props) => {
        const s = getComputedStyle(document.querySelector(selector));
        return Object.fromEntries(props.map((prop) => [prop, s.getPropertyValue(prop)]));
      };
      document.getElementById("consent").style.display = "block"; // to measure the buttons
      return {
        root: pick(":root", ["color", "background-color", "font-family"]),
        body: pick("body", ["margin-top", "display", "min-height"]),
        main: pick("main", ["text-align", "width"]),
        brand: pick(".brand", ["color", "font-weight", "font-size"]),
        brandSpan: pick(".brand span", ["color", "font-weight", "font-size", "letter-spacing"]),
        card: pick(".card", ["margin-top", "padding-top", "background-color", "border-top", "border-top-left-radius", "box-shadow"]),
        h1: pick("h1", ["margin-top", "margin-bottom", "font-size"]),
        note: pick(".card > p:not([id])", ["color", "line-height"]),
        code: pick(".code", ["margin-top", "margin-bottom", "padding-top", "border-top-left-radius", "background-color", "color", "font-weight", "font-size"]),
        status: pick(".status", ["font-weight", "color"]),
        allow: pick("#allow", ["width", "border-top-width", "border-top-left-radius", "padding-top", "background-color", "color", "font-weight", "font-size", "cursor"]),
        decline: pick("#decline", ["margin-top", "background-color", "color"]),
        consent: pick("#consent", ["margin-top", "padding-top", "background-color", "border-top-left-radius", "text-align"]),
        error: pick("#error", ["color"]),
        version: pick("#version", ["color", "font-size"]),
      };
    });
    const vh = (await p.page.viewportSize()).height;
    assert.deepEqual(styles, {
      root: { color: "rgb(16, 36, 59)", "background-color": "rgb(255, 247, 247)", "font-family": "Arial, sans-serif" },
      body: { "margin-top": "0px", display: "grid", "min-height": `${vh}px` },
      main: { "text-align": "center", width: "440px" },
      brand: { color: "rgb(7, 47, 86)", "font-weight": "800", "font-size": "22px" },
      brandSpan: { color: "rgb(244, 37, 52)", "font-weight": "500", "font-size": "14px", "letter-spacing": "normal" },
      card: {
        "margin-top": "12px", "padding-top": "18px", "background-color": "rgb(255, 255, 255)",
        "border-top": "1px solid rgb(229, 232, 237)", "border-top-left-radius": "16px",
        "box-shadow": "rgba(16, 36, 59, 0.07) 0px 8px 24px 0px",
      },
      h1: { "margin-top": "8px", "margin-bottom": "4px", "font-size": "22px" },
      note: { color: "rgb(100, 116, 139)", "line-height": "22.4px" },
      code: {
        "margin-top": "10px", "margin-bottom": "8px", "padding-top": "10px", "border-top-left-radius": "10px",
        "background-color": "rgb(255, 240, 241)", color: "rgb(17, 24, 39)", "font-weight": "800", "font-size": "30px",
      },
      status: { "font-weight": "700", color: "rgb(8, 127, 157)" },
      allow: {
        width: styles.allow.width, "border-top-width": "0px", "border-top-left-radius": "8px", "padding-top": "11px",
        "background-color": "rgb(244, 37, 52)", color: "rgb(255, 255, 255)", "font-weight": "700", "font-size": "15px",
        cursor: "pointer",
      },
      decline: { "margin-top": "8px", "background-color": "rgb(229, 231, 235)", color: "rgb(16, 36, 59)" },
      consent: {
        "margin-top": "12px", "padding-top": "14px", "background-color": "rgb(255, 240, 241)",
        "border-top-left-radius": "10px", "text-align": "left",
      },
      error: { color: "rgb(197, 32, 44)" },
      version: { color: "rgb(148, 163, 184)", "font-size": "11px" },
    });
    // Full width of the consent box's content.
    const widths = await p.page.evaluate(() => [
      document.getElementById("allow").getBoundingClientRect().width,
      document.getElementById("consent").clientWidth - 2 * 14,
    ]);
    assert.equal(widths[0], widths[1]);
  });
});

describe("missing bridge", () => {
  for (const shape of ["none", "no-invoke"]) {
    test(`${shape}: says so, calls nothing and keeps the placeholder code`, async () => {
      p = await PageUnderTest.open(shape);
      await p.runFor(10000);
      assert.deepEqual(await p.screen(), {
        status: "Tellura Assist could not start",
        code: "••••-••••",
        error: BRIDGE_UNAVAILABLE,
        consent: false,
      });
      assert.deepEqual(await p.calls(), []);
    });
  }
});

describe("start", () => {
  test("calls start_session once at load, then renders and polls every 2000 ms without waiting", async () => {
    p = await PageUnderTest.open();
    assert.deepEqual(await p.screen(), {
      status: "Preparing your permanent Tellura ID…", code: "••••-••••", error: "", consent: false,
    });
    assert.deepEqual(await p.calls(), [{ cmd: "start_session", args: START_ARGS, t: T0, settled: false }]);

    await p.runFor(700);
    await p.resolve("start_session", { code: "K7QM-2XPA", state: "waiting_for_technician" });
    assert.deepEqual(await p.screen(), {
      status: "Waiting for your Orvane technician", code: "K7QM-2XPA", error: "", consent: false,
    });
    // No poll answered: they keep coming on schedule anyway, with no arguments.
    await p.runFor(8000);
    const polls = await p.calls("session_status");
    assert.deepEqual(polls.map((c) => c.t - T0), [2700, 4700, 6700, 8700]);
    assert.ok(polls.every((c) => c.args === undefined && !c.settled));
    assert.deepEqual(await p.commands(), ["start_session", "session_status", "session_status", "session_status", "session_status"]);
  });

  test("a failed start shows the message and never polls", async () => {
    p = await PageUnderTest.open();
    await p.reject("start_session", "Could not reach Orvane support. Check your internet connection.");
    await p.runFor(20000);
    assert.deepEqual(await p.screen(), {
      status: "Unable to start support",
      code: "••••-••••",
      error: "Could not reach Orvane support. Check your internet connection.",
      consent: false,
    });
    assert.deepEqual(await p.commands(), ["start_session"]);
  });

  test("shows any rejection value as text", async () => {
    for (const [reason, shown] of [[42, "42"], [null, "null"], [{ message: "m" }, "[object Object]"]]) {
      p = await PageUnderTest.open();
      await p.reject("start_session", reason);
      assert.equal(await p.text("error"), shown);
      await p.close();
      p = undefined;
    }
  });
});

describe("render", () => {
  const table = [
    ["consent_requested", "Connection request received", true],
    ["declined", "Connection declined", false],
    ["waiting_for_technician", "Waiting for your Orvane technician", false],
    ["closed", "Waiting for your Orvane technician", false],
    ["", "Waiting for your Orvane technician", false],
  ];
  for (const [state, status, consent] of table) {
    test(`state "${state}" from start and from a poll`, async () => {
      p = await PageUnderTest.started({ code: "A", state });
      assert.deepEqual(await p.screen(), { status, code: "A", error: "", consent });
      await p.pollWith({ code: "B", state });
      assert.deepEqual(await p.screen(), { status, code: "B", error: "", consent });
      assert.ok(!(await p.commands()).includes("start_native_stream"));
    });
  }

  test("other states leave the consent box as it was; declined hides it", async () => {
    p = await PageUnderTest.started();
    await p.pollWith({ code: "A", state: "consent_requested" });
    assert.equal(await p.consentShown(), true);
    await p.pollWith({ code: "A", state: "waiting_for_technician" });
    assert.deepEqual(await p.screen(), {
      status: "Waiting for your Orvane technician", code: "A", error: "", consent: true,
    });
    await p.pollWith({ code: "A", state: "declined" });
    assert.deepEqual(await p.screen(), { status: "Connection declined", code: "A", error: "", consent: false });
  });

  test("server texts are shown as text, never as markup", async () => {
    p = await PageUnderTest.started({ code: '<img src=x onerror="window.hit=1"><b>X</b>', state: "<i>s</i>" });
    assert.equal(await p.text("code"), '<img src=x onerror="window.hit=1"><b>X</b>');
    assert.equal(await p.page.evaluate(() => document.querySelectorAll("#code *").length), 0);
    assert.equal(await p.text("status"), "Waiting for your Orvane technician");
  });

  test("a failed poll changes nothing and polling goes on", async () => {
    p = await PageUnderTest.started({ code: "A", state: "consent_requested" });
    const shown = await p.screen();
    await p.runFor(2000);
    await p.reject("session_status", "Could not check the support session.");
    assert.deepEqual(await p.screen(), shown);
    await p.pollWith({ code: "A", state: "declined" });
    assert.equal(await p.text("status"), "Connection declined");
    assert.equal(await p.text("error"), "");
  });
});

describe("consent", () => {
  for (const [button, allow] of [["allow", true], ["decline", false]]) {
    test(`${button} sends answer_consent with allow ${allow} and renders the reply`, async () => {
      p = await PageUnderTest.started({ code: "A", state: "consent_requested" });
      await p.page.click(`#${button}`);
      const answers = await p.calls("answer_consent");
      assert.deepEqual(answers.map((c) => c.args), [{ allow }]);
      await p.resolve("answer_consent", { code: "A", state: allow ? "waiting_for_technician" : "declined" });
      assert.equal(await p.text("status"), allow ? "Waiting for your Orvane technician" : "Connection declined");
    });
  }

  test("a failed answer shows its message and changes nothing else", async () => {
    p = await PageUnderTest.started({ code: "A", state: "consent_requested" });
    await p.page.click("#allow");
    await p.reject("answer_consent", "Could not send your answer to Orvane support.");
    assert.deepEqual(await p.screen(), {
      status: "Connection request received",
      code: "A",
      error: "Could not send your answer to Orvane support.",
      consent: true,
    });
  });

  test("a status poll can be in flight while the answer is", async () => {
    p = await PageUnderTest.started({ code: "A", state: "consent_requested" });
    await p.page.click("#allow");
    await p.runFor(2000);
    const pending = (await p.calls()).filter((c) => !c.settled).map((c) => c.cmd);
    assert.deepEqual(pending, ["answer_consent", "session_status"]);
  });
});

describe("stream start", () => {
  test("consent_granted starts the stream once, then polls for the answer at once", async () => {
    p = await PageUnderTest.started();
    await p.pollWith({ code: "A", state: "consent_requested" });
    await p.pollWith({ code: "A", state: "consent_granted" });
    assert.deepEqual(await p.screen(), {
      status: "Connection approved — starting secure screen sharing", code: "A", error: "", consent: false,
    });
    const starts = await p.calls("start_native_stream");
    assert.equal(starts.length, 1);
    assert.equal(starts[0].args, undefined);

    // While it starts, further granted polls start nothing.
    await p.pollWith({ code: "A", state: "consent_granted" });
    assert.equal((await p.calls("start_native_stream")).length, 1);

    await p.runFor(300);
    await p.resolve("start_native_stream", null);
    const startedAt = await p.now();
    assert.equal(await p.text("status"), "Secure screen stream ready — connecting to your technician…");
    const answers = await p.calls("native_session_answer");
    assert.deepEqual(answers.map((c) => c.t), [startedAt]);

    // While it runs, never again, and a granted poll keeps the stream's status.
    await p.pollWith({ code: "A", state: "consent_granted" });
    assert.equal(await p.text("status"), "Secure screen stream ready — connecting to your technician…");
    assert.equal((await p.calls("start_native_stream")).length, 1);
    await p.resolve("native_session_answer", true);
    for (let i = 0; i < 3; ++i) {
      await p.pollWith({ code: "A", state: "consent_granted" });
      assert.deepEqual(await p.screen(), { status: "Secure support session is active", code: "A", error: "", consent: false });
    }
    assert.equal((await p.calls("start_native_stream")).length, 1);
  });

  test("a failed start is retried by every later granted poll", async () => {
    p = await PageUnderTest.started({ code: "A", state: "consent_granted" });
    for (let attempt = 1; attempt <= 3; ++attempt) {
      assert.equal((await p.calls("start_native_stream")).length, attempt);
      assert.equal(await p.text("status"), "Connection approved — starting secure screen sharing");
      await p.reject("start_native_stream", `Screen capture failed (${attempt}).`);
      assert.deepEqual(await p.screen(), {
        status: "Screen sharing could not start", code: "A", error: `Screen capture failed (${attempt}).`, consent: false,
      });
      await p.pollWith({ code: "A", state: "consent_granted" });
    }
    await p.resolve("start_native_stream", null);
    assert.equal(await p.text("status"), "Secure screen stream ready — connecting to your technician…");
    // The error paragraph keeps the last error.
    assert.equal(await p.text("error"), "Screen capture failed (3).");
    assert.equal((await p.calls("native_session_answer")).length, 1);
  });
});

describe("answer polling", () => {
  async function streaming() {
    const page = await PageUnderTest.started({ code: "A", state: "consent_granted" });
    await page.resolve("start_native_stream", null);
    return page;
  }

  test("asks again 1500 ms after each false, never overlapping, until true", async () => {
    p = await streaming();
    const delays = [0, 700, 2600, 10];
    for (const delay of delays) {
      await p.runFor(delay);
      await p.resolve("native_session_answer", false);
      await p.runFor(1499);
      const calls = await p.calls("native_session_answer");
      assert.ok(calls.every((c) => c.settled), "no call before 1500 ms have passed");
      await p.runFor(1);
    }
    await p.resolve("native_session_answer", true);
    assert.equal(await p.text("status"), "Secure support session is active");
    await p.runFor(20000);

    const calls = await p.calls("native_session_answer");
    assert.equal(calls.length, delays.length + 1);
    for (let i = 1; i < calls.length; ++i) {
      assert.equal(calls[i].t, calls[i - 1].settledAt + 1500, `call ${i} starts 1500 ms after the answer before it`);
    }
    assert.ok(calls.every((c) => c.args === undefined));
  });

  test("a failure is asked again 3 times at the same cadence, then it stops with the message", async () => {
    p = await streaming();
    await p.resolve("native_session_answer", false);
    for (let failure = 1; failure <= 4; ++failure) {
      await p.runFor(1500);
      await p.reject("native_session_answer", `The technician's answer could not be applied (${failure}).`);
      if (failure < 4) {
        assert.deepEqual(await p.screen(), {
          status: "Secure screen stream ready — connecting to your technician…", code: "A", error: "", consent: false,
        });
      }
    }
    await p.runFor(20000);
    assert.equal(await p.text("status"), "Secure connection could not start");
    assert.equal(await p.text("error"), "The technician's answer could not be applied (4).");
    const calls = await p.calls("native_session_answer");
    assert.equal(calls.length, 5);
    for (let i = 1; i < calls.length; ++i) assert.equal(calls[i].t, calls[i - 1].settledAt + 1500);
    // Status polling goes on regardless.
    assert.ok((await p.calls("session_status")).length >= 10);
  });

  test("a success between failures starts the count again", async () => {
    p = await streaming();
    for (const outcome of ["fail", "fail", "fail", false, "fail", "fail", "fail", true]) {
      if (outcome === "fail") await p.reject("native_session_answer", "Could not reach Orvane support.");
      else await p.resolve("native_session_answer", outcome);
      if (outcome !== true) await p.runFor(1500);
    }
    assert.deepEqual(await p.screen(), { status: "Secure support session is active", code: "A", error: "", consent: false });
    assert.equal((await p.calls("native_session_answer")).length, 8);
  });

  test("a stream the native side no longer runs is let go, and the next granted poll starts a new one", async () => {
    p = await streaming();
    await p.refuse("native_session_answer", "native_stream_not_running", "Native screen stream is not running.");
    assert.deepEqual(await p.screen(), {
      status: "Connection approved — starting secure screen sharing", code: "A", error: "", consent: false,
    });
    assert.equal(await p.sharingShown(), false);
    await p.runFor(20000 - 2000);
    assert.equal((await p.calls("native_session_answer")).length, 1, "the old chain ends");

    await p.resolve("session_status", { code: "A", state: "consent_granted" });
    assert.equal((await p.calls("start_native_stream")).length, 2);
    await p.resolve("start_native_stream", null);
    assert.equal(await p.sharingShown(), true);
    assert.equal((await p.calls("native_session_answer")).length, 2);
    await p.resolve("native_session_answer", true);
    assert.equal(await p.text("status"), "Secure support session is active");
  });
});

const ALLOW_FIRST = ["allow_first", "Allow the technician's request in Tellura first."];
const STREAM_READY = "Secure screen stream ready — connecting to your technician…";
const APPROVED = "Connection approved — starting secure screen sharing";

// Where the desktop asks the customer itself (Wayland), its refusals lead back to Allow as well.
const DESKTOP_REFUSALS = [
  ["sharing_dismissed", "You cancelled your desktop's screen-sharing question. Press Allow to be asked again, then choose Share."],
  ["no_remote_input", "Your desktop shared the screen without remote control. Press Allow, then switch on remote interaction in your desktop's question before you choose Share."],
  ["no_portal", "Your desktop offers Tellura no screen sharing: its desktop portal (xdg-desktop-portal) is missing. Install it, then try again."],
];

describe("refused start", () => {
  for (const [code, reason] of [ALLOW_FIRST, ...DESKTOP_REFUSALS]) test(`shows the consent box again; granted polls wait for Allow, which starts again: ${code}`, async () => {
    p = await PageUnderTest.started({ code: "A", state: "consent_granted" });
    await p.refuse("start_native_stream", code, reason);
    const refused = { status: "Connection request received", code: "A", error: reason, consent: true };
    assert.deepEqual(await p.screen(), refused);
    assert.equal(await p.sharingShown(), false);

    // The server's grant alone starts nothing and leaves the box for the customer.
    await p.pollWith({ code: "A", state: "consent_granted" });
    await p.pollWith({ code: "A", state: "consent_granted" });
    assert.deepEqual(await p.screen(), refused);
    assert.equal((await p.calls("start_native_stream")).length, 1);

    await p.page.click("#allow");
    assert.deepEqual((await p.calls("answer_consent")).map((c) => c.args), [{ allow: true }]);
    await p.resolve("answer_consent", { code: "A", state: "consent_granted" });
    assert.equal((await p.calls("start_native_stream")).length, 2);
    assert.deepEqual(await p.screen(), { status: APPROVED, code: "A", error: reason, consent: false });
    await p.resolve("start_native_stream", null);
    assert.equal(await p.sharingShown(), true);
  });

  // The page acts on the code alone: the same sentence without its code is an ordinary failure.
  const [, allowFirstText] = ALLOW_FIRST;
  const notByText = {
    "a bare sentence": (q) => q.reject("start_native_stream", allowFirstText),
    "another code": (q) => q.refuse("start_native_stream", "sharing_blocked", allowFirstText),
  };
  for (const [shape, refuse] of Object.entries(notByText)) test(`a refusal is told by its code, not its text: ${shape}`, async () => {
    p = await PageUnderTest.started({ code: "A", state: "consent_granted" });
    await refuse(p);
    assert.deepEqual(await p.screen(), {
      status: "Screen sharing could not start", code: "A", error: allowFirstText, consent: false,
    });
  });

  test("an answer poll refused with the not-running sentence but no code is tried again", async () => {
    p = await PageUnderTest.streaming();
    await p.reject("native_session_answer", "Native screen stream is not running.");
    assert.equal(await p.sharingShown(), true, "the stream is kept");
    await p.runFor(1500);
    assert.equal((await p.calls("native_session_answer")).length, 2);
  });
});

describe("sharing", () => {
  test("the box shows from a successful start on, with its line and the Stop sharing button", async () => {
    p = await PageUnderTest.started({ code: "A", state: "consent_granted" });
    assert.equal(await p.sharingShown(), false, "not while the stream only starts");
    await p.resolve("start_native_stream", null);
    assert.deepEqual(await p.screen(), { status: STREAM_READY, code: "A", error: "", consent: false });
    assert.equal(await p.sharingShown(), true);
    const children = await p.page.evaluate(() => [...document.querySelectorAll("#sharing *")].map((e) =>
      [e.tagName.toLowerCase(), e.id, e.className, e.children.length ? "" : e.textContent].join("|")));
    assert.deepEqual(children, [
      "div||row|",
      "p|||Your screen is being shared with your Orvane technician.",
      "button|stop-sharing||Stop sharing",
      "div|control|row|",
      "p|control-text||",
      "button|control-button|secondary|",
    ]);
    assert.equal((await p.controlLine()).shown, false, "no control line before the first control status");
    // Granted polls while it runs keep it.
    await p.pollWith({ code: "A", state: "consent_granted" });
    assert.equal(await p.sharingShown(), true);
  });

  for (const control of ["none", "active", "paused", "disconnected"]) {
    test(`fits the 520 x 620 window with everything else on the card (control ${control})`, async () => {
      p = await PageUnderTest.streaming();
      await p.resolve("control_status", { state: control });
      // A long error as well: the card's tallest state while a stream runs.
      await p.page.evaluate(() => {
        document.getElementById("error").textContent = "Could not tell Orvane support that sharing stopped.";
      });
      await p.page.setViewportSize({ width: 520, height: 620 });
      const box = await p.page.evaluate(() => {
        const rect = (id) => document.getElementById(id).getBoundingClientRect().toJSON();
        return {
          scrollHeight: document.scrollingElement.scrollHeight,
          scrollWidth: document.scrollingElement.scrollWidth,
          text: document.querySelector("#sharing p").getBoundingClientRect().toJSON(),
          button: rect("stop-sharing"),
          controlText: rect("control-text"),
          controlButton: rect("control-button"),
          sharing: rect("sharing"),
        };
      });
      assert.ok(box.scrollHeight <= 620, `the page is ${box.scrollHeight} px high`);
      assert.ok(box.scrollWidth <= 520, `the page is ${box.scrollWidth} px wide`);
      const beside = [["text", "button"]];
      if (control === "active" || control === "paused") beside.push(["controlText", "controlButton"]);
      for (const [text, button] of beside) {
        assert.ok(box[text].right <= box[button].left, `${text} stays beside ${button}`);
        assert.ok(box[button].right <= box.sharing.right && box[button].bottom <= box.sharing.bottom);
        assert.ok(box[button].height < 60, `${button} keeps to one line`);
      }
      if (control !== "none") assert.ok(box.controlText.bottom <= box.sharing.bottom);
    });
  }

  test("Stop sharing calls stop_native_stream once, hides the box at once and renders the reply", async () => {
    p = await PageUnderTest.streaming();
    await p.page.click("#stop-sharing");
    assert.equal(await p.sharingShown(), false);
    const stops = await p.calls("stop_native_stream");
    assert.equal(stops.length, 1);
    assert.equal(stops[0].args, undefined);
    assert.equal(await p.text("status"), STREAM_READY, "the status waits for the reply");

    await p.resolve("stop_native_stream", { code: "A", state: "declined" });
    assert.deepEqual(await p.screen(), { status: "Connection declined", code: "A", error: "", consent: false });
    // The old stream's answer poll comes back late and ends its chain.
    await p.resolve("native_session_answer", false);
    await p.runFor(20000);
    assert.equal((await p.calls("native_session_answer")).length, 1);
    assert.equal((await p.calls("stop_native_stream")).length, 1);
    assert.equal(await p.text("status"), "Connection declined");
  });

  test("a status poll sent before the stop that still says consent_granted starts nothing", async () => {
    p = await PageUnderTest.streaming();
    await p.runFor(2000);
    await p.page.click("#stop-sharing");
    await p.resolve("session_status", { code: "A", state: "consent_granted" });
    assert.equal((await p.calls("start_native_stream")).length, 1);
    assert.equal(await p.sharingShown(), false);
    assert.equal(await p.text("status"), STREAM_READY);
    await p.resolve("stop_native_stream", { code: "A", state: "declined" });
    assert.equal(await p.text("status"), "Connection declined");
  });

  // The server may still say consent_granted when the stop reaches it: sharing has stopped all
  // the same, and the next stream waits for the customer's Allow.
  for (const answered of [true, false]) {
    test(`a stop the server answers with consent_granted asks again, never reads as active (answer applied: ${answered})`, async () => {
      p = await PageUnderTest.streaming();
      if (answered) {
        await p.resolve("native_session_answer", true);
        assert.equal(await p.text("status"), "Secure support session is active");
      }
      await p.page.click("#stop-sharing");
      await p.resolve("stop_native_stream", { code: "A", state: "consent_granted" });
      const asked = { status: "Connection request received", code: "A", error: "", consent: true };
      assert.deepEqual(await p.screen(), asked);
      assert.equal(await p.sharingShown(), false);
      if (!answered) await p.resolve("native_session_answer", true);

      // Granted polls and the old stream's late replies change nothing and start nothing.
      await p.pollWith({ code: "A", state: "consent_granted" });
      await p.runFor(20000);
      assert.deepEqual(await p.screen(), asked);
      assert.equal((await p.calls("start_native_stream")).length, 1);
      assert.equal((await p.calls("native_session_answer")).length, 1);

      await p.page.click("#allow");
      await p.resolve("answer_consent", { code: "A", state: "consent_granted" });
      assert.equal((await p.calls("start_native_stream")).length, 2);
      await p.resolve("start_native_stream", null);
      assert.deepEqual(await p.screen(), { status: STREAM_READY, code: "A", error: "", consent: false });
      assert.equal(await p.sharingShown(), true);
    });
  }

  test("a rejected stop shows the reason, says sharing stopped, and the server's grant restarts nothing", async () => {
    p = await PageUnderTest.streaming();
    await p.page.click("#stop-sharing");
    await p.reject("stop_native_stream", "Could not tell Orvane support that sharing stopped.");
    const stopped = {
      status: "Screen sharing stopped", code: "A", error: "Could not tell Orvane support that sharing stopped.", consent: false,
    };
    assert.deepEqual(await p.screen(), stopped);
    assert.equal(await p.sharingShown(), false);
    await p.pollWith({ code: "A", state: "consent_granted" });
    assert.deepEqual(await p.screen(), stopped);
    assert.equal((await p.calls("start_native_stream")).length, 1);
  });
});

describe("stream ends with the session", () => {
  // A state other than consent_granted while the stream runs, with the old stream's answer poll
  // either still pending (then answered late) or waiting for its next turn.
  const table = [
    ["waiting_for_technician", "Waiting for your Orvane technician", false, "pending", true],
    ["declined", "Connection declined", false, "pending", false],
    ["declined", "Connection declined", false, "timer", undefined],
    ["consent_requested", "Connection request received", true, "timer", undefined],
    ["closed", "Waiting for your Orvane technician", false, "pending", false],
  ];
  for (const [state, status, consent, answerPoll, lateAnswer] of table) {
    test(`"${state}" with the answer poll ${answerPoll}: hides the box, resets and ends answer polling`, async () => {
      p = await PageUnderTest.streaming();
      if (answerPoll === "timer") {
        // The next answer poll is due at +2500 ms, the status poll comes at +2000 ms.
        await p.runFor(1000);
        await p.resolve("native_session_answer", false);
        await p.runFor(1000);
        await p.resolve("session_status", { code: "A", state });
      } else {
        await p.pollWith({ code: "A", state });
      }
      assert.deepEqual(await p.screen(), { status, code: "A", error: "", consent });
      assert.equal(await p.sharingShown(), false);
      if (lateAnswer !== undefined) await p.resolve("native_session_answer", lateAnswer);
      await p.runFor(20000);
      assert.equal((await p.calls("native_session_answer")).length, 1, "no answer poll after the end");
      assert.deepEqual(await p.screen(), { status, code: "A", error: "", consent });
    });
  }

  test("a late answer failure of the old stream changes nothing", async () => {
    p = await PageUnderTest.streaming();
    await p.pollWith({ code: "A", state: "waiting_for_technician" });
    await p.reject("native_session_answer", "The technician's answer could not be applied.");
    assert.deepEqual(await p.screen(), {
      status: "Waiting for your Orvane technician", code: "A", error: "", consent: false,
    });
  });

  for (const late of ["failure", "success"]) {
    test(`while the stream starts: reset, and the start's late ${late} is handled`, async () => {
      p = await PageUnderTest.started({ code: "A", state: "consent_granted" });
      await p.pollWith({ code: "A", state: "waiting_for_technician" });
      if (late === "failure") {
        // Nobody waits for that start any more.
        await p.reject("start_native_stream", "Screen capture failed.");
        assert.deepEqual(await p.screen(), {
          status: "Waiting for your Orvane technician", code: "A", error: "", consent: false,
        });
        // The reset lets the next grant start again.
        await p.pollWith({ code: "A", state: "consent_granted" });
        assert.equal((await p.calls("start_native_stream")).length, 2);
      } else {
        // A stream runs until the native side sees the change, so the customer sees it too.
        await p.resolve("start_native_stream", null);
        assert.equal(await p.sharingShown(), true);
        await p.pollWith({ code: "A", state: "waiting_for_technician" });
        assert.equal(await p.sharingShown(), false);
        assert.equal(await p.text("status"), "Waiting for your Orvane technician");
      }
    });
  }
});

describe("the technician asks again", () => {
  test("a request while the session is active hides the stream; Allow starts a new one", async () => {
    p = await PageUnderTest.streaming();
    await p.resolve("native_session_answer", true);
    await p.pollWith({ code: "A", state: "consent_requested" });
    assert.deepEqual(await p.screen(), { status: "Connection request received", code: "A", error: "", consent: true });
    assert.equal(await p.sharingShown(), false);
    await p.page.click("#allow");
    await p.resolve("answer_consent", { code: "A", state: "consent_granted" });
    assert.equal((await p.calls("start_native_stream")).length, 2);
    await p.resolve("start_native_stream", null);
    await p.resolve("native_session_answer", true);
    assert.deepEqual(await p.screen(), { status: "Secure support session is active", code: "A", error: "", consent: false });
    assert.equal(await p.sharingShown(), true);
  });
});

describe("the 520 x 620 window", () => {
  const cases = {
    "a request": async () => PageUnderTest.started({ code: "K7QM-2XPA", state: "consent_requested" }),
    "a refused start with its message": async () => {
      const page = await PageUnderTest.started({ code: "K7QM-2XPA", state: "consent_granted" });
      await page.refuse("start_native_stream", ...ALLOW_FIRST);
      return page;
    },
  };
  for (const [name, open] of Object.entries(cases)) {
    test(`shows both consent buttons and the version in full with ${name}`, async () => {
      p = await open();
      await p.page.setViewportSize({ width: 520, height: 620 });
      assert.equal(await p.consentShown(), true);
      const rects = await p.page.evaluate(() => Object.fromEntries(["allow", "decline", "version"].map((id) =>
        [id, document.getElementById(id).getBoundingClientRect().toJSON()])));
      for (const [id, r] of Object.entries(rects)) {
        assert.ok(r.width > 0 && r.height > 0, `${id} is laid out`);
        assert.ok(r.top >= 0 && r.left >= 0 && r.bottom <= 620 && r.right <= 520,
          `${id} spans ${r.left},${r.top} to ${r.right},${r.bottom}`);
      }
    });
  }
});

describe("a new request after a stop", () => {
  const stops = {
    "Stop sharing": async () => {
      await p.page.click("#stop-sharing");
      await p.resolve("stop_native_stream", { code: "A", state: "declined" });
    },
    "a declined poll": async () => p.pollWith({ code: "A", state: "declined" }),
  };
  for (const [stop, run] of Object.entries(stops)) {
    for (const grantedBy of ["the answer", "the next poll"]) {
      test(`after ${stop}, Allow on a new request starts a new stream (granted by ${grantedBy})`, async () => {
        p = await PageUnderTest.streaming();
        await run();
        assert.equal(await p.text("status"), "Connection declined");

        await p.pollWith({ code: "A", state: "consent_requested" });
        assert.equal(await p.consentShown(), true);
        await p.page.click("#allow");
        if (grantedBy === "the answer") {
          await p.resolve("answer_consent", { code: "A", state: "consent_granted" });
        } else {
          await p.resolve("answer_consent", { code: "A", state: "waiting_for_technician" });
          assert.equal((await p.calls("start_native_stream")).length, 1);
          await p.pollWith({ code: "A", state: "consent_granted" });
        }
        assert.equal((await p.calls("start_native_stream")).length, 2);
        await p.resolve("start_native_stream", null);
        assert.deepEqual(await p.screen(), { status: STREAM_READY, code: "A", error: "", consent: false });
        assert.equal(await p.sharingShown(), true);

        // The new stream has its own answer polling.
        const answers = await p.calls("native_session_answer");
        assert.equal(answers.length, 2);
        await p.resolve("native_session_answer", true);
        await p.resolve("native_session_answer", true);
        assert.equal(await p.text("status"), "Secure support session is active");
      });
    }
  }
});

const CONTROL = {
  active: { shown: true, text: "Your technician can control your pointer and keyboard.", button: "Pause control", disabled: false },
  paused: { shown: true, text: "Control is paused. Your technician can still see your screen.", button: "Resume control", disabled: false },
  disconnected: { shown: true, text: "Your technician has disconnected.", button: null, disabled: false },
  none: { shown: false, text: "", button: null, disabled: false },
};

describe("control", () => {
  test("polls control_status about once a second while the stream runs, one call at a time", async () => {
    p = await PageUnderTest.started({ code: "A", state: "consent_granted" });
    await p.runFor(5000);
    assert.equal((await p.calls("control_status")).length, 0, "no control status before the stream runs");
    await p.resolve("start_native_stream", null);
    const startedAt = await p.now();
    // Unanswered, the first call is the only one.
    await p.runFor(4000);
    let calls = await p.calls("control_status");
    assert.deepEqual(calls.map((c) => c.t), [startedAt]);
    assert.equal(calls[0].args, undefined);
    for (const [delay, state] of [[0, "active"], [300, "paused"], [2500, "disconnected"], [10, "none"]]) {
      await p.runFor(delay);
      await p.resolve("control_status", { state });
      assert.deepEqual(await p.controlLine(), CONTROL[state], state);
      await p.runFor(999);
      assert.ok((await p.calls("control_status")).every((c) => c.settled), "no call before 1000 ms have passed");
      await p.runFor(1);
    }
    calls = await p.calls("control_status");
    assert.equal(calls.length, 5);
    for (let i = 1; i < calls.length; ++i) assert.equal(calls[i].t, calls[i - 1].settledAt + 1000);
  });

  test("a failed or malformed status changes nothing shown, and polling goes on", async () => {
    p = await PageUnderTest.streaming();
    await p.resolve("control_status", { state: "active" });
    await p.runFor(1000);
    await p.reject("control_status", "Unknown command: control_status");
    assert.deepEqual(await p.controlLine(), CONTROL.active);
    assert.equal(await p.text("error"), "", "a failed poll shows no error");
    for (const reply of [null, "active", {}, { state: 42 }, { state: "toString" }, { state: "ACTIVE" }]) {
      await p.runFor(1000);
      await p.resolve("control_status", reply);
      assert.deepEqual(await p.controlLine(), CONTROL.none, JSON.stringify(reply));
    }
    await p.runFor(1000);
    await p.resolve("control_status", { state: "paused" });
    assert.deepEqual(await p.controlLine(), CONTROL.paused);
  });

  test("the control line and its button come after Stop sharing, in order and in prominence", async () => {
    p = await PageUnderTest.streaming();
    await p.resolve("control_status", { state: "active" });
    const buttons = await p.page.evaluate(() => [...document.querySelectorAll("#sharing button")].map((b) => {
      const s = getComputedStyle(b);
      const r = b.getBoundingClientRect();
      return { id: b.id, text: b.textContent, top: r.top, background: s.getPropertyValue("background-color"), color: s.color };
    }));
    assert.deepEqual(buttons.map((b) => [b.id, b.text]), [["stop-sharing", "Stop sharing"], ["control-button", "Pause control"]]);
    assert.ok(buttons[0].top < buttons[1].top, "Stop sharing is above Pause control");
    assert.equal(buttons[0].background, "rgb(244, 37, 52)");
    assert.deepEqual([buttons[1].background, buttons[1].color], ["rgb(229, 231, 235)", "rgb(16, 36, 59)"]);
    // Keyboard order as well.
    await p.page.keyboard.press("Tab");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "stop-sharing");
    await p.page.keyboard.press("Tab");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "control-button");
  });

  test("Pause and Resume call their commands once each and show the status that follows", async () => {
    p = await PageUnderTest.streaming();
    await p.resolve("native_session_answer", true);
    await p.resolve("control_status", { state: "active" });

    // A status asked before the click answers while the pause is in flight: it is not shown.
    await p.runFor(1000);
    await p.page.click("#control-button");
    await p.page.click("#control-button", { force: true });
    assert.deepEqual((await p.calls("pause_control")).map((c) => c.args), [undefined], "one call, without arguments");
    assert.equal((await p.controlLine()).disabled, true);
    await p.resolve("control_status", { state: "active" });
    assert.deepEqual(await p.controlLine(), { ...CONTROL.active, disabled: true });

    // The pause settles: its status is asked at once.
    await p.runFor(200);
    await p.resolve("pause_control", null);
    const settledAt = await p.now();
    const afterPause = (await p.calls("control_status")).at(-1);
    assert.deepEqual([afterPause.t, afterPause.settled], [settledAt, false]);
    await p.resolve("control_status", { state: "paused" });
    assert.deepEqual(await p.controlLine(), CONTROL.paused);

    // Resume, settling while a status asked before it settled is in flight: that reply is
    // asked again at once, and only the next one is shown.
    await p.page.click("#control-button");
    assert.equal((await p.calls("resume_control")).length, 1);
    await p.runFor(1000);
    await p.resolve("resume_control", null);
    await p.resolve("control_status", { state: "paused" });
    assert.deepEqual(await p.controlLine(), { ...CONTROL.paused, disabled: true });
    const again = (await p.calls("control_status")).at(-1);
    assert.deepEqual([again.t, again.settled], [await p.now(), false]);
    await p.resolve("control_status", { state: "active" });
    assert.deepEqual(await p.controlLine(), CONTROL.active);

    assert.deepEqual(await p.screen(), { status: "Secure support session is active", code: "A", error: "", consent: false });
    assert.equal(await p.sharingShown(), true);
    assert.equal((await p.calls("pause_control")).length, 1);
    assert.equal((await p.calls("resume_control")).length, 1);
    assert.equal((await p.calls("stop_native_stream")).length, 0);
  });

  test("a failed pause shows its message, and the next status shows the line again", async () => {
    p = await PageUnderTest.streaming();
    await p.resolve("control_status", { state: "active" });
    await p.page.click("#control-button");
    await p.reject("pause_control", "No screen stream is running.");
    assert.equal(await p.text("error"), "No screen stream is running.");
    await p.resolve("control_status", { state: "active" });
    assert.deepEqual(await p.controlLine(), CONTROL.active);
    assert.equal(await p.sharingShown(), true);
    // The button works again.
    await p.page.click("#control-button");
    assert.equal((await p.calls("pause_control")).length, 2);
  });

  const ends = {
    "Stop sharing": async () => {
      await p.page.click("#stop-sharing");
      await p.resolve("stop_native_stream", { code: "A", state: "declined" });
    },
    "a declined poll": async () => p.pollWith({ code: "A", state: "declined" }),
    "a stream the native side no longer runs": async () =>
      p.refuse("native_session_answer", "native_stream_not_running", "Native screen stream is not running."),
  };
  for (const [end, run] of Object.entries(ends)) {
    test(`after ${end}: the line goes, polling ends, and late replies change nothing`, async () => {
      p = await PageUnderTest.streaming();
      await p.resolve("control_status", { state: "active" });
      await p.runFor(1000);
      await p.page.click("#control-button");
      // A status call and the pause are in flight when the stream ends.
      await run();
      assert.deepEqual(await p.controlLine(), CONTROL.none);
      await p.resolve("control_status", { state: "paused" });
      await p.reject("pause_control", "No screen stream is running.");
      await p.runFor(10000);
      assert.deepEqual(await p.controlLine(), CONTROL.none);
      assert.equal((await p.calls("control_status")).length, 2, "no control status after the end");
      assert.equal(await p.text("error"), "");
    });
  }

  test("a new stream starts its own polling with the line hidden until its first status", async () => {
    p = await PageUnderTest.streaming();
    await p.resolve("control_status", { state: "disconnected" });
    await p.pollWith({ code: "A", state: "consent_requested" });
    await p.page.click("#allow");
    await p.resolve("answer_consent", { code: "A", state: "consent_granted" });
    const before = await p.calls("control_status");
    // The old stream's call, asked 1000 ms after its first answer, is still in flight.
    assert.deepEqual(before.map((c) => c.settled), [true, false]);
    await p.resolve("start_native_stream", null);
    assert.equal(await p.sharingShown(), true);
    assert.deepEqual(await p.controlLine(), CONTROL.none);
    const calls = await p.calls("control_status");
    assert.equal(calls.length, 3);
    assert.equal(calls[2].t, await p.now());
    // The old call's late reply is not shown; the new stream's is.
    await p.resolve("control_status", { state: "paused" });
    assert.deepEqual(await p.controlLine(), CONTROL.none);
    await p.resolve("control_status", { state: "active" });
    assert.deepEqual(await p.controlLine(), CONTROL.active);
    await p.runFor(5000);
    assert.equal((await p.calls("control_status")).filter((c) => !c.settled).length, 1, "one chain only");
  });
});
