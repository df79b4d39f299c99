// Sends the browser's own requests to each base URL given and prints what came back, as JSON:
// {base: {case: {status, body}}}. Chromium (the system's, by CHROMIUM or /usr/bin/chromium) is
// driven through playwright-core; every request goes from a page of the application's own
// origin, so that fetch and FormData behave as on a real site (no CORS preflight).
// Usage: node browser.js URL...
'use strict';
const path = require('path');
const fs = require('fs');
const os = require('os');
const { chromium } = require(path.join(__dirname, '..', 'apps', 'browser', 'node_modules',
                                       'playwright-core'));

// Each case runs in the page; it returns [status, text] of the answer.
const CASES = {
  'formdata-text-and-file': async () => {
    const fd = new FormData();
    fd.append('title', 'Quarterly report: café & crème');
    fd.append('note', 'line one\nline two; selection of items');
    fd.append('upload', new File(['col1,col2\n1,2\n'], 'résumé "v2".csv', { type: 'text/csv' }));
    const r = await fetch('/submit?from=browser', { method: 'POST', body: fd });
    return [r.status, await r.text()];
  },
  'fetch-json': async () => {
    const r = await fetch('/api/items', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'Widget ✓', count: 3, tags: ['a', 'b'], note: 'drop-in' }),
    });
    return [r.status, await r.text()];
  },
  'fetch-urlsearchparams': async () => {
    const body = new URLSearchParams({ q: 'grand central', page: '2', city: 'Zürich' });
    const r = await fetch('/search', { method: 'POST', body });
    return [r.status, await r.text()];
  },
  'fetch-jsonapi': async () => {
    const r = await fetch('/articles', {
      method: 'PATCH',
      headers: { 'Content-Type': 'application/vnd.api+json', Accept: 'application/vnd.api+json' },
      body: JSON.stringify({ data: { type: 'articles', id: '1' }, meta: 'proofread' }),
    });
    return [r.status, await r.text()];
  },
};

(async () => {
  const bases = process.argv.slice(2);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'chromium-profile-'));
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args,
  });
  const out = {};
  try {
    const page = await context.newPage();
    for (const base of bases) {
      // The page itself is made up here; every other request goes to the server.
      await page.route(`${base}/page`, (route) =>
        route.fulfill({
          status: 200, contentType: 'text/html', body: '<!doctype html><title>t</title>',
        }));
      await page.goto(`${base}/page`);
      out[base] = {};
      for (const [name, fn] of Object.entries(CASES)) {
        const [status, body] = await page.evaluate(fn);
        out[base][name] = { status, body };
      }
      await page.unrouteAll();
    }
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(out));
})().catch((e) => { process.stderr.write(`${e.stack || e}\n`); process.exit(1); });
