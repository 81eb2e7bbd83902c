// The dashboard page: sends small JSON commands over a WebSocket, draws the
// state messages the board thread publishes.
'use strict';

const VREF = 3.3;
const FULL = 4095;
const CHART_SECONDS = 20;
const SWITCHES = [
  ['PB11', ['PD6', 'PB12', 'PA7']],
  ['PE6', ['PB5']],
  ['PE4', ['PD2', 'PB14', 'PB15']],
  ['PE2', ['PE5']],
  ['PB8', ['PB7']],
];
const HELD = ['PD11', 'PB13'];
const IRQS = ['ADC', 'TIM1_CC', 'USART2', 'USART3', 'UART4', 'SysTick'];
// The receiver takes frames of at most 11 bytes: first, length, payload, checksum.
const MAX_FRAME = 11;

const $ = (id) => document.getElementById(id);
// Four decimals: one code is 0.806 mV, so the text reads back as its code
// (`expect dac1 == 2.2564V` holds for 2800; 2.256 V would be 2799).
const volts = (code) => (code * VREF / FULL).toFixed(4) + ' V';
const hex = (b) => b.toString(16).toUpperCase().padStart(2, '0');

// --- the connection ------------------------------------------------------
let socket = null;
let last = null; // the latest state message

function send(msg) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(msg));
}

function connect() {
  socket = new WebSocket(`ws://${location.host}/ws`);
  socket.onopen = () => $('link').classList.add('up');
  socket.onclose = () => {
    $('link').classList.remove('up');
    setTimeout(connect, 1000);
  };
  socket.onmessage = (ev) => receive(JSON.parse(ev.data));
}

function receive(msg) {
  switch (msg.type) {
    case 'hello': chart.clear(); $('log').replaceChildren(); break;
    case 'state': show(msg); break;
    case 'reset': chart.clear(); $('log').replaceChildren(); hideError(); break;
    case 'error': showError(msg.message); break;
    case 'log': addLog(msg.message, 'note'); break;
    // A command that went through: an older refusal no longer stands.
    case 'applied': addLog(msg.statement, 'stmt'); hideError(); break;
  }
}

let errorTimer = 0;
function showError(text) {
  const box = $('error');
  box.textContent = 'Refused: ' + text;
  box.hidden = false;
  clearTimeout(errorTimer);
  errorTimer = setTimeout(hideError, 6000);
  addLog(text, 'err');
}
function hideError() {
  clearTimeout(errorTimer);
  $('error').hidden = true;
}

// Log lines wait for the next frame: a burst of messages costs one layout.
const pendingLog = [];
function addLog(text, kind) {
  if (!pendingLog.length) requestAnimationFrame(flushLog);
  pendingLog.push([text, kind]);
}
function flushLog() {
  const log = $('log');
  const items = pendingLog.splice(0).slice(-200).map(([text, kind]) => {
    const li = document.createElement('li');
    li.className = kind;
    li.textContent = text;
    return li;
  });
  log.append(...items);
  while (log.children.length > 200) log.firstChild.remove();
  log.scrollTop = log.scrollHeight;
}

// --- drawing the state ---------------------------------------------------
function setGauge(n, code) {
  const fill = document.querySelector(`#gauge${n} .fill`);
  const len = fill.getTotalLength();
  fill.style.strokeDasharray = `${len}`;
  fill.style.strokeDashoffset = `${len * (1 - code / FULL)}`;
  $(`dac${n}-code`).textContent = code;
  $(`dac${n}-volts`).textContent = volts(code);
}

function setLamp(el, level) {
  el.dataset.level = level;
  el.title = `${el.dataset.pin}: ${{ 1: 'high', 0: 'low', z: 'floating', a: 'analog' }[level] || level}`;
}

function show(s) {
  last = s;
  const stateEl = $('state');
  stateEl.textContent = s.state === 'running' ? (s.paused ? 'paused' : 'running') : `stopped in ${s.state}`;
  stateEl.className = 'pill ' + (s.state !== 'running' ? 'stopped' : s.paused ? 'paused' : 'ok');
  $('sim-time').textContent = s.t.toFixed(3) + ' s';
  $('rtf').textContent = s.paused ? '–' : s.rtf.toFixed(2) + '×';
  $('pause').textContent = s.paused ? 'Run' : 'Pause';
  if (document.activeElement !== $('speed')) $('speed').value = String(s.speed);

  for (const [name, code] of [['pedal', s.pedal], ['steering', s.steering]]) {
    $(`${name}-code`).textContent = code ?? '–';
    // Not driven, the input reads 0: the slider shows that, not its middle.
    $(`${name}-volts`).textContent = code == null ? 'not driven (reads 0)' : volts(code);
    if (!dragging[name]) $(name).value = code ?? 0;
    $(name).classList.toggle('undriven', code == null);
  }
  setGauge(1, s.dac1);
  setGauge(2, s.dac2);
  for (const v of ['gazdeger', 'direksiyondeger2', 'throotle']) $(v).textContent = s[v] ?? '–';

  for (const el of document.querySelectorAll('[data-pin]')) setLamp(el, s.pins[el.dataset.pin] ?? '?');
  for (const [input] of SWITCHES) {
    const level = s.pins[input];
    const box = $(`sw-${input}`);
    box.querySelector('.toggle').setAttribute('aria-pressed', level === '1' ? 'true' : 'false');
  }

  const frameLen = s.paket.length ? Math.min(s.paket[1] || 0, s.paket.length) : 0;
  $('frame').textContent = frameLen >= 3 ? s.paket.slice(0, frameLen).map(hex).join(' ') : 'none yet';
  const rx = s.idx ? `in a frame: ${s.idx} byte${s.idx > 1 ? 's' : ''} (${s.rxbuf.slice(0, s.idx).map(hex).join(' ')})` : 'waiting for a frame';
  $('receiver').textContent = `${rx} · flag ${s.flag ?? '–'}`;
  s.capture.forEach((v, i) => { $(`cap${i + 1}`).textContent = v ?? '–'; });
  $('rec-count').textContent = s.recorded;

  chart.push(s);
}

