// Starts the built server on an ephemeral loopback port, loads every page at both mounts
// in headless Chromium at four widths, from a small phone to a desktop, and fails on any
// console error (a refused inline style shows up there), when the inline stylesheet did
// not apply, or when the layout is broken at that width (see layout.mjs); then checks
// every page with the Nu HTML Checker. Screenshots of every page at every width go to the
// output folder.
//
//   node check.mjs SERVER_BINARY OUTPUT_DIR

import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { layoutFaults } from './layout.mjs';

const require = createRequire(import.meta.url);
const [binary, outDir] = process.argv.slice(2);
if (!binary || !outDir) {
  console.error('usage: node check.mjs SERVER_BINARY OUTPUT_DIR');
  process.exit(2);
}

// The server refuses port 0, so borrow a free port from the kernel first.
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function startServer() {
  const port = await freePort();
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ['-listen', `127.0.0.1:${port}`, '-shutdown-timeout', '5s'], {
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    const timer = setTimeout(() => reject(new Error('server did not start within 20 s')), 20000);
    let buffered = '';
    child.stderr.on('data', (chunk) => {
      buffered += chunk;
      for (const line of buffered.split('\n')) {
        if (!line.includes('"site started"')) continue;
        clearTimeout(timer);
        resolve({ child, address: JSON.parse(line).listen });
        return;
      }
    });
    child.on('exit', (code) => reject(new Error(`server exited early with status ${code}`)));
  });
}

function stopServer(child) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    child.on('exit', () => { clearTimeout(timer); resolve(); });
    child.kill('SIGTERM');
  });
}

// pagesOf lists the pages to load: those the sitemap names, at the root and under the
// prefix, and a missing page at each mount.
async function pagesOf(origin) {
  const response = await fetch(`${origin}/sitemap.xml`);
  if (response.status !== 200) throw new Error(`sitemap: status ${response.status}`);
  const rootPages = [...(await response.text()).matchAll(/<loc>([^<]*)<\/loc>/g)]
    .map((m) => new URL(m[1]).pathname);
  if (rootPages.length === 0) throw new Error('sitemap: no pages');
  return [
    ...rootPages,
    ...rootPages.map((p) => '/quorra-vesk' + p),
    '/no-such-page/', '/quorra-vesk/no-such-page/',
  ];
}

// A small phone, a common phone, a tablet on the narrow-screen side of the breakpoint, and
// a desktop.
const widths = [320, 390, 768, 1280];
const failures = [];
const { child, address } = await startServer();
const origin = `http://${address}`;
let browser;
let pages = [];
try {
  pages = await pagesOf(origin);
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  mkdirSync(join(outDir, 'screenshots'), { recursive: true });
  mkdirSync(join(outDir, 'html'), { recursive: true });
  const htmlFiles = [];
  for (const width of widths) {
    const name = `${width}px`;
    const context = await browser.newContext({ viewport: { width, height: 900 } });
    const page = await context.newPage();
    for (const path of pages) {
      const problems = [];
      page.removeAllListeners('console');
      page.removeAllListeners('pageerror');
      page.on('console', (m) => {
        if (m.type() !== 'error') return;
        // A missing page is meant to answer 404: the browser reports it as a failed load,
        // which is no fault of the page.
        const url = m.location().url || '';
        const expected404 = path.includes('no-such-page') && url === origin + path;
        if (expected404 && m.text().includes('404')) return;
        problems.push(`${m.text()} ${url}`.trim());
      });
      page.on('pageerror', (e) => problems.push(String(e)));
      const response = await page.goto(origin + path, { waitUntil: 'load' });
      const wantStatus = path.includes('no-such-page') ? 404 : 200;
      if (response.status() !== wantStatus) problems.push(`status ${response.status()}`);
      // Prepared pages come compressed in a coding the browser asked for; the live tutorial
      // and the not-found page are rendered per request and come as they are.
      const perRequest = wantStatus === 404 || path.endsWith('/docs/tutorial/');
      const coding = (await response.allHeaders())['content-encoding'];
      if (perRequest ? coding !== undefined : !['br', 'gzip'].includes(coding)) {
        problems.push(`content encoding ${coding}`);
      }
      // Only the embedded stylesheet sets this background; if the policy had refused the
      // inline style, the page would be transparent.
      const background = await page.evaluate(
        () => getComputedStyle(document.body).backgroundColor);
      if (background !== 'rgb(255, 250, 240)') problems.push(`body background ${background}`);
      problems.push(...await page.evaluate(layoutFaults));
      const file = path.replace(/^\/|\/$/g, '').replace(/\//g, '_') || 'root';
      await page.screenshot({ path: join(outDir, 'screenshots', `${file}-${name}.png`),
                              fullPage: true });
      if (width === widths.at(-1)) {
        const htmlPath = join(outDir, 'html', `${file}.html`);
        writeFileSync(htmlPath, await response.body());
        htmlFiles.push(htmlPath);
      }
      for (const p of problems) failures.push(`${name} ${path}: ${p}`);
    }
    // The icon that browsers ask for must load as an image under the pages' policy.
    const iconWidth = await page.evaluate(() => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(img.naturalWidth);
      img.onerror = () => resolve(0);
      img.src = '/favicon.ico';
    }));
    if (iconWidth === 0) failures.push(`${name} /favicon.ico: not loaded as an image`);
    await context.close();
  }

  const vnu = require('vnu-jar');
  const result = spawnSync('java', ['-jar', vnu, '--errors-only', '--format', 'gnu', ...htmlFiles],
                           { encoding: 'utf8' });
  if (result.status !== 0) {
    failures.push(`HTML checker: ${(result.stderr || '') + (result.stdout || '')}`.trim());
  }
} finally {
  if (browser) await browser.close();
  await stopServer(child);
}

if (failures.length) {
  for (const f of failures) console.error(f);
  console.error(`browser checks: ${failures.length} problem(s)`);
  process.exit(1);
}
console.log(`browser checks: ${pages.length} pages loaded at ${widths.length} widths ` +
            'and validated');
