// The dashboard as a person meets it: `vboard serve` on a free loopback port,
// the page in Debian's headless chromium, driven by puppeteer-core.
//
//   VBOARD=build/host/tools/vboard/vboard node --test tests/dashboard/dashboard.test.mjs
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

const VBOARD = process.env.VBOARD ?? 'build/host/tools/vboard/vboard';
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A server that listens on 127.0.0.1 only and stops by itself even if this
// test dies.
function startServer(args = []) {
  return new Promise((resolve, reject) => {
    const proc = spawn(VBOARD, ['serve', '--port', '0', '--stop-after', '400', ...args], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    const log = [];
    proc.stderr.on('data', (d) => log.push(String(d)));
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/dashboard: (http:\/\/127\.0\.0\.1:(\d+)\/)/);
      if (m) resolve({ proc, url: m[1], port: Number(m[2]), log });
    });
    proc.on('exit', (code) => reject(new Error(`vboard serve exited with ${code}: ${log.join('')}`)));
  });
}

function stopServer(server) {
  if (server && server.proc.exitCode === null) server.proc.kill('SIGTERM');
}

async function launch() {
  const profile = mkdtempSync(join(tmpdir(), 'dashboard-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--user-data-dir=${profile}`,
    ],
  });
  return { browser, profile };
}

// Waits until `fn` (run in the page) returns something truthy.
async function until(page, fn, arg, what, timeout = 10000) {
  try {
    return await page.waitForFunction(fn, { timeout, polling: 50 }, arg);
  } catch (e) {
    const shown = await page.evaluate(() => ({
      dac1: document.getElementById('dac1-code').textContent,
      dac2: document.getElementById('dac2-code').textContent,
      state: document.getElementById('state').textContent,
      error: document.getElementById('error').textContent,
    }));
    throw new Error(`waited ${timeout} ms for ${what}; the page shows ${JSON.stringify(shown)}`);
  }
}
const textIs = (page, id, want, timeout) =>
  until(page, ([i, w]) => document.getElementById(i).textContent === w, [id, want], `#${id} to read ${want}`, timeout);

// Moves a slider as a hand would: input events while it moves, change at the end.
async function slide(page, id, value) {
  await page.evaluate(([i, v]) => {
    const el = document.getElementById(i);
    el.value = String(v);
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }, [id, value]);
}

const simTime = (page) => page.evaluate(() => parseFloat(document.getElementById('sim-time').textContent));
const lamp = (page, pin) => page.$eval(`.lamp[data-pin="${pin}"]`, (el) => el.dataset.level);

// A request with the headers a hostile page or a rebound name would send.
function rawRequest(port, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: headers.path ?? '/', headers: headers.headers }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on('error', reject);
    req.end();
  });
}