// --- the strip chart -----------------------------------------------------
const chart = (() => {
  const cols = [[], [], [], [], [], []]; // t, pedal, steering, throttle, dac1, dac2
  let plot = null;
  let dirty = false;
  function make() {
    const el = $('chart');
    // The legend sits below the plot, inside the same box.
    const size = () => ({ width: el.clientWidth, height: Math.max(140, el.clientHeight - 36) });
    const opts = {
      ...size(),
      legend: { live: false },
      cursor: { show: false },
      // The window follows the latest sample; uPlot must not range x itself.
      scales: { x: { time: false, auto: false }, y: { range: [0, FULL] } },
      axes: [{ label: 'simulated time [s]', size: 40 }, { size: 48 }],
      series: [
        {},
        { label: 'pedal', stroke: '#2563eb', width: 2 },
        { label: 'steering', stroke: '#9333ea', width: 2 },
        { label: 'throttle', stroke: '#f59e0b', width: 2 },
        { label: 'drive 1', stroke: '#16a34a', width: 2 },
        { label: 'drive 2', stroke: '#dc2626', width: 2, dash: [6, 3] },
      ],
    };
    plot = new uPlot(opts, cols, el);
    new ResizeObserver(() => plot.setSize(size())).observe(el);
  }
  function frame() {
    if (dirty && plot) {
      const t1 = cols[0].length ? cols[0][cols[0].length - 1] : 0;
      plot.setData(cols, false);
      plot.setScale('x', { min: Math.max(0, t1 - CHART_SECONDS), max: Math.max(CHART_SECONDS, t1) });
      dirty = false;
    }
    requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);
  return {
    make,
    clear() { cols.forEach((c) => { c.length = 0; }); dirty = true; },
    times: () => cols[0].slice(),
    push(s) {
      const n = cols[0].length;
      if (n && s.t < cols[0][n - 1]) this.clear();
      // Two messages at one time (a command between two slices): the later wins.
      if (n && s.t === cols[0][n - 1]) cols.forEach((c) => c.pop());
      cols[0].push(s.t);
      cols[1].push(s.pedal);
      cols[2].push(s.steering);
      cols[3].push(s.throotle);
      cols[4].push(s.dac1);
      cols[5].push(s.dac2);
      while (cols[0].length && cols[0][0] < s.t - CHART_SECONDS - 1) cols.forEach((c) => c.shift());
      dirty = true;
    },
  };
})();

// --- the controls --------------------------------------------------------
const dragging = { pedal: false, steering: false };

function slider(name) {
  const el = $(name);
  let timer = 0;
  let pending = null;
  const flush = () => {
    timer = 0;
    if (pending != null) send({ type: name, code: pending });
    pending = null;
  };
  // At most 20 commands a second while the slider moves, and the last
  // position always.
  el.addEventListener('input', () => {
    dragging[name] = true;
    pending = Number(el.value);
    $(`${name}-code`).textContent = pending;
    $(`${name}-volts`).textContent = volts(pending);
    if (!timer) timer = setTimeout(flush, 50);
  });
  el.addEventListener('change', () => {
    pending = Number(el.value);
    clearTimeout(timer);
    flush();
    dragging[name] = false;
  });
}

function buildSwitches() {
  const box = $('switches');
  for (const [input, outputs] of SWITCHES) {
    const row = document.createElement('div');
    row.className = 'switch';
    row.id = `sw-${input}`;
    row.innerHTML = `<button class="toggle" aria-pressed="false" title="Drive ${input} high or low">${input}</button>
      <button class="float" title="Leave ${input} floating">float</button>
      <span class="arrow">→</span>
      ${outputs.map((p) => `<span class="lamp" data-pin="${p}">${p}</span>`).join('')}
      <span class="lamp input" data-pin="${input}" title="${input}">in</span>`;
    row.querySelector('.toggle').addEventListener('click', () => {
      const high = last && last.pins[input] === '1';
      send({ type: 'input', pin: input, level: high ? 'low' : 'high' });
    });
    row.querySelector('.float').addEventListener('click', () => send({ type: 'input', pin: input, level: 'floating' }));
    box.append(row);
  }
  $('held').innerHTML = HELD.map((p) => `<span class="lamp" data-pin="${p}">${p}</span>`).join('');
  $('captures').innerHTML = [1, 2, 3, 4]
    .map((i) => `<div><label>CH${i} · ${['PE9', 'PE11', 'PE13', 'PE14'][i - 1]}</label><b id="cap${i}">–</b><small>µs</small></div>`)
    .join('');
  for (const id of ['stray-irq', 'holdoff-irq']) $(id).innerHTML = IRQS.map((n) => `<option>${n}</option>`).join('');
  $('stray-irq').value = 'TIM1_CC';
}

