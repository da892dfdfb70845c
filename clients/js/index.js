// korventaquillar-client: a web page's way to the KORVENTAQuillar service on the user's own
// machine. The wire format is the one docs/protocol.md of the service describes: a form with one
// field "Parameter" (Base64 of a flat JSON object of strings), answered by a JSON object whose
// values are Base64. Nothing here runs at import, and nothing is ever logged.

const MiB = 1024 * 1024;
const PORTS = [56722, 56822, 56922];

/** Where connect() looks, in this order: each port on 127.0.0.1, then on localhost. */
export const defaultAddresses = Object.freeze(
  PORTS.flatMap((port) => [`https://127.0.0.1:${port}`, `https://localhost:${port}`]));

/** The service's result codes (common/base/result_code.h), number → codeName. */
export const resultCodes = Object.freeze({
  61001: "unreadable",
  61002: "mapFull",
  61003: "notANumber",
  61004: "missingNumber",
  61005: "badParameter",
  61009: "outOfPathTable",
  61012: "noOrigin",
  61019: "valueStoreFull",
  61020: "channelRefused",
  61021: "noSessionId",
  61022: "sessionBusy",
  61023: "serviceBusy",
  61024: "serviceStopping",
  61025: "closedWhileWaiting",
  61203: "serviceTooOld",
  61204: "adapterTooOld",
  61902: "adapterNotLoaded",
  61904: "notLocalHost",
  61906: "noEntryPoint",
  61301: "originNotApproved",
  61302: "noSuchCertificate",
  61303: "pinCancelled",
  61304: "wrongPin",
  61305: "wrongPinFewTriesLeft",
  61306: "wrongPinFinalTry",
  61307: "pinLocked",
  61308: "tokenRemoved",
  61309: "algorithmNotSupported",
  61310: "malformedInput",
  61311: "requestTooLarge",
  61312: "consentListUnusable",
  61313: "dialogFailed",
  61314: "tokenError",
  61315: "unknownFunction",
  61316: "waitCancelled",
  61317: "keyForAuthenticationOnly",
  61318: "keyNotForAuthentication",
  61319: "originNotSecure",
  61320: "challengeOutOfBounds",
});

const UNREACHABLE_CAUSES = Object.freeze([
  "the KORVENTAQuillar service is not running (the tray monitor starts it; or run " +
    "`KORVENTAQuillarWorker -restart`)",
  "its root certificate is not trusted by this browser (run " +
    "`KORVENTAQuillarWorker -importRootCACert`)",
  "the browser refused this page local network access (see the site's permissions)",
]);

export class QuillarError extends Error {
  /**
   * @param {string} message
   * @param {{code?: number|null, codeName?: string, cause?: unknown}} [options]
   */
  constructor(message, {code = null, codeName = "error", cause} = {}) {
    super(message, cause === undefined ? undefined : {cause});
    this.name = "QuillarError";
    this.code = code;
    this.codeName = codeName;
  }
}

export class ServiceUnreachableError extends QuillarError {
  constructor(message, {tried = [], causes = UNREACHABLE_CAUSES, cause} = {}) {
    super(message, {codeName: "serviceUnreachable", cause});
    this.name = "ServiceUnreachableError";
    this.tried = [...tried];
    this.causes = [...causes];
  }
}

export class PermissionDeniedError extends QuillarError {
  constructor(message, {tried = [], cause} = {}) {
    super(message, {codeName: "permissionDenied", cause});
    this.name = "PermissionDeniedError";
    this.tried = [...tried];
  }
}

const failure = (codeName, message, cause) => new QuillarError(message, {codeName, cause});
const noop = () => {};

/**
 * The browser's local-network permission for this page: "granted", "denied", "prompt", or
 * "unknown" where the browser (or Node) cannot tell.
 */
export async function permissionState() {
  const permissions = globalThis.navigator?.permissions;
  if (typeof permissions?.query !== "function") return "unknown";
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      const {state} = await permissions.query({name});
      return state === "granted" || state === "denied" || state === "prompt" ? state : "unknown";
    } catch {
      // This browser does not know the name: try the next one.
    }
  }
  return "unknown";
}

// ---- Encoding ---------------------------------------------------------------------------------

const encoder = new TextEncoder();
const decoder = new TextDecoder();
const ASCII_ONLY = /^[\x00-\x7f]*$/;
const HAS_HIGH_BYTE = /[\x80-\xff]/;
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;
const FORM_HEADERS = Object.freeze({"Content-Type": "application/x-www-form-urlencoded"});

