// The demo page: every button is one call of the client library, and every request and answer
// is listed below the buttons (values of keys that look secret are masked, as the service's own
// log masks them).
import {connect, permissionState, QuillarError} from "../index.js";

const component = {libDir: "QuillarDemo", comName: "QuillarDemo", minServerVersion: "1.0.0.0"};
const channel = "demo-channel";

let service = null;
let session = null;

const field = (name) => document.querySelector(`[data-field="${name}"]`);
const show = (name, text) => { field(name).textContent = text; };

const secretKey = /pin|password|passwd|pw|pass|otp|token|secret|privatekey|challenge|nonce/i;
// Long values (a certificate list, a signature) are cut to keep the list readable.
function masked(values) {
  const shown = {};
  for (const [key, value] of Object.entries(values ?? {})) {
    const text = typeof value === "string" ? value : JSON.stringify(value);
    shown[key] = secretKey.test(key) ? `*** (${text.length} characters)`
               : text.length > 240 ? `${text.slice(0, 240)}… (${text.length} characters)`
               : value;
  }
  return JSON.stringify(shown);
}

// What the service's codes mean for the person in front of the page, and what to do about them;
// the code's name stays in the text for whoever reads it out to a helpdesk.
const codeWords = {
  61301: "this page was not allowed to use your certificates (the question was answered Deny " +
    "or closed); press the button again and choose Allow once or Allow always",
  61303: "the PIN dialog was cancelled, or nobody answered it within 60 seconds; nothing was " +
    "signed",
  61313: "no PIN or consent dialog could be shown on this desktop. Install a graphical " +
    "pinentry such as pinentry-gtk2 or pinentry-gnome3 (sudo apt install pinentry-gtk2), or " +
    "start the service with QUILLAR_PINENTRY naming one, then try again",
  61317: "that certificate is for logging in only and signs nothing else; choose a certificate " +
    "for signing",
  61318: "that certificate is not for logging in; use one whose purpose lists authentication",
  61319: "this page may not log in from where it was loaded: logins need an https page (or " +
    "http on localhost, 127.0.0.1 or [::1])",
  61320: "the site's login challenge must be 44 to 128 characters long",
};

// An error as the page shows it: its name, its code and, for the codes above, what it means.
function described(error) {
  if (!(error instanceof QuillarError) || !error.code) return `${error.name}: ${error.message}`;
  const words = codeWords[error.code];
  return words ? `${error.name} (${error.code}) ${error.codeName}: ${words}`
               : `${error.name} (${error.code}): ${error.message}`;
}

function record(kind, text) {
  const item = document.createElement("li");
  item.className = kind;
  item.textContent = text;
  document.getElementById("exchanges").append(item);
}

// Runs one step: shows the request, the answer or the error, and keeps the buttons from being
// pressed twice while it runs.
async function step(title, request, action) {
  record("request", `→ ${title} ${masked(request)}`);
  const buttons = document.querySelectorAll("button");
  buttons.forEach((button) => { button.disabled = true; });
  show("status", `${title}…`);
  try {
    const answer = await action();
    record("answer", `← ${masked(answer)}`);
    show("status", `${title}: done`);
    return answer;
  } catch (error) {
    record("failure", `← ${described(error)}`);
    show("error", described(error));
    show("status", "failed");
    throw error;
  } finally {
    buttons.forEach((button) => { button.disabled = false; });
    refreshPermission();
  }
}

async function refreshPermission() {
  show("permission", await permissionState());
}

async function connectStep() {
  if (service) return service;
  let found = null;
  await step("connect", {timeout: 5000}, async () => {
    found = await connect({timeout: 5000});
    return {origin: found.origin};
  });
  service = found;
  show("address", service.origin);
  return service;
}

async function openStep() {
  await connectStep();
  if (session) return session;
  let opened = null;
  await step("openSession", component, async () => {
    opened = await service.openSession(component);
    return {sessionId: opened.id, serverVersion: service.version};
  });
  session = opened;
  show("session", session.id);
  show("version", service.version ?? "-");
  return session;
}

async function echoStep() {
  await openStep();
  const request = {Data: document.getElementById("echo-text").value};
  const answer = await step("call DemoEcho", request, () => session.call("DemoEcho", request));
  show("echo", answer.result);
}

async function valueStep() {
  await openStep();
  const value = document.getElementById("value-text").value;
  const options = {domains: [location.hostname, "a.example"], timeoutMinutes: 0};
  await step("setValue", {channel, value, ...options}, async () => {
    await session.setValue(channel, value, options);
    return {};
  });
  const text = await step("getValue", {channel}, async () => ({result: await session.getValue(channel)}));
  show("value", text.result);
}

async function closeStep() {
  if (!session) return;
  await step("close", {sessionId: session.id}, async () => {
    await session.close();
    return {};
  });
  session = null;
  show("session", "closed");
}

// Signing: a session of its own on the signing adapter. Listing asks the user to approve this
// page; the first signature asks for the token's PIN (both in the desktop's own dialogs).
const signingComponent = {libDir: "QuillarSign", comName: "QuillarSign",
                          minServerVersion: "1.0.0.0"};
let signing = null;
let certificates = [];

async function signingSession() {
  await connectStep();
  if (!signing) {
    await step("openSession", signingComponent, async () => {
      signing = await service.openSession(signingComponent);
      return {sessionId: signing.id};
    });
  }
  return signing;
}