describe('dashboard in chromium', () => {
  let server;
  let browser;
  let profile;
  let page;
  let downloads;

  before(async () => {
    server = await startServer();
    ({ browser, profile } = await launch());
    page = await browser.newPage();
    await page.setViewport({ width: 1440, height: 900 });
    downloads = mkdtempSync(join(tmpdir(), 'dashboard-downloads-'));
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
    await page.goto(server.url);
  });

  after(async () => {
    if (browser) await browser.close();
    stopServer(server);
    rmSync(profile, { recursive: true, force: true });
    rmSync(downloads, { recursive: true, force: true });
  });

  test('the page loads, the board runs and its state keeps arriving', async (t) => {
    await textIs(page, 'state', 'running');
    const cdp = await page.createCDPSession();
    await cdp.send('Network.enable');
    let states = 0;
    cdp.on('Network.webSocketFrameReceived', (e) => {
      if (e.response.payloadData.includes('"type":"state"')) states += 1;
    });
    const t0 = await simTime(page);
    const wall0 = Date.now();
    await sleep(2000);
    const t1 = await simTime(page);
    const wall = (Date.now() - wall0) / 1000;
    await cdp.detach();
    assert.ok(states > 0 && t1 > t0, `${states} state messages, simulated ${t0} -> ${t1} s`);
    // Figures, not verdicts: the machine is shared.
    t.diagnostic(`${(states / wall).toFixed(1)} state messages a second; ${((t1 - t0) / wall).toFixed(2)} simulated seconds a second at speed 1`);
  });

  test('the pedal: a press gives no throttle, easing off hands the eased value to both drives', async () => {
    await slide(page, 'steering', 2000);
    await slide(page, 'pedal', 3000);
    await textIs(page, 'gazdeger', '3000');
    await sleep(300);
    assert.equal(await page.$eval('#dac1-code', (e) => e.textContent), '0');
    await slide(page, 'pedal', 2800);
    await textIs(page, 'dac1-code', '2800');
    await textIs(page, 'dac2-code', '2800');
    assert.equal(await page.$eval('#throotle', (e) => e.textContent), '2800');
  });

  test('steering past the centre band lowers one side only', async () => {
    await slide(page, 'steering', 2500); // 300 right of 2200
    await textIs(page, 'dac1-code', '2197');
    assert.equal(await page.$eval('#dac2-code', (e) => e.textContent), '2800');
    await slide(page, 'steering', 1000); // 800 left of 1800
    await textIs(page, 'dac2-code', '1193');
    await textIs(page, 'dac1-code', '2800');
    await slide(page, 'steering', 2000);
    await textIs(page, 'dac2-code', '2800');
  });

  test('a switch lights its mirrored outputs and puts them out again', async () => {
    await page.click('#sw-PB11 .toggle');
    for (const pin of ['PD6', 'PB12', 'PA7'])
      await until(page, (p) => document.querySelector(`.lamp[data-pin="${p}"]`).dataset.level === '1', pin, `${pin} lit`);
    assert.equal(await lamp(page, 'PB5'), '0'); // another switch's output
    assert.equal(await lamp(page, 'PD11'), '1'); // held high by every pass
    await page.click('#sw-PB11 .toggle');
    await until(page, () => document.querySelector('.lamp[data-pin="PD6"]').dataset.level === '0', null, 'PD6 out');
  });

  test('a good frame becomes the last good frame; a spoilt one changes nothing', async () => {
    await page.$eval('#frame-first', (e) => { e.value = '55'; e.dispatchEvent(new Event('input')); });
    await page.$eval('#frame-payload', (e) => { e.value = '10'; e.dispatchEvent(new Event('input')); });
    assert.equal(await page.$eval('#frame-preview', (e) => e.textContent), '55 04 10 69');
    await page.click('#frame-send');
    await textIs(page, 'frame', '55 04 10 69');
    assert.match(await page.$eval('#receiver', (e) => e.textContent), /flag 1/);
    await page.$eval('#frame-payload', (e) => { e.value = '20 30'; e.dispatchEvent(new Event('input')); });
    await page.click('#frame-spoil');
    assert.equal(await page.$eval('#frame-preview', (e) => e.textContent), '55 05 20 30 AB');
    await page.click('#frame-send');
    await sleep(300); // five bytes at 9600 baud, and then some
    await textIs(page, 'frame', '55 04 10 69');
    await page.click('#frame-spoil');
  });

  test('a pulse train shows in its capture value', async () => {
    await page.select('#pulse-pin', 'PE9');
    await page.$eval('#pulse-width', (e) => { e.value = '100'; });
    await page.$eval('#pulse-period', (e) => { e.value = '1000'; });
    await page.$eval('#pulse-count', (e) => { e.value = '100'; });
    await page.click('#pulse-send');
    await until(page, () => { const v = Number(document.getElementById('cap1').textContent); return v >= 990 && v <= 1000; }, null, 'CH1 near 1000 us');
  });

  test('bad messages are refused on the page and change nothing; a flood does not stop the board', async () => {
    const pedalBefore = await page.$eval('#pedal-code', (e) => e.textContent);
    const cases = [
      ['{"type":"pedal","code":', /malformed JSON/],
      ['{"type":"pedal","code":5000}', /from 0 to 4095, got 5000/],
      ['{"type":"input","pin":"PA0","level":"high"}', /expected 'pin' to be one of/],
      ['{"type":"pedal","code":12,"extra":1}', /unexpected field 'extra'/],
      ['{"type":"warp"}', /unknown message type 'warp'/],
    ];
    for (const [raw, says] of cases) {
      await page.evaluate(() => { document.getElementById('error').hidden = true; });
      await page.evaluate((m) => socket.send(m), raw);
      const shown = await until(page, () => { const e = document.getElementById('error'); return !e.hidden && e.textContent; }, null, `an error for ${raw}`);
      assert.match(await shown.jsonValue(), says);
    }
    await sleep(200);
    assert.equal(await page.$eval('#pedal-code', (e) => e.textContent), pedalBefore);
    assert.equal(await lamp(page, 'PA0').catch(() => 'none'), 'none');

    // Five thousand commands at once: some are dropped with a word, the
    // board and the page go on.
    const t0 = await simTime(page);
    await page.evaluate(() => {
      for (let i = 0; i < 5000; ++i) socket.send(JSON.stringify({ type: 'pedal', code: i % 4096 }));
    });
    await until(page, (t) => parseFloat(document.getElementById('sim-time').textContent) > t + 0.5, t0, 'time to go on');
    assert.equal(await page.$eval('#link', (e) => e.classList.contains('up')), true);
    await page.evaluate(() => socket.send(JSON.stringify({ type: 'pedal', code: 2800 })));
    await textIs(page, 'pedal-code', '2800');
  });

  test('requests that do not come from the page itself get a 403 and a log line', async () => {
    const { port } = server;
    assert.equal(await rawRequest(port, { headers: { Host: `127.0.0.1:${port}` } }), 200);
    assert.equal(await rawRequest(port, { headers: { Host: `evil.example:${port}` } }), 403);
    assert.equal(await rawRequest(port, { headers: { Host: `127.0.0.1:${port + 1}` } }), 403);
    const upgrade = (origin) => ({
      path: '/ws',
      headers: {
        Host: `127.0.0.1:${port}`, Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', ...(origin ? { Origin: origin } : {}),
      },
    });
    assert.equal(await rawRequest(port, upgrade('http://evil.example')), 403);
    assert.equal(await rawRequest(port, upgrade(null)), 403);
    assert.equal(await rawRequest(port, upgrade(`http://127.0.0.1:${port}`)), 101);
    assert.equal(await rawRequest(port, { path: '/../../etc/passwd', headers: { Host: `127.0.0.1:${port}` } }), 404);
    await sleep(100);
    assert.match(server.log.join(''), /refused GET \/ from 127\.0\.0\.1:\d+: Host 'evil\.example:\d+'/);
    assert.match(server.log.join(''), /refused GET \/ws .*Origin 'http:\/\/evil\.example'/);
  });

  test('closing the page leaves the board running; reopening resumes the view', async () => {
    const t0 = await simTime(page);
    await page.close();
    await sleep(1000);
    page = await browser.newPage();
    await page.setViewport({ width: 1440, height: 900 });
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
    await page.goto(server.url);
    await until(page, (t) => parseFloat(document.getElementById('sim-time').textContent) > t + 0.8, t0, 'time to have gone on');
    // The chart picks up where it was, with the time the page was away and
    // no hole in it.
    const times = await page.evaluate(() => chart.times());
    assert.ok(times[0] < t0 - 2, `the chart starts at ${times[0]} s, the page closed at ${t0} s`);
    const gap = Math.max(...times.slice(1).map((x, i) => x - times[i]));
    assert.ok(gap < 5, `a hole of ${gap} s in the chart`);
    await textIs(page, 'pedal-code', '2800');
    await textIs(page, 'frame', '55 04 10 69');
  });

  test('a recorded session downloads as a .scn that vboard run replays to the same outputs', async (t) => {
    await page.click('#pin');
    await slide(page, 'pedal', 2500); // easing off again
    await textIs(page, 'dac1-code', '2500');
    await page.click('#pin');
    await sleep(300);
    await page.click('#download');
    let file;
    for (let i = 0; i < 100 && !file; ++i) {
      await sleep(100);
      file = readdirSync(downloads).find((f) => f.endsWith('.scn'));
    }
    assert.ok(file, 'a .scn file downloaded');
    const path = join(downloads, file);
    const text = readFileSync(path, 'utf8');
    assert.match(text, /pedal 2800/);
    assert.match(text, /serial USART2 55 04 10 69/);
    assert.match(text, /expect dac1 == 2500/);
    const expectations = text.split('\n').filter((l) => / expect /.test(l)).length;
    const run = spawnSync(VBOARD, ['run', path, '--quiet'], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stdout + run.stderr + text);
    assert.match(run.stdout, new RegExp(`expectations: ${expectations} held, 0 failed`));
    t.diagnostic(`replayed ${text.split('\n').length} lines: ${run.stdout.trim()}`);
  });
});