function utf8Base64(text) {
  if (ASCII_ONLY.test(text)) return btoa(text);
  const bytes = encoder.encode(text);
  const pieces = [];
  for (let i = 0; i < bytes.length; i += 0x8000)
    pieces.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
  return btoa(pieces.join(""));
}

// encodeURIComponent writes "+" "/" "=" as %2B %2F %3D, as the service needs.
const formBody = (request) => "Parameter=" + encodeURIComponent(utf8Base64(JSON.stringify(request)));

// The text of one Base64 value, or null when it is no standard Base64.
function base64Text(value) {
  if (value.length % 4 !== 0 || !BASE64.test(value)) return null;
  const binary = atob(value);
  if (!HAS_HIGH_BYTE.test(binary)) return binary;
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return decoder.decode(bytes);
}

const keyName = (key) => JSON.stringify(key.length > 40 ? key.slice(0, 40) + "…" : key);

function decodeAnswer(bytes) {
  let json;
  try {
    json = JSON.parse(decoder.decode(bytes));
  } catch {
    throw failure("badAnswer", "The service's answer is not JSON");
  }
  if (json === null || typeof json !== "object" || Array.isArray(json))
    throw failure("badAnswer", "The service's answer is not a JSON object");
  const entries = [];
  for (const key of Object.keys(json)) {
    const value = json[key];
    const text = typeof value === "string" ? base64Text(value) : null;
    if (text === null) {
      const what = typeof value === "string" ? "not valid Base64" : "not a string";
      throw failure("badAnswer", `The value of ${keyName(key)} in the service's answer is ${what}`);
    }
    entries.push([key, text]);
  }
  return Object.fromEntries(entries); // "__proto__" stays a plain key
}

// ---- One request ------------------------------------------------------------------------------

// A guard ends one request on the page's AbortSignal or after `timeout` ms. Its `error` says
// which; `fail` is called with it (to reject a promise still waiting in a session's queue).
function guard({signal, timeout} = {}) {
  if (!signal && timeout == null) return null;
  const controller = new AbortController();
  const g = {signal: controller.signal, error: null, fail: noop, stop: null};
  const end = (error) => {
    if (g.error) return;
    g.error = error;
    controller.abort(error);
    g.fail(error);
  };
  const onAbort = () => end(failure("aborted", "The request was aborted", signal.reason));
  const timer = timeout == null ? undefined :
    setTimeout(() => end(failure("timeout", `No answer within ${timeout} ms`)), timeout);
  if (signal?.aborted) onAbort();
  else signal?.addEventListener("abort", onAbort);
  g.stop = () => {
    clearTimeout(timer);
    signal?.removeEventListener("abort", onAbort);
  };
  return g;
}

// `promise`, or the guard's error as soon as it fires.
function guarded(g, promise) {
  if (!g) return promise;
  return new Promise((resolve, reject) => {
    g.fail = reject;
    if (g.error) reject(g.error);
    promise.then(resolve, reject);
  }).finally(g.stop);
}

async function readCapped(response, limit) {
  if (Number(response.headers.get("Content-Length")) > limit) {
    response.body?.cancel().catch(noop);
    throw failure("answerTooLarge", `The service's answer is larger than ${limit} bytes`);
  }
  if (!response.body) return new Uint8Array(0);
  const reader = response.body.getReader();
  const chunks = [];
  let total = 0;
  for (;;) {
    const {done, value} = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > limit) {
      reader.cancel().catch(noop);
      throw failure("answerTooLarge", `The service's answer is larger than ${limit} bytes`);
    }
    chunks.push(value);
  }
  if (chunks.length === 1) return chunks[0];
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, at);
    at += chunk.byteLength;
  }
  return bytes;
}

// POSTs one request to `origin` and returns the decoded answer.
async function exchange(origin, request, limit, g) {
  let response;
  try {
    response = await fetch(origin + "/", {method: "POST", headers: FORM_HEADERS,
      body: formBody(request), signal: g?.signal, targetAddressSpace: "loopback"});
  } catch (error) {
    throw g?.error ?? failure("connectionLost", "The request reached no service (no answer)", error);
  }
  if (response.status !== 200) {
    response.body?.cancel().catch(noop);
    throw failure("badAnswer", `The service answered with HTTP status ${response.status}`);
  }
  let bytes;
  try {
    bytes = await readCapped(response, limit);
  } catch (error) {
    if (error instanceof QuillarError) throw error;
    throw g?.error ?? failure("connectionLost",
      "The connection closed before the whole answer arrived", error);
  }
  return decodeAnswer(bytes);
}

