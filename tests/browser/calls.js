// Shared by the test's console and foreign pages: runs a list of credentialed
// fetch calls one after another, shows each result in the page's table and
// publishes them all in window.pageReport for console_check.mjs. Each
// result carries the call's duration in ms, for the record only.
// Generous: with its default fixed pool of one worker per processor, the
// gateway serves a new connection only when a worker is free, and the
// browser's idle keep-alive connections hold workers for seconds each.
const kCallTimeoutMs = 20000;

async function call(url, init) {
  const started = performance.now();
  const elapsed = () => Math.round(performance.now() - started);
  try {
    const response = await fetch(url, {
      credentials: 'include',
      cache: 'no-store',
      signal: AbortSignal.timeout(kCallTimeoutMs),
      ...init,
    });
    return { status: response.status, body: await response.text(), ms: elapsed() };
  } catch (error) {
    return { error: `${error.name}: ${error.message}`, ms: elapsed() };
  }
}

function addRow(name, url, result) {
  const row = document.getElementById('calls').insertRow();
  const outcome = result.error ?? `${result.status} ${result.body}`;
  for (const text of [name, url, outcome]) row.insertCell().textContent = text;
  row.className = result.error || result.status >= 400 ? 'refused' : 'answered';
}

async function runCalls(calls) {
  const report = {};
  for (const [name, url, init] of calls) {
    report[name] = await call(url, init ?? {});
    addRow(name, url, report[name]);
  }
  window.pageReport = report;
}
