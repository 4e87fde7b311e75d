// Drives the system's Chromium, headless, through the web console's pages for
// tests/browser_test.cpp and reports what the browser did as one JSON line on
// standard output. The test serves the pages and checks the report.
//
//   node console_check.mjs '<settings as JSON>'
//
// Settings: chromium (executable), resolverRules (Chromium's
// --host-resolver-rules), consoleUrl (the console page), foreignUrl (a page
// of another site), screenshot (PNG file to write), timeoutMs (for each of
// launch, navigation and screenshot), pageTimeoutMs (for all calls of one
// page), deadlineMs (for the whole run).
//
// Exit status: 0 with the report; 3 when Chromium cannot be started (the
// test is skipped then); 1 for any other failure; 2 when the whole run
// overran its own deadline.
import { chromium } from 'playwright-core';

const kCannotStartBrowser = 3;

const settings = JSON.parse(process.argv[2] ?? '{}');
const timeoutMs = settings.timeoutMs ?? 30000;
const pageTimeoutMs = settings.pageTimeoutMs ?? 60000;
const deadlineMs = settings.deadlineMs ?? 150000;

// The test kills this process when it overruns; this deadline comes first and
// closes the browser on the way out.
let browser;
const watchdog = setTimeout(async () => {
  console.error(`console_check: no result within ${deadlineMs} ms`);
  await browser?.close().catch(() => {});
  process.exit(2);
}, deadlineMs);

// What the page's network layer saw, for the test's failure messages: the
// status and CORS header of each answer, and why a request failed.
function recordNetwork(page, label, network) {
  page.on('response', (response) => {
    network.push({
      page: label,
      url: response.url(),
      status: response.status(),
      allowOrigin: response.headers()['access-control-allow-origin'] ?? null,
    });
  });
  page.on('requestfailed', (request) => {
    network.push({ page: label, url: request.url(), failure: request.failure()?.errorText ?? 'unknown' });
  });
  page.on('console', (message) => network.push({ page: label, console: message.text() }));
}

// The protocol that Chromium spoke for each answer ("h2", "http/1.1"), as
// its network layer reports it to the DevTools protocol.
async function recordProtocols(context, page, label, network) {
  const devtools = await context.newCDPSession(page);
  devtools.on('Network.responseReceived', (event) => {
    network.push({ page: label, url: event.response.url, protocol: event.response.protocol ?? null });
  });
  await devtools.send('Network.enable');
}

// The pages publish their results in window.pageReport when all their calls
// have settled.
async function runPage(context, label, url, network) {
  const page = await context.newPage();
  recordNetwork(page, label, network);
  await recordProtocols(context, page, label, network);
  const response = await page.goto(url, { timeout: timeoutMs, waitUntil: 'load' });
  if (!response || response.status() !== 200) {
    throw new Error(`${url} answered ${response ? response.status() : 'nothing'}`);
  }
  await page.waitForFunction(() => window.pageReport !== undefined, null, { timeout: pageTimeoutMs });
  return { page, report: await page.evaluate(() => window.pageReport) };
}

async function main() {
  try {
    browser = await chromium.launch({
      executablePath: settings.chromium,
      timeout: timeoutMs,
      // Root inside the test's network namespace cannot use Chromium's sandbox.
      args: ['--no-sandbox', `--host-resolver-rules=${settings.resolverRules}`],
    });
  } catch (error) {
    console.error(`console_check: cannot start ${settings.chromium}: ${error.message}`);
    clearTimeout(watchdog);
    process.exit(kCannotStartBrowser);
  }

  // Certificate checking stays on: the test's authority is trusted through
  // the NSS database in $HOME, as a user would add it.
  const context = await browser.newContext({ ignoreHTTPSErrors: false });
  context.setDefaultTimeout(timeoutMs);
  const network = [];
  const consolePage = await runPage(context, 'console', settings.consoleUrl, network);
  const cookiesAfterConsole = await context.cookies();
  const foreignPage = await runPage(context, 'foreign', settings.foreignUrl, network);
  const cookies = await context.cookies();

  await consolePage.page.bringToFront();
  await consolePage.page.screenshot({ path: settings.screenshot, fullPage: true, timeout: timeoutMs });

  const report = {
    chromium: browser.version(),
    cookiesAfterConsole,
    cookies,
    console: consolePage.report,
    foreign: foreignPage.report,
    network,
    screenshot: settings.screenshot,
  };
  await browser.close();
  clearTimeout(watchdog);
  process.stdout.write(JSON.stringify(report) + '\n');
}

main().catch(async (error) => {
  console.error(`console_check: ${error.stack ?? error}`);
  await browser?.close().catch(() => {});
  clearTimeout(watchdog);
  process.exit(1);
});
