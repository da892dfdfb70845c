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
//   tabs         more pages, each loaded in a tab of its own beside the first while the earlier
//                ones still run: [{url, click, after}], where "after" is a file the tab waits
//                for (e.g. the transcript a dialog of an earlier tab's page starts), and opens
//                anyway once every earlier tab has ended
// Also printed: "elapsedMs: <n>", from the click (or the load) to the end. With tabs, every line
// of tab <n> (the first is 1) starts with "tab <n> ", and "ended: <n>" lines follow in the order
// the tabs' pages ended.
import {existsSync} from 'node:fs';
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

// Waits for the page to end as `until` says; what it shows.
async function shownAtEnd(page, until, timeout) {
  if (until === 'answers') {
    await page.waitForFunction(() => document.getElementById('state')?.textContent === 'done',
                               {timeout, polling: 50});
    return page.$eval('#answers', (element) => element.textContent);
  }
  await page.waitForFunction(() => {
    const status = document.querySelector('[data-field="status"]')?.textContent;
    return status === 'done' || status === 'failed';
  }, {timeout, polling: 50});
  return page.evaluate(() => [
    ...[...document.querySelectorAll('[data-field]')]
        .map((element) => `${element.dataset.field}: ${element.textContent}`),
    ...[...document.querySelectorAll('#exchanges li')]
        .map((element) => `exchange: ${element.textContent}`),
  ].join('\n'));
}

// Resolves once the file exists or `ended` resolves, whichever comes first.
async function fileOrEnd(path, ended) {
  let over = false;
  ended.then(() => { over = true; }, () => { over = true; });
  while (!over && !existsSync(path)) await new Promise((resolve) => setTimeout(resolve, 50));
}

async function main(options) {
  const timeout = options.timeoutMs ?? 60000;
  const tabs = [{url: options.url, click: options.click}, ...(options.tabs ?? [])];
  const browser = await launch(options);
  try {
    const order = [];
    const pages = [];
    const runs = [];
    for (const [index, tab] of tabs.entries()) {
      if (tab.after) await fileOrEnd(tab.after, Promise.all(runs));
      const url = new URL(tab.url);
      if (options.permission)
        await setLoopbackPermission(browser, url.origin, options.permission);
      const page = index === 0 ? (await browser.pages())[0] ?? await browser.newPage()
                               : await browser.newPage();
      pages.push(page);
      await page.goto(url.href, {waitUntil: 'load', timeout});
      const started = Date.now();
      if (tab.click) await page.click(tab.click);
      const run = shownAtEnd(page, options.until, timeout).then((shown) => {
        order.push(index + 1);
        return `${shown}\nelapsedMs: ${Date.now() - started}`;
      });
      run.catch(() => {}); // reported by Promise.all below, once the later tabs are open
      runs.push(run);
    }
    const shown = await Promise.all(runs);
    // A tab in the background draws nothing (Chromium): each comes to the front for its picture,
    // tab <n>'s in the screenshot's file with "-tab<n>" added to its name.
    if (options.screenshot) {
      for (const [index, page] of pages.entries()) {
        if (pages.length > 1) await page.bringToFront();
        const path = index === 0 ? options.screenshot
                                 : options.screenshot.replace(/(\.png)?$/, `-tab${index + 1}$1`);
        await page.screenshot({path, fullPage: true});
      }
    }
    if (tabs.length === 1) {
      process.stdout.write(`${shown[0]}\n`);
    } else {
      const lines = shown.flatMap((text, index) =>
        text.split('\n').map((line) => `tab ${index + 1} ${line}`));
      process.stdout.write(`${[...lines, ...order.map((tab) => `ended: ${tab}`)].join('\n')}\n`);
    }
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