// The error for a "result" that is a result code (61000–61999), or null.
function resultError(answer) {
  const result = answer.result;
  if (typeof result !== "string" || !/^61\d{3}$/.test(result)) return null;
  const code = Number(result);
  const codeName = resultCodes[code] ?? "adapterError";
  return new QuillarError(`The service answered result code ${code} (${codeName})`,
    {code, codeName});
}

function checked(answer) {
  const error = resultError(answer);
  if (error) throw error;
  return answer;
}

// ---- connect ----------------------------------------------------------------------------------

const PROBE = Object.freeze({SessionId: "", FunctionName: "Echo"});

/**
 * Finds the user's service: tries each address in turn (see defaultAddresses) and returns the
 * first that answers as the service does.
 */
export async function connect(options = {}) {
  const {timeout = 5000, attemptTimeout = 1500, promptTimeout = 60000,
    maxAnswerBytes = 32 * MiB, addresses = defaultAddresses, signal} = options;
  const list = Array.from(addresses, (address) => String(address).replace(/\/+$/, ""));
  const state = await permissionState();
  let deadline = Date.now() + timeout;
  const tried = [];
  for (let i = 0; i < list.length; i++) {
    // While the browser asks the user, it holds this first fetch: give the question its time.
    const asking = i === 0 && state === "prompt";
    const started = Date.now();
    const limit = asking ? promptTimeout : Math.min(attemptTimeout, deadline - started);
    if (limit <= 0) break;
    tried.push(list[i]);
    const g = guard({signal, timeout: limit});
    try {
      const answer = await guarded(g, exchange(list[i], PROBE, maxAnswerBytes, g));
      if (typeof answer.result === "string") return new Service(list[i], maxAnswerBytes);
    } catch (error) {
      if (error?.codeName === "aborted") throw error;
    }
    if (asking) {
      deadline += Date.now() - started;
      if (await permissionState() === "denied") break;
    }
  }
  if (await permissionState() === "denied")
    throw new PermissionDeniedError("The browser refused this page access to the local " +
      "network, so it cannot reach the KORVENTAQuillar service; allow it in the site's " +
      "permissions and try again", {tried});
  const cut = tried.length < list.length ? ` (the ${timeout} ms time-out ended the search)` : "";
  throw new ServiceUnreachableError("The KORVENTAQuillar service did not answer at " +
    `${tried.join(", ") || "any address"}${cut}. Likely causes: ` +
    `${UNREACHABLE_CAUSES.join("; ")}.`, {tried});
}

class Service {
  #limit;
  #version;

  constructor(origin, limit) {
    this.origin = origin;
    this.#limit = limit;
  }

  /** The "ServerVersion" the first session reported; undefined before any session. */
  get version() {
    return this.#version;
  }

