// The client against a local node:http peer that speaks the service's protocol (docs/protocol.md):
// it reads the "Parameter" form field as the service does and answers Base64 values. Some cases
// turn it into a broken or hostile peer.
import assert from "node:assert/strict";
import {createServer} from "node:http";
import {describe, test} from "node:test";
import {setTimeout as delay} from "node:timers/promises";

import {connect, defaultAddresses, permissionState, PermissionDeniedError, QuillarError,
  ServiceUnreachableError} from "../index.js";

const MiB = 1024 * 1024;
const COMPONENT = {libDir: "QuillarDemo", comName: "QuillarDemo", minServerVersion: "1.0.0.0"};

// ---- The peer -----------------------------------------------------------------------------------

// The form as the service reads it: fields split at "&", name and value at the first "=", "+" is
// a blank, %XX a byte. A raw "=" inside the value loses the field.
function formField(body, name) {
  for (const field of body.split("&")) {
    const at = field.indexOf("=");
    if (at < 0 || field.slice(0, at) !== name) continue;
    const raw = field.slice(at + 1);
    return raw.includes("=") ? undefined : decodeURIComponent(raw.replace(/\+/g, " "));
  }
  return undefined;
}

function decodeRequest(body) {
  const base64 = formField(body, "Parameter");
  if (base64 === undefined) return null;
  const bytes = Buffer.from(base64, "base64");
  if (bytes.toString("base64") !== base64) return null; // not strict standard Base64
  return JSON.parse(new TextDecoder("utf-8", {fatal: true}).decode(bytes));
}

const encodeAnswer = (answer) => JSON.stringify(Object.fromEntries(Object.entries(answer)
  .map(([key, value]) => [key, Buffer.from(value, "utf8").toString("base64")])));

function answer(res, values, status = 200) {
  res.writeHead(status, {"Content-Type": "application/json"});
  res.end(encodeAnswer(values));
}

// What the service answers, for the functions these tests use. "Result" is an adapter function
// that answers the text it is given.
function serviceBehaviour() {
  const values = new Map();
  return (request) => {
    switch (request.FunctionName) {
      case "Echo":
        if (!request.LibDir && !request.PathID) return {result: "61009"};
        return {SessionID: "k3Jd8QwZ_SID", ServerVersion: "1.4.2.0", LibVersion: "1.0.0.3",
          result: "0"};
      case "DemoEcho": return {result: request.Data};
      case "Result": return {result: request.Text};
      case "setQuillarValue":
        if (request.channel === "taken") return {result: "61020"};
        values.set(request.channel, request.value);
        return {result: "0"};
      case "getQuillarValue": return {result: values.get(request.channel) ?? ""};
      case "QuillarClose": return {};
      default: return {result: "unknown function"};
    }
  };
}