// Clicks Download and waits for the file; returns its path.
async function download(page, downloads) {
  const before = new Set(readdirSync(downloads));
  await page.click('#download');
  for (let i = 0; i < 100; ++i) {
    await sleep(100);
    const file = readdirSync(downloads).find((f) => f.endsWith('.scn') && !before.has(f));
    if (file) return join(downloads, file);
  }
  throw new Error('no .scn file downloaded');
}

async function allowDownloads(page, downloads) {
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
}

// vboard run on a downloaded recording: every expectation in it holds.
function replays(path) {
  const text = readFileSync(path, 'utf8');
  const expectations = text.split('\n').filter((l) => / expect /.test(l)).length;
  const run = spawnSync(VBOARD, ['run', path, '--quiet'], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stdout + run.stderr + text);
  assert.match(run.stdout, new RegExp(`expectations: ${expectations} held, 0 failed`));
  return text;
}

test('a scenario on the command line plays as the opening of the session, and its recording replays', async () => {
  const server = await startServer([`${process.cwd()}/../../scenarios/serial.scn`, '--speed', '4']);
  const { browser, profile } = await launch();
  const downloads = mkdtempSync(join(tmpdir(), 'dashboard-downloads-'));
  try {
    const page = await browser.newPage();
    await allowDownloads(page, downloads);
    await page.goto(server.url);
    // The last frame of the file; the first is in the log.
    await textIs(page, 'frame', '31 04 01 36', 15000);
    await until(page, () => document.getElementById('log').textContent.includes('serial USART2 55 04 10 69'), null, 'the opening in the log');
    // The opening's expectations on the frame's first byte, and the frame
    // pinned element by element, replay as they were recorded.
    await page.click('#pin');
    await sleep(300);
    const text = replays(await download(page, downloads));
    assert.match(text, /expect Paket\[0\] == /);
    assert.doesNotMatch(text, /expect Paket /);
  } finally {
    await browser.close();
    stopServer(server);
    rmSync(profile, { recursive: true, force: true });
    rmSync(downloads, { recursive: true, force: true });
  }
});