  async openSession(options = {}, callOptions) {
    const {libDir, comName, pathId, minServerVersion, minLibVersion, installerName} = options;
    if (minServerVersion == null || minServerVersion === "")
      throw new TypeError("openSession needs minServerVersion");
    const request = {SessionId: "", FunctionName: "Echo"};
    if (pathId != null) {
      request.PathID = String(pathId);
    } else if (libDir != null && comName != null) {
      request.LibDir = String(libDir);
      request.ComName = String(comName);
    } else {
      throw new TypeError("openSession needs pathId, or libDir and comName");
    }
    request.minServerVersion = String(minServerVersion);
    if (minLibVersion != null) request.minLibVersion = String(minLibVersion);
    if (installerName != null) request.InstallerName = String(installerName);
    const g = guard(callOptions);
    const send = (request, g) => exchange(this.origin, request, this.#limit, g);
    const answer = await guarded(g, send(request, g));
    if (answer.result === undefined)
      throw failure("sessionNotOpened", "The session could not be set up (the adapter " +
        "reported no version)");
    checked(answer);
    if (answer.result !== "0") {
      const error = failure("originRefused", "The adapter refused this page's origin " +
        "(its answer is in the error's `result`)");
      error.result = answer.result;
      throw error;
    }
    if (!answer.SessionID) throw failure("badAnswer", "The service's answer has no SessionID");
    this.#version ??= answer.ServerVersion;
    return new Session(send, answer);
  }
}

const SERVICE_KEYS = new Set(["sessionid", "functionname"]);
const HASH_ALGORITHMS = new Set(["SHA-256", "SHA-384", "SHA-512"]);
const PADDINGS = new Set(["PKCS1", "PSS"]);
const TOKEN_MEMBERS = ["unverifiedCertificate", "algorithm", "signature", "format", "appVersion"];

// Standard Base64 of bytes (an ArrayBuffer or a view), or the text as it is when it already is
// standard Base64. `what` names the value in a TypeError.
function base64Value(value, what) {
  if (typeof value === "string") {
    if (value.length === 0 || value.length % 4 !== 0 || !BASE64.test(value))
      throw new TypeError(`${what} must be standard Base64 text or bytes`);
    return value;
  }
  let bytes;
  if (value instanceof ArrayBuffer) bytes = new Uint8Array(value);
  else if (ArrayBuffer.isView(value))
    bytes = new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  else throw new TypeError(`${what} must be standard Base64 text or bytes`);
  if (bytes.length === 0) throw new TypeError(`${what} is empty`);
  const pieces = [];
  for (let i = 0; i < bytes.length; i += 0x8000)
    pieces.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
  return btoa(pieces.join(""));
}

function requiredText(value, what) {
  if (typeof value !== "string" || value === "") throw new TypeError(`${what} must be a text`);
  return value;
}

function chosen(value, allowed, what) {
  if (value == null) return undefined;
  if (!allowed.has(value))
    throw new TypeError(`${what} must be one of ${[...allowed].map((v) => `"${v}"`).join(", ")}`);
  return value;
}

function jsonResult(answer, what) {
  try {
    return JSON.parse(answer.result ?? "");
  } catch {
    throw failure("badAnswer", `The service's answer to ${what} is not JSON`);
  }
}
const TOKEN_CHANGES = new Set(["inserted", "removed", "timeout"]);
const MAX_TOKEN_WAIT_SECONDS = 120;

// A signal that aborts when any of `signals` does.
function anySignal(signals) {
  if (typeof AbortSignal.any === "function") return AbortSignal.any(signals);
  const controller = new AbortController();
  for (const signal of signals) {
    if (signal.aborted) {
      controller.abort(signal.reason);
      break;
    }
    signal.addEventListener("abort", () => controller.abort(signal.reason), {once: true});
  }
  return controller.signal;
}

class Session {
  #send;
  #queue = Promise.resolve();
  #closed = false;
  #closing = null;
  #waits = new Set(); // the AbortControllers of the token waits in progress

  constructor(send, answer) {
    this.#send = send;
    this.id = answer.SessionID;
    this.serverVersion = answer.ServerVersion;
    this.libVersion = answer.LibVersion;
    this.installerVersion = answer.InstallerVersion;
  }

  /** True once close() was called. */
  get closed() {
    return this.#closed;
  }

  // Queues one request behind the session's earlier ones; a failed one does not stop the rest.
  #run(request, callOptions) {
    const g = guard(callOptions);
    const send = () => g?.error ? Promise.reject(g.error) : this.#send(request, g);
    const result = this.#queue.then(send);
    this.#queue = result.catch(noop);
    return guarded(g, result);
  }

  #open() {
    if (this.#closed) throw failure("sessionClosed", "The session is closed");
  }