// The frame as the receiver wants it: first byte, a length counting the
// whole frame, the payload, and the sum of the others mod 256.
function composeFrame() {
  const parse = (text) => text.trim().split(/[\s,]+/).filter(Boolean).map((t) => {
    if (!/^(0x)?[0-9a-f]{1,2}$/i.test(t)) throw new Error(`'${t}' is not a hex byte`);
    return parseInt(t.replace(/^0x/i, ''), 16);
  });
  const first = parse($('frame-first').value);
  if (first.length !== 1) throw new Error('the first byte is one hex byte');
  const payload = parse($('frame-payload').value);
  if (payload.length + 3 > MAX_FRAME)
    throw new Error(`a frame has at most ${MAX_FRAME} bytes: at most ${MAX_FRAME - 3} payload bytes, got ${payload.length}`);
  const bytes = [first[0], payload.length + 3, ...payload];
  let sum = bytes.reduce((a, b) => a + b, 0) & 0xff;
  if ($('frame-spoil').checked) sum = (sum + 1) & 0xff;
  return [...bytes, sum];
}
function previewFrame() {
  try {
    $('frame-preview').textContent = composeFrame().map(hex).join(' ');
    $('frame-preview').classList.remove('bad');
    $('frame-send').disabled = false;
  } catch (e) {
    $('frame-preview').textContent = e.message;
    $('frame-preview').classList.add('bad');
    $('frame-send').disabled = true;
  }
}

// `write <name>[<index>] <value>`, as a scenario or a debugger writes it.
function writeVariable() {
  const name = $('write-name').value.trim();
  const valueText = $('write-value').value.trim();
  const value = /^0x[0-9a-f]{1,8}$/i.test(valueText) ? parseInt(valueText, 16)
    : /^[0-9]{1,10}$/.test(valueText) ? Number(valueText) : NaN;
  if (!Number.isInteger(value) || value > 0xffffffff) {
    showError(`'${valueText}' is not a value from 0 to 0xFFFFFFFF`);
    return;
  }
  const msg = { type: 'write', name, value };
  const index = $('write-index').value.trim();
  if (index !== '') msg.index = Number(index);
  send(msg);
}

function wire() {
  slider('pedal');
  slider('steering');
  $('pause').addEventListener('click', () => send({ type: last && last.paused ? 'run' : 'pause' }));
  $('step').addEventListener('click', () => send({ type: 'step', ms: 100 }));
  $('speed').addEventListener('change', () => {
    const factor = Number($('speed').value);
    if (!(factor >= 0.01 && factor <= 100)) {
      showError('the speed is from 0.01 to 100 times real time');
      return;
    }
    send({ type: 'speed', factor });
  });
  $('write-send').addEventListener('click', writeVariable);
  $('reset').addEventListener('click', () => send({ type: 'reset', crystal: 'present' }));
  $('reset-no-crystal').addEventListener('click', () => send({ type: 'reset', crystal: 'absent' }));
  for (const id of ['frame-first', 'frame-payload', 'frame-spoil']) $(id).addEventListener('input', previewFrame);
  previewFrame();
  $('frame-send').addEventListener('click', () => {
    try {
      send({ type: 'serial', bytes: composeFrame() });
    } catch (e) {
      showError(e.message);
    }
  });
  $('serial-framing').addEventListener('click', () => send({ type: 'serial_error', kind: 'framing' }));
  $('serial-noise').addEventListener('click', () => send({ type: 'serial_error', kind: 'noise' }));
  $('pulse-send').addEventListener('click', () => {
    const period = Number($('pulse-period').value);
    send({
      type: 'pulse',
      pin: $('pulse-pin').value,
      width_us: Number($('pulse-width').value),
      period_us: period,
      count: period === 0 ? 1 : Number($('pulse-count').value),
    });
  });
  $('fault-bus').addEventListener('click', () => send({ type: 'fault', kind: 'bus' }));
  $('fault-irq').addEventListener('click', () => send({ type: 'fault', kind: 'irq', irq: $('stray-irq').value }));
  $('fault-holdoff').addEventListener('click', () =>
    send({ type: 'fault', kind: 'holdoff', irq: $('holdoff-irq').value, ms: Number($('holdoff-ms').value) }));
  $('pin').addEventListener('click', () => send({ type: 'pin' }));
  const setHref = () => { $('download').href = $('with-pins').checked ? '/session.scn?pins=1' : '/session.scn'; };
  $('with-pins').addEventListener('change', setHref);
  setHref();
}

buildSwitches();
wire();
chart.make();
connect();