describe('the dashboard on a board without a scenario', () => {
  let server;
  let browser;
  let profile;
  let page;
  let downloads;

  before(async () => {
    server = await startServer(['--speed', '100']);
    ({ browser, profile } = await launch());
    page = await browser.newPage();
    await page.setViewport({ width: 1440, height: 900 });
    downloads = mkdtempSync(join(tmpdir(), 'dashboard-downloads-'));
    await allowDownloads(page, downloads);
    await page.goto(server.url);
    await textIs(page, 'state', 'running');
  });

  after(async () => {
    if (browser) await browser.close();
    stopServer(server);
    rmSync(profile, { recursive: true, force: true });
    rmSync(downloads, { recursive: true, force: true });
  });

  test('the speed box shows the speed the server was started with, and takes any speed', async () => {
    assert.equal(await page.$eval('#speed', (e) => e.value), '100');
    await page.$eval('#speed', (e) => { e.value = '3'; e.dispatchEvent(new Event('change')); });
    await until(page, () => last && last.speed === 3, null, 'the board at 3x');
    await page.$eval('#speed', (e) => { e.value = '1'; e.dispatchEvent(new Event('change')); });
    await until(page, () => last && last.speed === 1, null, 'the board at 1x');
  });

  test('an input nobody drives shows where the firmware reads it: 0, not the middle', async () => {
    await until(page, () => last && last.steering === null, null, 'steering not driven');
    for (const id of ['steering', 'pedal']) {
      assert.equal(await page.$eval(`#${id}`, (e) => e.value), '0');
      assert.equal(await page.$eval(`#${id}`, (e) => e.classList.contains('undriven')), true);
      assert.match(await page.$eval(`#${id}-volts`, (e) => e.textContent), /not driven/);
    }
    await slide(page, 'steering', 2000);
    await textIs(page, 'steering-code', '2000');
    // The slider shows the code as it moves; the board's next snapshot says
    // the input is driven.
    await until(page, () => !document.getElementById('steering').classList.contains('undriven'),
      null, 'steering driven');
  });

  test('an error banner goes when a later command goes through, and on Reset', async () => {
    const shown = () => page.$eval('#error', (e) => !e.hidden);
    const refuse = async () => {
      await page.evaluate(() => socket.send('{"type":"warp"}'));
      await until(page, () => !document.getElementById('error').hidden, null, 'the banner');
    };
    await refuse();
    await slide(page, 'pedal', 100);
    await until(page, () => document.getElementById('error').hidden, null, 'the banner gone after a good command');
    await refuse();
    await page.click('#reset');
    await until(page, () => document.getElementById('error').hidden, null, 'the banner gone after Reset');
    assert.equal(await shown(), false);
  });

  test('the frame composer holds a frame to 11 bytes and sends nothing it cannot read', async () => {
    const compose = async (payload) => {
      await page.$eval('#frame-payload', (e, v) => { e.value = v; e.dispatchEvent(new Event('input')); }, payload);
      return page.evaluate(() => ({
        preview: document.getElementById('frame-preview').textContent,
        disabled: document.getElementById('frame-send').disabled,
      }));
    };
    const cases = [
      ['01 02 03 04 05 06 07 08', false, /^55 0B 01 02 03 04 05 06 07 08 [0-9A-F]{2}$/],
      ['01 02 03 04 05 06 07 08 09', true, /at most 11 bytes/],
      ['zz', true, /'zz' is not a hex byte/],
      ['10', false, /^55 04 10 69$/],
    ];
    for (const [payload, disabled, preview] of cases) {
      const got = await compose(payload);
      assert.equal(got.disabled, disabled, `${payload}: ${got.preview}`);
      assert.match(got.preview, preview);
    }
  });

  test('a variable is written as the runner writes it, and a name the firmware lacks is refused', async () => {
    const write = async (name, index, value) => {
      await page.$eval('#write-name', (e, v) => { e.value = v; }, name);
      await page.$eval('#write-index', (e, v) => { e.value = v; }, index);
      await page.$eval('#write-value', (e, v) => { e.value = v; }, value);
      await page.click('#write-send');
    };
    await write('PaketGeldiFlag', '', '1');
    await until(page, () => /flag 1/.test(document.getElementById('receiver').textContent), null, 'the flag raised');
    await write('Paket', '0', '0x56');
    await until(page, () => last && last.paket[0] === 0x56, null, 'Paket[0] written');
    await until(page, () => document.getElementById('log').textContent.includes('write Paket[0] 86'), null, 'the statement in the log');
    await write('nosuch', '', '1');
    const shown = await until(page, () => { const e = document.getElementById('error'); return !e.hidden && e.textContent; }, null, 'a refusal');
    assert.match(await shown.jsonValue(), /nosuch/);
    assert.equal(await page.evaluate(() => last.paused), false);
    assert.equal(await page.evaluate(() => last.state), 'running');
  });

  test('a recording that wrote and pinned an array element replays', async () => {
    await page.click('#pin');
    await sleep(300);
    const text = replays(await download(page, downloads));
    assert.match(text, /write Paket\[0\] 86/);
    assert.match(text, /expect Paket\[0\] == 86/);
  });
});
