// Loads one page in headless Chromium through the DevTools protocol on a pipe, optionally after
// granting every permission the page needs, and prints the page's answers; saves a screenshot.
//
// node drive_chromium.js CHROMIUM PROFILE URL SCREENSHOT GRANT [chromium flags...]
'use strict';
const {spawn} = require('child_process');
const fs = require('fs');

const [chromium, profile, url, screenshot, grant, ...flags] = process.argv.slice(2);
const browser = spawn(chromium, [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  `--user-data-dir=${profile}`, '--remote-debugging-pipe', ...flags, 'about:blank',
], {stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe']});

let nextId = 1;
const pending = new Map();
let buffer = Buffer.alloc(0);
browser.stdio[4].on('data', (chunk) => {
  buffer = Buffer.concat([buffer, chunk]);
  for (let end; (end = buffer.indexOf(0)) >= 0;) {
    const message = JSON.parse(buffer.subarray(0, end).toString());
    buffer = buffer.subarray(end + 1);
    const waiter = pending.get(message.id);
    if (waiter) {
      pending.delete(message.id);
      message.error ? waiter.reject(new Error(JSON.stringify(message.error))) : waiter.resolve(message.result);
    }
  }
});

function send(method, params = {}, sessionId) {
  const id = nextId++;
  browser.stdio[3].write(JSON.stringify({id, method, params, sessionId}) + '\0');
  return new Promise((resolve, reject) => pending.set(id, {resolve, reject}));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  if (grant === '1') {
    // Every permission in one call: a later call replaces the earlier grant.
    await send('Browser.grantPermissions', {permissions: ['loopbackNetwork']});
  }
  const {targetId} = await send('Target.createTarget', {url});
  const {sessionId} = await send('Target.attachToTarget', {targetId, flatten: true});
  const read = async (expression) =>
    (await send('Runtime.evaluate', {expression, returnByValue: true}, sessionId)).result.value;
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    if (await read("document.getElementById('state')?.textContent") === 'done') break;
    await sleep(100);
  }
  const answers = await read("document.getElementById('answers')?.textContent");
  const shot = await send('Page.captureScreenshot', {format: 'png'}, sessionId);
  fs.writeFileSync(screenshot, Buffer.from(shot.data, 'base64'));
  process.stdout.write(`${answers}\n`);
  await send('Browser.close').catch(() => {});
}

main().catch((error) => {
  process.stdout.write(`driver error: ${error.message}\n`);
  process.exitCode = 1;
}).finally(() => {
  setTimeout(() => browser.kill('SIGKILL'), 2000).unref();
});
