// Page request to signature over HTTPS, the PIN already given: SignHash requests on one
// keep-alive connection, as a page's fetch sends them; prints the median and the 99th
// percentile in milliseconds. node e2e.mjs ROOT_CERTIFICATE REQUESTS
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
for (const keyType of ['EC', 'RSA']) {
  const certificate = listed.find((entry) => entry.keyType === keyType &&
                                             entry.purpose.includes('signing') &&
                                             !entry.subject.includes('Each Use'));
  const request = {SessionId: session, FunctionName: 'SignHash', CertificateId: certificate.id,
                   Hash: hash, Hash_QuillarHide: 'true'};
  const first = await post(request); // the PIN, once
  if (!first.result || first.result.length < 40) throw new Error(`no signature: ${first.result}`);
  const times = [];
  for (let i = 0; i < Number(count); ++i) {
    const start = process.hrtime.bigint();
    const answer = await post(request);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (answer.result.length < 40) throw new Error(`no signature: ${answer.result}`);
  }
  times.sort((a, b) => a - b);
  const at = (share) => times[Math.min(times.length - 1, Math.floor(share * times.length))];
  console.log(`SignHash over HTTPS (${keyType}, ${count} requests, PIN given): median ` +
              `${at(0.5).toFixed(2)} ms, p99 ${at(0.99).toFixed(2)} ms`);
}
agent.destroy();