  async call(name, params = {}, callOptions) {
    this.#open();
    const request = {SessionId: this.id, FunctionName: String(name)};
    for (const [key, value] of Object.entries(params ?? {})) {
      if (SERVICE_KEYS.has(key.toLowerCase()))
        throw new TypeError(`call parameters cannot set ${JSON.stringify(key)}`);
      if (value != null) request[key] = String(value);
    }
    return checked(await this.#run(request, callOptions));
  }

  async setValue(channel, value, {domains, timeoutMinutes = 0} = {}, callOptions) {
    this.#open();
    if (!Array.isArray(domains)) throw new TypeError("setValue needs domains, an array");
    if (!Number.isSafeInteger(timeoutMinutes) || timeoutMinutes < 0)
      throw new TypeError("setValue needs timeoutMinutes, a whole number ≥ 0");
    checked(await this.#run({SessionId: this.id, FunctionName: "setQuillarValue",
      channel: String(channel), value: String(value), domain_list: domains.join(";"),
      timeout: String(timeoutMinutes)}, callOptions));
  }

  async getValue(channel, callOptions) {
    this.#open();
    const answer = checked(await this.#run({SessionId: this.id,
      FunctionName: "getQuillarValue", channel: String(channel)}, callOptions));
    return answer.result ?? "";
  }

  async waitForTokenChange({timeout} = {}, callOptions = {}) {
    this.#open();
    if (!Number.isSafeInteger(timeout) || timeout < 1 || timeout > MAX_TOKEN_WAIT_SECONDS)
      throw new TypeError("waitForTokenChange needs timeout, a whole number of seconds from 1 " +
        `to ${MAX_TOKEN_WAIT_SECONDS}`);
    // close() ends the wait: its request is dropped, and the service, seeing its page go, ends
    // the wait on its side too.
    const ending = new AbortController();
    this.#waits.add(ending);
    const signal = callOptions?.signal ? anySignal([callOptions.signal, ending.signal])
      : ending.signal;
    try {
      const answer = checked(await this.#run({SessionId: this.id,
        FunctionName: "WaitForTokenChange", Timeout: String(timeout)}, {...callOptions, signal}));
      if (!TOKEN_CHANGES.has(answer.result))
        throw failure("badAnswer", "The service's answer to WaitForTokenChange is not " +
          '"inserted", "removed" or "timeout"');
      return answer.result;
    } catch (error) {
      if (ending.signal.aborted && error?.codeName === "aborted")
        throw failure("sessionClosed", "The session was closed while it waited for a token");
      throw error;
    } finally {
      this.#waits.delete(ending);
    }
  }

  /**
   * The certificates of the user's tokens (signing adapter), each an object as docs/signing.md
   * lists them. The first call of a session asks the user to approve the page.
   */
  async getCertificates(callOptions) {
    const list = jsonResult(await this.call("GetCertificates", {}, callOptions), "GetCertificates");
    if (!Array.isArray(list))
      throw failure("badAnswer", "The service's answer to GetCertificates is not a list");
    return list;
  }

  /**
   * Signs one hash, or a batch (an array) with one PIN question; each hash is bytes or standard
   * Base64. Resolves to the signature in Base64, or an array of them in the hashes' order.
   */
  async signHash({certificateId, hash, hashAlgorithm, padding} = {}, callOptions) {
    const batch = Array.isArray(hash);
    const hashes = (batch ? hash : [hash]).map((h, i) =>
      base64Value(h, batch ? `hash[${i}]` : "hash"));
    if (hashes.length === 0) throw new TypeError("signHash needs at least one hash");
    const answer = await this.call("SignHash", {
      CertificateId: requiredText(certificateId, "certificateId"),
      Hash: hashes.join(","), Hash_QuillarHide: "true",
      HashAlgorithm: chosen(hashAlgorithm, HASH_ALGORITHMS, "hashAlgorithm"),
      Padding: chosen(padding, PADDINGS, "padding")}, callOptions);
    const signatures = (answer.result ?? "").split(",");
    if (signatures.length !== hashes.length || signatures.some((one) => one === ""))
      throw failure("badAnswer", "The service's answer to SignHash does not hold one signature " +
        "per hash");
    return batch ? signatures : signatures[0];
  }

  /**
   * Signs data (bytes or standard Base64) into a CMS SignedData; resolves to its DER in Base64.
   * `detached` (true by default) leaves the data out of it.
   */
  async signData({certificateId, data, hashAlgorithm, detached = true} = {}, callOptions) {
    if (typeof detached !== "boolean") throw new TypeError("detached must be true or false");
    const answer = await this.call("SignData", {
      CertificateId: requiredText(certificateId, "certificateId"),
      Data: base64Value(data, "data"), Data_QuillarHide: "true",
      HashAlgorithm: chosen(hashAlgorithm, HASH_ALGORITHMS, "hashAlgorithm"),
      Detached: String(detached)}, callOptions);
    if (!answer.result) throw failure("badAnswer", "The service's answer to SignData is empty");
    return answer.result;
  }

  /**
   * Logs the user in to the page's site: the authentication certificate's key signs this page's
   * origin with the site's `challenge` (its nonce text as the page got it, 44 to 128
   * characters). Resolves to the token object for the page to send to its server.
   */
  async authenticate(certificateId, challenge, {padding} = {}, callOptions) {
    requiredText(certificateId, "certificateId");
    // Its length the adapter judges (challengeOutOfBounds), as it does for every page.
    if (typeof challenge !== "string") throw new TypeError("challenge must be a text");
    const token = jsonResult(await this.call("Authenticate", {CertificateId: certificateId,
      Challenge: challenge, Challenge_QuillarHide: "true",
      Padding: chosen(padding, PADDINGS, "padding")}, callOptions), "Authenticate");
    if (token === null || typeof token !== "object" || Array.isArray(token) ||
        TOKEN_MEMBERS.some((member) => typeof token[member] !== "string"))
      throw failure("badAnswer", "The service's answer to Authenticate is not a login token");
    return token;
  }

  close(callOptions) {
    if (this.#closing) return this.#closing.then(noop, noop);
    for (const ending of this.#waits) ending.abort();
    this.#closed = true;
    this.#closing = this.#run({SessionId: this.id, FunctionName: "QuillarClose"}, callOptions)
      .then((answer) => void checked(answer));
    return this.#closing;
  }
}
