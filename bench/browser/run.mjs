// Reads the client library's figures from bench.html in Chromium: 1,000 session.call round trips
// against 1,000 bare fetch posts of the same form (ratio, in alternating rounds), and connect()
// in a fresh browser profile (a new TLS connection) beside one bare fetch in another.
// node run.mjs <page origin> <work folder>
import fs from 'node:fs';
import path from 'node:path';
import {launch} from '../../tests/browser/drive.mjs';

const [origin, work] = process.argv.slice(2);
const url = `${origin}/bench/browser/bench.html`;
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

async function inFreshBrowser(name, action) {
  const profile = path.join(work, `profile-${name}`);
  fs.rmSync(profile, {recursive: true, force: true});
  const browser = await launch({browser: 'chromium', profile});
  try {
    const page = await browser.newPage();
    await page.goto(url);
    await page.waitForFunction(() => document.getElementById('state').textContent === 'ready');
    return await action(page);
  } finally {
    await browser.close();
  }
}

const rounds = 10, perRound = 100;
const {client, reference} = await inFreshBrowser('round-trips',
    (page) => page.evaluate((count, times) => window.roundTrips(count, times), perRound, rounds));
const ratios = client.map((ms, i) => ms / reference[i]);
const total = (values) => values.reduce((sum, value) => sum + value, 0);
console.log(`client round trips: ${rounds * perRound} session.call in ${total(client).toFixed(0)} ms ` +
            `(${(total(client) / (rounds * perRound)).toFixed(3)} ms each)`);
console.log(`bare round trips:   ${rounds * perRound} fetch posts in ${total(reference).toFixed(0)} ms ` +
            `(${(total(reference) / (rounds * perRound)).toFixed(3)} ms each)`);
console.log(`client / bare: ${median(ratios).toFixed(3)} (median of ${rounds} alternating rounds; ` +
            `whole run ${(total(client) / total(reference)).toFixed(3)})`);

const connects = [], bares = [];
for (let i = 0; i < 5; ++i) {
  connects.push(await inFreshBrowser('connect', (page) => page.evaluate(() => window.firstConnect())));
  bares.push(await inFreshBrowser('bare', (page) => page.evaluate(() => window.firstBarePost())));
}
console.log(`connect() in a fresh profile: median ${median(connects).toFixed(1)} ms; ` +
            `one bare fetch in a fresh profile: median ${median(bares).toFixed(1)} ms ` +
            `(ratio ${(median(connects) / median(bares)).toFixed(2)}, 5 launches each)`);
