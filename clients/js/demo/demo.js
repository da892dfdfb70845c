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

const secretKey = /pin|password|passwd|pw|pass|otp|token|secret|privatekey/i;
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
    const code = error instanceof QuillarError && error.code ? ` (${error.code})` : "";
    record("failure", `← ${error.name}${code}: ${error.message}`);
    show("error", `${error.name}${code}: ${error.message}`);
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

async function listStep() {
  await connectStep();
  if (!signing) {
    await step("openSession", signingComponent, async () => {
      signing = await service.openSession(signingComponent);
      return {sessionId: signing.id};
    });
  }
  for (;;) {
    const answer = await step("call GetCertificates", {}, () => signing.call("GetCertificates"));
    certificates = JSON.parse(answer.result);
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
    if (certificates.length > 0) break;
    // None yet: the page waits until a card comes (or goes, or a minute passes), then lists
    // again. Closing the page ends the wait in the service too.
    show("certificates", "Insert your card");
    const wait = {timeout: 60};
    await step("waitForTokenChange", wait, async () =>
      ({result: await signing.waitForTokenChange(wait)}));
  }
  show("certificates", `${certificates.length} found`);
}

const toBase64 = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes)));

async function signStep() {
  if (!signing || certificates.length === 0) await listStep();
  const id = document.getElementById("certificates").value || certificates[0]?.id;
  if (!id) throw new Error("no certificate to sign with");
  const text = new TextEncoder().encode(document.getElementById("sign-text").value);
  const hash = toBase64(await crypto.subtle.digest("SHA-256", text));
  // The hash is marked so that the service's log leaves it out.
  const request = {CertificateId: id, Hash: hash, HashAlgorithm: "SHA-256",
                   Hash_QuillarHide: "true"};
  const answer = await step("call SignHash", request, () => signing.call("SignHash", request));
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
// Asking happens on a click: browsers show their local-network question for a user's gesture.
button("ask", async () => {
  service = null;
  await connectStep();
});

refreshPermission();