// A peer on 127.0.0.1, port 0. `handle(request, res)` returns the answer's values, or undefined
// when it wrote (or broke) the reply itself. `log` lists what happened, in order.
async function startPeer(t, handle = serviceBehaviour()) {
  const peer = {requests: [], bodies: [], log: []};
  const server = createServer(async (req, res) => {
    res.on("error", () => {});
    let body = "";
    req.setEncoding("utf8");
    for await (const chunk of req) body += chunk;
    const request = decodeRequest(body);
    peer.requests.push(request);
    peer.bodies.push({method: req.method, type: req.headers["content-type"], body});
    peer.log.push(`in ${request?.FunctionName}`);
    const values = await handle(request, res);
    if (values !== undefined) answer(res, values);
    peer.log.push(`out ${request?.FunctionName}`);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  peer.origin = `http://127.0.0.1:${server.address().port}`;
  t.after(() => {
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  });
  return peer;
}

async function openSession(t, handle) {
  const peer = await startPeer(t, handle);
  const service = await connect({addresses: [peer.origin]});
  const session = await service.openSession(COMPONENT);
  return {peer, service, session};
}

// A port with nothing listening on it (bound once, then closed).
async function closedPortAddress() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const {port} = server.address();
  await new Promise((resolve) => server.close(resolve));
  return `http://127.0.0.1:${port}`;
}

// Runs `body` with globalThis.navigator replaced, then puts the original back.
async function withNavigator(navigator, body) {
  const original = Object.getOwnPropertyDescriptor(globalThis, "navigator");
  Object.defineProperty(globalThis, "navigator", {value: navigator, configurable: true,
    writable: true});
  try {
    return await body();
  } finally {
    if (original) Object.defineProperty(globalThis, "navigator", original);
    else delete globalThis.navigator;
  }
}

// A navigator whose permission query answers `states[name]`: a state, or an Error to throw
// (synchronously when `sync`).
function fakeNavigator(states, {sync = false} = {}) {
  const asked = [];
  const query = (descriptor) => {
    asked.push(descriptor.name);
    const state = states[descriptor.name] ?? new TypeError(`unknown name ${descriptor.name}`);
    if (!(state instanceof Error)) return Promise.resolve({state});
    if (sync) throw state;
    return Promise.reject(state);
  };
  return {asked, permissions: {query}};
}

// ---- Tests --------------------------------------------------------------------------------------

describe("wire format", () => {
  test("requests are one form field of standard Base64 JSON and answers round-trip", async (t) => {
    const {peer, session} = await openSession(t);
    const cases = [
      "plain",
      "a+b/c=d ?>>?~~~ & % ; \"quoted\" \\ \n",
      "Grüße, 東京, ﬁ, 😀, \u0000, \u2028",
      "ÿ€".repeat(150_000), // larger than one piece of the encoder
    ];
    for (const data of cases) {
      const result = await session.call("DemoEcho", {Data: data, Count: 3, On: true, Left: null});
      assert.equal(result.result, data);
      assert.deepEqual(peer.requests.at(-1), {SessionId: "k3Jd8QwZ_SID", FunctionName: "DemoEcho",
        Data: data, Count: "3", On: "true"});
    }
    for (const {method, type, body} of peer.bodies) {
      assert.equal(method, "POST");
      assert.equal(type, "application/x-www-form-urlencoded");
      assert.match(body.slice(0, 80), /^Parameter=/);
      assert.match(body.slice("Parameter=".length), /^[A-Za-z0-9%]*$/, "a raw + / = in the form");
    }
    const all = peer.bodies.map((entry) => entry.body).join("");
    for (const escaped of ["%2B", "%2F", "%3D"]) assert.ok(all.includes(escaped), escaped);
  });

  test("answer values are decoded to UTF-8 text, every key kept", async (t) => {
    const values = JSON.parse('{"result": "Grüße 😀", "Empty": "", "__proto__": "a plain key"}');
    const behaviour = serviceBehaviour();
    const {session} = await openSession(t, (request) =>
      request.FunctionName === "Any" ? values : behaviour(request));
    const decoded = await session.call("Any");
    assert.deepEqual(Object.entries(decoded), Object.entries(values));
    assert.equal(Object.getPrototypeOf(decoded), Object.prototype);
  });
});

describe("results", () => {
  test("a result code is thrown with its name; any other text is returned", async (t) => {
    const {session} = await openSession(t);
    const cases = [
      {text: "hi", returned: true},
      {text: "0", returned: true},
      {text: "6100", returned: true},
      {text: "610200", returned: true},
      {text: "61020 ", returned: true},
      {text: "", returned: true},
      {text: "61020", code: 61020, codeName: "channelRefused"},
      {text: "61005", code: 61005, codeName: "badParameter"},
      {text: "61902", code: 61902, codeName: "adapterNotLoaded"},
      {text: "61000", code: 61000, codeName: "adapterError"},
      {text: "61555", code: 61555, codeName: "adapterError"},
      {text: "61999", code: 61999, codeName: "adapterError"},
    ];
    for (const {text, returned, code, codeName} of cases) {
      const call = session.call("Result", {Text: text});
      if (returned) assert.deepEqual(await call, {result: text}, JSON.stringify(text));
      else await assert.rejects(call, (error) => error instanceof QuillarError &&
        error.code === code && error.codeName === codeName);
    }
  });

  test("setValue and getValue send the value keys and read the value back", async (t) => {
    const {peer, session} = await openSession(t);
    assert.equal(await session.setValue("channel", "text ü", {domains: ["a.example", "*.b.example"],
      timeoutMinutes: 30}), undefined);
    assert.deepEqual(peer.requests.at(-1), {SessionId: "k3Jd8QwZ_SID",
      FunctionName: "setQuillarValue", channel: "channel", value: "text ü",
      domain_list: "a.example;*.b.example", timeout: "30"});
    assert.equal(await session.getValue("channel"), "text ü");
    assert.deepEqual(peer.requests.at(-1), {SessionId: "k3Jd8QwZ_SID",
      FunctionName: "getQuillarValue", channel: "channel"});
    assert.equal(await session.getValue("nothing here"), "");
    await session.setValue("other", "x", {domains: []});
    assert.equal(peer.requests.at(-1).timeout, "0");
    await assert.rejects(session.setValue("taken", "x", {domains: ["a.example"]}),
      {code: 61020, codeName: "channelRefused"});
  });

  test("openSession sends the component and reports why a session was not set up", async (t) => {
    let reply = null;
    const behaviour = serviceBehaviour();
    const peer = await startPeer(t, (request) => reply ?? behaviour(request));
    const service = await connect({addresses: [peer.origin]});
    assert.equal(service.version, undefined);

    const session = await service.openSession({pathId: "7", minServerVersion: "1.0.0.0",
      minLibVersion: "1.0.0.1", installerName: "QuillarSetup"});
    assert.deepEqual(peer.requests.at(-1), {SessionId: "", FunctionName: "Echo", PathID: "7",
      minServerVersion: "1.0.0.0", minLibVersion: "1.0.0.1", InstallerName: "QuillarSetup"});
    assert.equal(session.id, "k3Jd8QwZ_SID");
    assert.equal(session.libVersion, "1.0.0.3");
    assert.equal(service.version, "1.4.2.0");

    const cases = [
      {answer: {SessionID: "x_SID"}, codeName: "sessionNotOpened", code: null},
      {answer: {result: "61203"}, codeName: "serviceTooOld", code: 61203},
      {answer: {result: "61009"}, codeName: "outOfPathTable", code: 61009},
      {answer: {result: "not for this origin"}, codeName: "originRefused", code: null,
        result: "not for this origin"},
      {answer: {result: "0", ServerVersion: "9.9.9.9"}, codeName: "badAnswer", code: null},
    ];
    for (const {answer: values, codeName, code, result} of cases) {
      reply = values;
      await assert.rejects(service.openSession(COMPONENT), (error) => {
        assert.ok(error instanceof QuillarError);
        assert.deepEqual({codeName: error.codeName, code: error.code}, {codeName, code});
        assert.equal(error.result, result);
        assert.ok(!error.message.includes("not for this origin"), "answer text in the message");
        return true;
      });
    }
    reply = {SessionID: "second_SID", ServerVersion: "2.0.0.0", LibVersion: "1", result: "0"};
    await service.openSession(COMPONENT);
    assert.equal(service.version, "1.4.2.0", "the first session's version stays");
  });
});

// Resolves when `res` may be written again or has closed.
const writable = (res) => new Promise((resolve) => {
  const done = () => {
    res.off("drain", done);
    res.off("close", done);
    resolve();
  };
  res.on("drain", done);
  res.on("close", done);
});

describe("bad answers", () => {
  const hugeAnswer = (declareLength) => async (request, res) => {
    const size = 64 * MiB;
    res.writeHead(200, declareLength ? {"Content-Length": String(size + 13)} : {});
    res.write('{"result":"');
    const piece = Buffer.alloc(MiB, "A");
    for (let sent = 0; sent < size && !res.destroyed; sent += MiB) {
      if (!res.write(piece)) await writable(res);
    }
    if (!res.destroyed) res.end('"}');
    return undefined;
  };
  const raw = (status, text) => (request, res) => {
    res.writeHead(status);
    res.end(text);
    return undefined;
  };
  const cases = [
    {name: "not JSON", handle: raw(200, "<html>busy</html>"), codeName: "badAnswer",
      message: /not JSON/},
    {name: "a JSON array", handle: raw(200, '["cmVzdWx0"]'), codeName: "badAnswer",
      message: /not a JSON object/},
    {name: "JSON null", handle: raw(200, "null"), codeName: "badAnswer",
      message: /not a JSON object/},
    {name: "a value that is a number", handle: raw(200, '{"result": 61020}'),
      codeName: "badAnswer", message: /"result".*not a string/},
    {name: "a value that is not Base64", handle: raw(200, '{"result":"aGk=","Data":"SECRET*x"}'),
      codeName: "badAnswer", message: /"Data".*not valid Base64/},
    {name: "Base64 without its padding", handle: raw(200, '{"result":"aGk"}'),
      codeName: "badAnswer", message: /"result".*not valid Base64/},
    {name: "HTTP status 500", handle: raw(500, encodeAnswer({result: "0"})),
      codeName: "badAnswer", message: /HTTP status 500/},
    {name: "an empty body", handle: raw(200, ""), codeName: "badAnswer", message: /not JSON/},
    {name: "a connection closed mid-answer", codeName: "connectionLost", message: /closed before/,
      handle: (request, res) => {
        res.writeHead(200, {"Content-Length": "1000"});
        res.write('{"result":"U0VDUkVU');
        setTimeout(() => res.socket.destroy(), 20);
        return undefined;
      }},
    {name: "a 64 MiB answer with its length", handle: hugeAnswer(true),
      codeName: "answerTooLarge", message: /larger than 33554432 bytes/},
    {name: "a 64 MiB answer without a length", handle: hugeAnswer(false),
      codeName: "answerTooLarge", message: /larger than 33554432 bytes/},
  ];

  test("each ends promptly with a QuillarError; the session goes on", async (t) => {
    let broken = null;
    const behaviour = serviceBehaviour();
    const {session} = await openSession(t, (request, res) =>
      request.FunctionName === "Broken" ? broken(request, res) : behaviour(request));
    for (const {name, handle, codeName, message} of cases) {
      broken = handle;
      const started = Date.now();
      await assert.rejects(session.call("Broken", {Pin: "SECRET"}), (error) => {
        assert.ok(error instanceof QuillarError, name);
        assert.equal(error.codeName, codeName, name);
        assert.equal(error.code, null, name);
        assert.match(error.message, message, name);
        assert.ok(!error.message.includes("SECRET"), `${name}: a value in the message`);
        return true;
      });
      assert.ok(Date.now() - started < 5000, `${name} took ${Date.now() - started} ms`);
      assert.equal((await session.call("DemoEcho", {Data: name})).result, name);
    }
  });

  test("maxAnswerBytes caps the answer", async (t) => {
    const peer = await startPeer(t);
    const service = await connect({addresses: [peer.origin], maxAnswerBytes: 300});
    const session = await service.openSession(COMPONENT);
    assert.equal((await session.call("DemoEcho", {Data: "x".repeat(100)})).result.length, 100);
    await assert.rejects(session.call("DemoEcho", {Data: "x".repeat(300)}),
      {codeName: "answerTooLarge"});
  });
});

describe("sessions", () => {
  test("calls run one after another in call order; a failure does not stop the next", async (t) => {
    const behaviour = serviceBehaviour();
    const {peer, session} = await openSession(t, async (request) => {
      if (request.FunctionName === "Slow") {
        await delay(300);
        return {result: "61902"};
      }
      return behaviour(request);
    });
    const settled = [];
    const logged = peer.log.length;
    const first = session.call("Slow").then(() => settled.push("Slow ok"),
      (error) => settled.push(`Slow ${error.codeName}`));
    const second = session.call("DemoEcho", {Data: "second"}).then((answer) =>
      settled.push(`DemoEcho ${answer.result}`));
    await Promise.all([first, second]);
    assert.deepEqual(settled, ["Slow adapterNotLoaded", "DemoEcho second"]);
    assert.deepEqual(peer.log.slice(logged), ["in Slow", "out Slow", "in DemoEcho", "out DemoEcho"]);
  });

  test("close sends QuillarClose once, after earlier calls; later calls send nothing",
    async (t) => {
      const {peer, session} = await openSession(t);
      const earlier = session.call("DemoEcho", {Data: "before close"});
      const closing = session.close();
      assert.equal(session.closed, true);
      const closedError = {name: "QuillarError", codeName: "sessionClosed", code: null};
      await assert.rejects(session.call("DemoEcho", {Data: "while closing"}), closedError);
      assert.equal((await earlier).result, "before close");
      assert.equal(await closing, undefined);
      assert.equal(await session.close(), undefined);
      await assert.rejects(session.call("DemoEcho", {Data: "after"}), closedError);
      await assert.rejects(session.setValue("c", "v", {domains: []}), closedError);
      await assert.rejects(session.getValue("c"), closedError);
      assert.deepEqual(peer.requests.map((request) => request.FunctionName),
        ["Echo", "Echo", "DemoEcho", "QuillarClose"]);
      assert.deepEqual(peer.requests.at(-1), {SessionId: "k3Jd8QwZ_SID",
        FunctionName: "QuillarClose"});
    });

  test("a call ends on its signal or time-out, even while queued, and the queue goes on",
    async (t) => {
      const behaviour = serviceBehaviour();
      const {peer, session} = await openSession(t, (request, res) => request.FunctionName === "Hang"
        ? new Promise((resolve) => res.on("close", () => resolve(undefined)))
        : behaviour(request));
      const aborted = AbortSignal.abort();
      const later = new AbortController();
      setTimeout(() => later.abort(), 50);
      const cases = [
        {name: "time-out", call: () => session.call("Hang", {}, {timeout: 100}),
          codeName: "timeout"},
        {name: "abort", call: () => session.call("Hang", {}, {signal: later.signal}),
          codeName: "aborted"},
        {name: "signal aborted before the call",
          call: () => session.call("DemoEcho", {Data: "never sent"}, {signal: aborted}),
          codeName: "aborted"},
      ];
      for (const {name, call, codeName} of cases) {
        const started = Date.now();
        await assert.rejects(call(), {name: "QuillarError", codeName}, name);
        assert.ok(Date.now() - started < 1000, `${name} took ${Date.now() - started} ms`);
      }
      // Queued behind a call that hangs for 400 ms: the queued one's 100 ms end it unsent.
      const hanging = session.call("Hang", {}, {timeout: 400});
      const queued = session.call("DemoEcho", {Data: "queued"}, {timeout: 100});
      const started = Date.now();
      await assert.rejects(queued, {codeName: "timeout"});
      assert.ok(Date.now() - started < 300, "the queued call waited for the one before");
      await assert.rejects(hanging, {codeName: "timeout"});
      assert.equal((await session.call("DemoEcho", {Data: "next"})).result, "next");
      const echoed = peer.requests.filter((request) => request.FunctionName === "DemoEcho");
      assert.deepEqual(echoed.map((request) => request.Data), ["next"]);
    });
});

describe("waiting for a token", () => {
  // The adapter's wait: it answers what the request's Timeout names ("inserted", "removed",
  // "timeout", a code, or anything else) after 50 ms, or "hang" until the page goes.
  const waiting = (request, res) => {
    if (request.FunctionName !== "WaitForTokenChange") return serviceBehaviour()(request);
    const [outcome] = waiting.outcomes.splice(0, 1);
    if (outcome === "hang") return new Promise((resolve) => res.on("close", () => resolve(undefined)));
    return delay(50).then(() => ({result: outcome}));
  };

  test("resolves to what ended the wait; the seconds go as Timeout", async (t) => {
    waiting.outcomes = ["inserted", "removed", "timeout"];
    const {peer, session} = await openSession(t, waiting);
    for (const [timeout, expected] of [[1, "inserted"], [120, "removed"], [30, "timeout"]])
      assert.equal(await session.waitForTokenChange({timeout}), expected);
    assert.deepEqual(peer.requests.slice(-3), [1, 120, 30].map((timeout) =>
      ({SessionId: "k3Jd8QwZ_SID", FunctionName: "WaitForTokenChange", Timeout: String(timeout)})));
  });

  test("refuses seconds outside 1 to 120 before sending anything", async (t) => {
    const {peer, session} = await openSession(t, waiting);
    const sent = peer.requests.length;
    for (const timeout of [0, 121, 1.5, -1, "10", NaN, undefined, null])
      await assert.rejects(session.waitForTokenChange({timeout}), TypeError, String(timeout));
    await assert.rejects(session.waitForTokenChange(), TypeError);
    assert.equal(peer.requests.length, sent);
  });

  test("a cancelled wait, a code or an unknown answer rejects", async (t) => {
    waiting.outcomes = ["61316", "61301", "maybe"];
    const {session} = await openSession(t, waiting);
    const cases = [
      {code: 61316, codeName: "waitCancelled"},
      {code: 61301, codeName: "originNotApproved"},
      {code: null, codeName: "badAnswer"},
    ];
    for (const {code, codeName} of cases)
      await assert.rejects(session.waitForTokenChange({timeout: 5}),
        {name: "QuillarError", code, codeName}, codeName);
  });

  test("close() ends a wait in progress at once: its connection goes, and QuillarClose is sent",
    {timeout: 5000}, async (t) => {
      waiting.outcomes = ["hang"];
      const {peer, session} = await openSession(t, waiting);
      const wait = session.waitForTokenChange({timeout: 120});
      await delay(50);
      const started = Date.now();
      const closing = session.close();
      await assert.rejects(wait, {name: "QuillarError", codeName: "sessionClosed"});
      await closing;
      assert.ok(Date.now() - started < 1000, "close waited for the wait's answer");
      assert.equal(peer.requests.at(-1).FunctionName, "QuillarClose");
      for (let i = 0; i < 50 && !peer.log.includes("out WaitForTokenChange"); i++) await delay(10);
      assert.ok(peer.log.includes("out WaitForTokenChange"), "the wait's connection stays open");
    });

  test("the page's own signal ends the wait and leaves the session usable", async (t) => {
    waiting.outcomes = ["hang", "inserted"];
    const {session} = await openSession(t, waiting);
    const controller = new AbortController();
    const wait = session.waitForTokenChange({timeout: 60}, {signal: controller.signal});
    await delay(50);
    controller.abort();
    await assert.rejects(wait, {name: "QuillarError", codeName: "aborted"});
    assert.equal(session.closed, false);
    assert.equal(await session.waitForTokenChange({timeout: 60}), "inserted");
  });
});

describe("signing and logging in", () => {
  const certificate = {id: "5A3F:01", purpose: ["signing"], subject: "CN=Maria Example"};
  const token = {unverifiedCertificate: "MIIB", algorithm: "ES256", signature: "c2ln",
    format: "web-eid:1.0", appVersion: "https://korventa.invalid/v"};
  // The signing adapter's functions: "answers" maps a function to the text it answers next.
  const signing = (answers) => (request) => {
    if (!(request.FunctionName in answers)) return serviceBehaviour()(request);
    const text = answers[request.FunctionName];
    return {result: typeof text === "function" ? text(request) : text};
  };
  const onePerHash = (request) => request.Hash.split(",").map((_, i) => `c2ln${i}`).join(",");

  test("each call sends its keys with the hash, data or challenge marked hidden", async (t) => {
    const {peer, session} = await openSession(t, signing({
      GetCertificates: JSON.stringify([certificate]), SignHash: onePerHash, SignData: "MIAG",
      Authenticate: JSON.stringify(token)}));
    const base = {SessionId: "k3Jd8QwZ_SID"};
    assert.deepEqual(await session.getCertificates(), [certificate]);
    assert.deepEqual(peer.requests.at(-1), {...base, FunctionName: "GetCertificates"});

    assert.equal(await session.signHash({certificateId: "5A3F:01",
      hash: new Uint8Array([0xfb, 0xff, 0x00]), hashAlgorithm: "SHA-384", padding: "PSS"}), "c2ln0");
    assert.deepEqual(peer.requests.at(-1), {...base, FunctionName: "SignHash",
      CertificateId: "5A3F:01", Hash: "+/8A", Hash_QuillarHide: "true", HashAlgorithm: "SHA-384",
      Padding: "PSS"});

    const hashes = [new Uint8Array(32).fill(1).buffer, "AQID", new DataView(new ArrayBuffer(2))];
    assert.deepEqual(await session.signHash({certificateId: "5A3F:01", hash: hashes}),
      ["c2ln0", "c2ln1", "c2ln2"]);
    assert.equal(peer.requests.at(-1).Hash, `${"AQEB".repeat(10)}AQE=,AQID,AAA=`);
    assert.equal(peer.requests.at(-1).HashAlgorithm, undefined);

    assert.equal(await session.signData({certificateId: "5A3F:01", data: "ZGF0YQ==",
      detached: false}), "MIAG");
    assert.deepEqual(peer.requests.at(-1), {...base, FunctionName: "SignData",
      CertificateId: "5A3F:01", Data: "ZGF0YQ==", Data_QuillarHide: "true", Detached: "false"});

    const nonce = "n".repeat(44);
    assert.deepEqual(await session.authenticate("5A3F:02", nonce), token);
    assert.deepEqual(peer.requests.at(-1), {...base, FunctionName: "Authenticate",
      CertificateId: "5A3F:02", Challenge: nonce, Challenge_QuillarHide: "true"});
  });

  test("a misuse is a TypeError and sends nothing", async (t) => {
    const {peer, session} = await openSession(t, signing({}));
    const sent = peer.requests.length;
    const misuses = [
      () => session.signHash({hash: "AQID"}),
      () => session.signHash({certificateId: "a", hash: "not base64"}),
      () => session.signHash({certificateId: "a", hash: "AQI"}),
      () => session.signHash({certificateId: "a", hash: []}),
      () => session.signHash({certificateId: "a", hash: ["AQID", 5]}),
      () => session.signHash({certificateId: "a", hash: new Uint8Array(0)}),
      () => session.signHash({certificateId: "a", hash: "AQID", hashAlgorithm: "SHA-1"}),
      () => session.signHash({certificateId: "a", hash: "AQID", padding: "pss"}),
      () => session.signData({certificateId: "a", data: {}}),
      () => session.signData({certificateId: "a", data: "AQID", detached: "false"}),
      () => session.authenticate("", "n".repeat(44)),
      () => session.authenticate("a", 42),
    ];
    for (const misuse of misuses) await assert.rejects(misuse(), TypeError, misuse.toString());
    assert.equal(peer.requests.length, sent);
  });

  test("codes reject with their names; answers of the wrong shape are badAnswer", async (t) => {
    const cases = [
      ["Authenticate", "61318", () => session.authenticate("a", "n".repeat(44)),
        {code: 61318, codeName: "keyNotForAuthentication"}],
      ["Authenticate", "61320", () => session.authenticate("a", "short"),
        {code: 61320, codeName: "challengeOutOfBounds"}],
      ["SignHash", "61317", () => session.signHash({certificateId: "a", hash: "AQID"}),
        {code: 61317, codeName: "keyForAuthenticationOnly"}],
      ["Authenticate", JSON.stringify({...token, signature: 7}),
        () => session.authenticate("a", "n".repeat(44)), {codeName: "badAnswer"}],
      ["Authenticate", "[]", () => session.authenticate("a", "n".repeat(44)),
        {codeName: "badAnswer"}],
      ["GetCertificates", "{}", () => session.getCertificates(), {codeName: "badAnswer"}],
      ["GetCertificates", "not json", () => session.getCertificates(), {codeName: "badAnswer"}],
      ["SignHash", "c2ln", () => session.signHash({certificateId: "a", hash: ["AQID", "AQID"]}),
        {codeName: "badAnswer"}],
      ["SignData", "", () => session.signData({certificateId: "a", data: "AQID"}),
        {codeName: "badAnswer"}],
    ];
    const answers = {};
    let session;
    ({session} = await openSession(t, signing(answers)));
    for (const [name, text, call, expected] of cases) {
      answers[name] = text;
      await assert.rejects(call(), {name: "QuillarError", ...expected}, `${name} ${text}`);
    }
  });
});

describe("connect", () => {
  test("the default addresses: each port on 127.0.0.1, then localhost; never [::1]", () => {
    assert.deepEqual([...defaultAddresses], [
      "https://127.0.0.1:56722", "https://localhost:56722",
      "https://127.0.0.1:56822", "https://localhost:56822",
      "https://127.0.0.1:56922", "https://localhost:56922",
    ]);
  });

  test("takes the first address that answers as the service and opens nothing", async (t) => {
    const closed = await closedPortAddress();
    const notFound = await startPeer(t, (request, res) => {
      res.writeHead(404);
      res.end("not here");
    });
    const otherProgram = await startPeer(t, (request, res) => {
      res.writeHead(200);
      res.end('{"status":"ok"}'); // JSON, but no Base64 values and no "result"
    });
    const first = await startPeer(t);
    const second = await startPeer(t);
    const service = await connect({addresses: [closed, notFound.origin, otherProgram.origin,
      first.origin + "/", second.origin]});
    assert.equal(service.origin, first.origin);
    assert.equal(service.version, undefined);
    assert.deepEqual(first.requests, [{SessionId: "", FunctionName: "Echo"}]);
    assert.deepEqual(second.requests, []);
    assert.equal(notFound.requests.length, 1);
  });

  test("no service: ServiceUnreachableError within the time-out, naming what it tried",
    async (t) => {
      const closed = await closedPortAddress();
      const started = Date.now();
      await assert.rejects(connect({addresses: [closed], timeout: 2000}), (error) => {
        assert.ok(error instanceof ServiceUnreachableError);
        assert.ok(error instanceof QuillarError);
        assert.equal(error.codeName, "serviceUnreachable");
        assert.equal(error.code, null);
        assert.deepEqual(error.tried, [closed]);
        assert.equal(error.causes.length, 3);
        for (const text of [closed, "not running", "-restart", "-importRootCACert",
          "local network access"]) assert.ok(error.message.includes(text), text);
        return true;
      });
      assert.ok(Date.now() - started < 2000);
    });

  test("addresses that never answer are cut by attemptTimeout and timeout", async (t) => {
    const hang = (request, res) => new Promise((resolve) => res.on("close", resolve));
    const peers = [await startPeer(t, hang), await startPeer(t, hang), await startPeer(t, hang)];
    const started = Date.now();
    await assert.rejects(connect({addresses: peers.map((peer) => peer.origin),
      attemptTimeout: 200, timeout: 300}), (error) => {
      assert.ok(error instanceof ServiceUnreachableError);
      assert.deepEqual(error.tried, [peers[0].origin, peers[1].origin]);
      assert.match(error.message, /300 ms time-out/);
      return true;
    });
    const took = Date.now() - started;
    assert.ok(took >= 280 && took < 1000, `took ${took} ms`);
  });

  test("a denied local-network permission gives PermissionDeniedError", async () => {
    const closed = await closedPortAddress();
    const navigator = fakeNavigator({"loopback-network": "denied"});
    await withNavigator(navigator, () => assert.rejects(connect({addresses: [closed]}),
      (error) => {
        assert.ok(error instanceof PermissionDeniedError);
        assert.ok(error instanceof QuillarError);
        assert.equal(error.codeName, "permissionDenied");
        return true;
      }));
  });

  test("while the browser asks, the first attempt outlasts attemptTimeout and timeout",
    async (t) => {
      const behaviour = serviceBehaviour();
      const peer = await startPeer(t, async (request) => {
        await delay(400); // the user reading the browser's question
        return behaviour(request);
      });
      const navigator = fakeNavigator({"loopback-network": "prompt"});
      const service = await withNavigator(navigator, () => connect({addresses: [peer.origin],
        attemptTimeout: 50, timeout: 100}));
      assert.equal(service.origin, peer.origin);
    });
});

describe("permissionState", () => {
  const cases = [
    {name: "no navigator", navigator: undefined, state: "unknown"},
    {name: "no permissions", navigator: {}, state: "unknown"},
    {name: "loopback-network known", navigator: fakeNavigator({"loopback-network": "denied"}),
      state: "denied", asked: ["loopback-network"]},
    {name: "only local-network-access known (query throws)",
      navigator: fakeNavigator({"local-network-access": "granted"}, {sync: true}),
      state: "granted", asked: ["loopback-network", "local-network-access"]},
    {name: "only local-network-access known (query rejects)",
      navigator: fakeNavigator({"local-network-access": "prompt"}),
      state: "prompt", asked: ["loopback-network", "local-network-access"]},
    {name: "neither name known", navigator: fakeNavigator({}), state: "unknown",
      asked: ["loopback-network", "local-network-access"]},
    {name: "an odd state", navigator: fakeNavigator({"loopback-network": "maybe"}),
      state: "unknown"},
  ];
  for (const {name, navigator, state, asked} of cases) {
    test(name, async () => {
      assert.equal(await withNavigator(navigator, permissionState), state);
      if (asked) assert.deepEqual(navigator.asked, asked);
    });
  }
});