// The certificates of the user's tokens; with none, the page waits until a card comes (or goes,
// or a minute passes) and lists again. Closing the page ends the wait in the service too.
async function certificatesStep(shownIn) {
  await signingSession();
  for (;;) {
    const list = await step("getCertificates", {}, async () =>
      ({certificates: await signing.getCertificates()}));
    if (list.certificates.length > 0) return list.certificates;
    show(shownIn, "Insert your card");
    const wait = {timeout: 60};
    await step("waitForTokenChange", wait, async () =>
      ({result: await signing.waitForTokenChange(wait)}));
  }
}

async function listStep() {
  certificates = await certificatesStep("certificates");
  const select = document.getElementById("certificates");
  select.replaceChildren(...certificates.map((certificate) => {
    const option = document.createElement("option");
    option.value = certificate.id;
    option.textContent = `${certificate.subject} (${certificate.token}, ${certificate.keyType})`;
    return option;
  }));
  // Signing starts with the first certificate for signing (a login certificate refuses it).
  const signer = certificates.find((certificate) => certificate.purpose?.includes("signing"));
  if (signer) select.value = signer.id;
  show("certificates", `${certificates.length} found`);
}

const toBase64 = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes)));

async function signStep() {
  if (!signing || certificates.length === 0) await listStep();
  const id = document.getElementById("certificates").value || certificates[0]?.id;
  if (!id) throw new Error("no certificate to sign with");
  const text = new TextEncoder().encode(document.getElementById("sign-text").value);
  const hash = toBase64(await crypto.subtle.digest("SHA-256", text));
  // The client marks the hash so that the service's log leaves it out.
  const request = {certificateId: id, hash, hashAlgorithm: "SHA-256"};
  const answer = await step("signHash", request, async () =>
    ({result: await signing.signHash(request)}));
  show("signer", certificates.find((certificate) => certificate.id === id)?.subject ?? id);
  show("signed-hash", hash);
  show("signature", answer.result);
}

async function runSigning() {
  show("error", "-");
  await listStep();
  await signStep();
  show("status", "done");
}

// Logging in: the page asks its own server for a nonce, the user's authentication certificate
// signs it together with this page's origin, and the server checks the token. Where the page's
// server has no login (a plain static server), the token is made all the same with a nonce of
// the page's own and shown unchecked.
class LoginRefusedError extends Error {
  constructor(message) {
    super(message);
    this.name = "LoginRefusedError";
  }
}

const noLoginServer = "no login server here: the token was made but nobody checked it";

// The server's answer as JSON, or its words of refusal as a LoginRefusedError.
async function jsonAnswer(response, what) {
  let answer = null;
  try {
    answer = await response.json();
  } catch {
    // Not JSON: the status says what happened.
  }
  if (response.ok && answer) return answer;
  throw new LoginRefusedError(answer?.error ?? `${what} answered HTTP status ${response.status}`);
}

// A nonce from the page's server: {nonce, server: true}; {nonce, server: false} with one made
// here (32 random bytes, 44 characters of Base64) where the server has no login.
async function challengeStep() {
  return step("GET login/challenge", {}, async () => {
    const response = await fetch("login/challenge", {cache: "no-store"});
    if (response.status === 404)
      return {nonce: toBase64(crypto.getRandomValues(new Uint8Array(32))), server: false};
    const {nonce} = await jsonAnswer(response, "the login challenge");
    if (typeof nonce !== "string") throw new LoginRefusedError("the server sent no nonce");
    return {nonce, server: true};
  });
}

async function runLogin() {
  for (const name of ["error", "login-certificate", "login-algorithm", "login-result"])
    show(name, "-");
  show("login-token", "-");
  const list = await certificatesStep("login-certificate");
  const login = list.find((certificate) => certificate.purpose?.includes("authentication"));
  if (!login) {
    show("error", "none of the certificates on your tokens is for logging in");
    show("status", "failed");
    return;
  }
  show("login-certificate", login.subject);
  const {nonce, server} = await challengeStep();
  // The client marks the challenge so that the service's log leaves it out.
  const token = await step("authenticate", {certificateId: login.id, challenge: nonce},
                           () => signing.authenticate(login.id, nonce));
  show("login-algorithm", token.algorithm);
  show("login-token", JSON.stringify(token));
  if (!server) {
    show("login-result", noLoginServer);
    show("status", "done");
    return;
  }
  // The server's words, a login or a refusal, show in the panel; a refusal also fails the step.
  const answer = await step("POST login/verify", {token: JSON.stringify(token)}, async () => {
    const response = await fetch("login/verify", {method: "POST", cache: "no-store",
      headers: {"Content-Type": "application/json"}, body: JSON.stringify(token)});
    try {
      return await jsonAnswer(response, "the login check");
    } catch (error) {
      show("login-result", `refused: ${error.message}`);
      throw error;
    }
  });
  show("login-result", answer.result ?? "-");
  show("status", "done");
}

async function runAll() {
  show("error", "-");
  await echoStep();
  await valueStep();
  await closeStep();
  show("status", "done");
}

// A failed step has shown its error already; the buttons only start steps.
const button = (id, action) =>
  document.getElementById(id).addEventListener("click", () => action().catch(() => {}));

button("connect", connectStep);
button("open", openStep);
button("echo", echoStep);
button("store", valueStep);
button("close", closeStep);
button("run-all", runAll);
button("list-certificates", listStep);
button("sign", signStep);
button("run-signing", runSigning);
button("run-login", runLogin);
// Asking happens on a click: browsers show their local-network question for a user's gesture.
button("ask", async () => {
  service = null;
  await connectStep();
});

refreshPermission();
