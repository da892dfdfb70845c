// Loads one page in Debian's Chromium (DevTools protocol) or Firefox ESR (WebDriver BiDi) through
// puppeteer-core, the way a user's browser loads a page that calls the service, and prints what
// the page shows. One JSON argument:
//   browser      "chromium" | "firefox"
//   profile      the browser's profile folder (Firefox: one the worker put the root into)
//   url          the page
//   publicPage   "127.0.0.1:<port>": the browser counts the page's server as a public address
//   permission   "granted" | "denied": the page's local-network permission, set before it loads
//   click        a selector clicked once the page has loaded
//   until        "fields": wait for [data-field=status] to read "done" or "failed", then print
//                every [data-field] as "name: text" and the #exchanges list;
//                "answers": wait for #state to read "done", then print #answers
//   screenshot   a PNG file for the page as it ended
//   timeoutMs    how long the page may take (default 60000)
// Also printed: "elapsedMs: <n>", from the click (or the load) to the end.
import puppeteer from 'puppeteer-core';

const executables = {chromium: '/usr/bin/chromium', firefox: '/usr/bin/firefox-esr'};

export function launchOptions({browser, profile, publicPage}) {
  if (browser === 'firefox') {
    const prefs = {'network.lna.blocking': true};
    if (publicPage) prefs['network.lna.address_space.public.override'] = publicPage;
    return {browser: 'firefox', executablePath: executables.firefox, headless: true,
            userDataDir: profile, extraPrefsFirefox: prefs};
  }
  const args = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (publicPage) args.push(`--ip-address-space-overrides=${publicPage}=public`);
  return {browser: 'chrome', executablePath: executables.chromium, headless: true,
          userDataDir: profile, args};
}

export function launch(options) {
  return puppeteer.launch(launchOptions(options));
}

// The page's local-network permission, under the name the browsers use for loopback addresses.
export async function setLoopbackPermission(browser, origin, state) {
  await browser.defaultBrowserContext().setPermission(
      origin, {permission: {name: 'loopback-network'}, state});
}

async function main(options) {
  const timeout = options.timeoutMs ?? 60000;
  const browser = await launch(options);
  try {
    if (options.permission)
      await setLoopbackPermission(browser, new URL(options.url).origin, options.permission);
    const page = (await browser.pages())[0] ?? await browser.newPage();
    await page.goto(options.url, {waitUntil: 'load', timeout});
    const started = Date.now();
    if (options.click) await page.click(options.click);
    let shown;
    if (options.until === 'answers') {
      await page.waitForFunction(() => document.getElementById('state')?.textContent === 'done',
                                 {timeout, polling: 50});
      shown = await page.$eval('#answers', (element) => element.textContent);
    } else {
      await page.waitForFunction(() => {
        const status = document.querySelector('[data-field="status"]')?.textContent;
        return status === 'done' || status === 'failed';
      }, {timeout, polling: 50});
      shown = await page.evaluate(() => [
        ...[...document.querySelectorAll('[data-field]')]
            .map((element) => `${element.dataset.field}: ${element.textContent}`),
        ...[...document.querySelectorAll('#exchanges li')]
            .map((element) => `exchange: ${element.textContent}`),
      ].join('\n'));
    }
    const elapsed = Date.now() - started;
    if (options.screenshot) await page.screenshot({path: options.screenshot, fullPage: true});
    process.stdout.write(`${shown}\nelapsedMs: ${elapsed}\n`);
  } finally {
    await browser.close();
  }
}

if (import.meta.url === `file://${process.argv[1]}`) {
  main(JSON.parse(process.argv[2])).catch((error) => {
    process.stdout.write(`driver error: ${error.message}\n`);
    process.exitCode = 1;
  });
}
