// Takes the README's picture of the dashboard: `vboard serve` playing
// scenarios/drive.scn, the page in headless chromium at a laptop's size.
//
//   VBOARD=build/host/tools/vboard/vboard node tests/dashboard/screenshot.mjs docs/dashboard.png
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const VBOARD = process.env.VBOARD ?? join(root, 'build/host/tools/vboard/vboard');
const out = resolve(process.argv[2] ?? join(root, 'docs/dashboard.png'));
const [width, height] = (process.env.SIZE ?? '1440x900').split('x').map(Number);

// The browser first, so the page sees the drive from its start.
const profile = mkdtempSync(join(tmpdir(), 'dashboard-shot-'));
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`],
});
const server = spawn(VBOARD, ['serve', join(root, 'scenarios/drive.scn'), '--port', '0', '--stop-after', '120'], {
  stdio: ['ignore', 'pipe', 'inherit'],
});
const url = await new Promise((res, rej) => {
  let text = '';
  server.stdout.on('data', (d) => {
    text += d;
    const m = text.match(/http:\/\/127\.0\.0\.1:\d+\//);
    if (m) res(m[0]);
  });
  server.on('exit', (code) => rej(new Error(`vboard serve exited with ${code}`)));
});

try {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  await page.goto(url);
  // Past the switches, the frames and the first pulses of the drive.
  // Paused there while the outputs are pinned, so a loaded machine does not
  // move the picture on.
  await page.waitForFunction(() => {
    if (!last || last.t < 4.45) return false;
    socket.send(JSON.stringify({ type: 'pause' }));
    return true;
  }, { timeout: 60000, polling: 10 });
  await page.click('#pin');
  await new Promise((r) => setTimeout(r, 300));
  await page.evaluate(() => socket.send(JSON.stringify({ type: 'run' })));
  await new Promise((r) => setTimeout(r, 400));
  await page.screenshot({ path: out });
  console.log(`wrote ${out}`);
} finally {
  await browser.close();
  server.kill('SIGTERM');
  rmSync(profile, { recursive: true, force: true });
}
