// Page request to signature over HTTPS, the PIN already given: SignHash requests on one
// keep-alive connection, as a page's fetch sends them, then Authenticate requests with the
// token's login key (the login already held); prints the median and the 99th percentile in
// milliseconds, and Authenticate's against SignHash's. node e2e.mjs ROOT_CERTIFICATE REQUESTS
import fs from 'node:fs';
import https from 'node:https';

const [rootFile, count = '300'] = process.argv.slice(2);
const agent = new https.Agent({keepAlive: true, maxSockets: 1, ca: fs.readFileSync(rootFile)});
const origin = 'https://bench.example';

function post(request) {
  const body = 'Parameter=' + encodeURIComponent(Buffer.from(JSON.stringify(request)).toString('base64'));
  return new Promise((resolve, reject) => {
    const sent = https.request('https://127.0.0.1:56722/', {
      method: 'POST', agent,
      headers: {'Content-Type': 'application/x-www-form-urlencoded', Origin: origin,
                'Content-Length': Buffer.byteLength(body)},
    }, (reply) => {
      let text = '';
      reply.setEncoding('utf8');
      reply.on('data', (chunk) => { text += chunk; });
      reply.on('end', () => {
        const answer = {};
        for (const [key, value] of Object.entries(JSON.parse(text)))
          answer[key] = Buffer.from(value, 'base64').toString('utf8');
        resolve(answer);
      });
    });
    sent.on('error', reject);
    sent.end(body);
  });
}

const opened = await post({SessionId: '', FunctionName: 'Echo', LibDir: 'QuillarSign',
                           ComName: 'QuillarSign', minServerVersion: '1.0.0.0'});
const session = opened.SessionID;
const listed = JSON.parse((await post({SessionId: session, FunctionName: 'GetCertificates'})).result);
const hash = Buffer.alloc(32, 0x42).toString('base64');
// A site's nonce as a page gets it: 32 random bytes in Base64, 44 characters.
const challenge = Buffer.alloc(32, 0x17).toString('base64');

// Median and 99th percentile in ms of `count` requests, after a first one that gives the PIN.
async function measure(request, valid) {
  const first = await post(request);
  if (!valid(first.result)) throw new Error(`${request.FunctionName} failed: ${first.result}`);
  const times = [];
  for (let i = 0; i < Number(count); ++i) {
    const start = process.hrtime.bigint();
    const answer = await post(request);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (!valid(answer.result)) throw new Error(`${request.FunctionName} failed: ${answer.result}`);
  }
  times.sort((a, b) => a - b);
  const at = (share) => times[Math.min(times.length - 1, Math.floor(share * times.length))];
  return {median: at(0.5), p99: at(0.99)};
}

const signature = (result) => typeof result === 'string' && result.length >= 40;
const loginToken = (result) => {
  try {
    return JSON.parse(result).format === 'web-eid:1.0';
  } catch {
    return false;
  }
};
const shown = ({median, p99}) => `median ${median.toFixed(2)} ms, p99 ${p99.toFixed(2)} ms`;
for (const keyType of ['EC', 'RSA']) {
  const certificateFor = (purpose) => listed.find((entry) =>
    entry.keyType === keyType && entry.purpose.includes(purpose) &&
    !entry.subject.includes('Each Use') && (keyType === 'RSA' || entry.curve === 'P-256'));
  const signer = certificateFor('signing');
  const signed = await measure({SessionId: session, FunctionName: 'SignHash',
                                CertificateId: signer.id, Hash: hash, Hash_QuillarHide: 'true'},
                               signature);
  console.log(`SignHash over HTTPS (${keyType}, ${count} requests, PIN given): ${shown(signed)}`);
  // The login key on the same token: the token's login is already held.
  const login = certificateFor('authentication');
  if (!login) continue;
  const authenticated = await measure({SessionId: session, FunctionName: 'Authenticate',
                                       CertificateId: login.id, Challenge: challenge,
                                       Challenge_QuillarHide: 'true'}, loginToken);
  console.log(`Authenticate over HTTPS (${keyType}, ${count} requests, login held): ` +
              `${shown(authenticated)}; against SignHash: median ` +
              `${(authenticated.median / signed.median).toFixed(2)}x, p99 ` +
              `${(authenticated.p99 / signed.p99).toFixed(2)}x`);
}
agent.destroy();
