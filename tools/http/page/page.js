// The live view of /shm_tavo: the layout from /api/fields (kept by the
// browser until the server changes it), the values from /api/events (all
// first, then only what changed), plots through Chart.js 2 (Debian 11) or 3
// (Debian 12), whichever the server has; a field added to the plot comes
// with its past from /api/history. The table draws only the rows on
// screen: a change off screen touches no element. Every text of the region
// goes into the page as text (textContent), never as markup.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const palette = ['#0969da', '#cf222e', '#1a7f37', '#8250df', '#bf8700', '#1b7c83', '#e16f24', '#6e7781'];
  const maxPoints = 200000;
  // Rows drawn beyond each edge of the screen, so that a short scroll shows
  // rows already there.
  const spareRows = 10;
  // How long a changed value stays marked.
  const markS = 1;
  // The drawn cells take new values at most this often, however often the
  // server polls: each write costs the browser a frame.
  const redrawMs = 250;
  const state = {
    fields: [], byOffset: new Map(), matching: [], drawn: [], rowHeight: 0, first: -1, last: -1, scrollQueued: false,
    plotted: new Map(), paused: false, windowS: 300, intervalMs: 500, start: performance.now(), chart: null,
    chartMajor: 0, colour: 0, marked: new Set(), updatedText: '', lastValuesS: 0,
    pending: new Set(), redrawAt: 0, redrawQueued: false, sampling: 0, clockOffsetMs: 0, completeFromMs: 0,
  };

  const now = () => (performance.now() - state.start) / 1000;
  // The server's clock (Unix seconds), as its events tell it.
  const serverNow = () => (Date.now() + state.clockOffsetMs) / 1000;
  const hex = (offset) => '0x' + offset.toString(16).toUpperCase().padStart(4, '0');
  const shown = (field) => (field.scaled !== undefined ? field.scaled : field.value) ?? '';

  // ---- the table -----------------------------------------------------------

  function cell(row, text, className) {
    const td = document.createElement('td');
    td.textContent = text;
    if (className) td.className = className;
    row.appendChild(td);
    return td;
  }

  function makeRow(field) {
    const row = document.createElement('tr');
    row.dataset.offset = field.offset;
    row.dataset.kind = field.kind;
    if (field.name) row.dataset.name = field.name;
    cell(row, String(field.offset));
    cell(row, hex(field.offset));
    cell(row, field.name || '');
    cell(row, field.kind);
    field.cell = cell(row, shown(field), 'value');
    field.cell.title = shown(field);
    if (state.marked.has(field)) field.cell.classList.add('changed');
    cell(row, field.unit || '');
    cell(row, field.description || '');
    if (field.kind !== 'text') row.classList.add('numeric');
    if (state.plotted.has(field.offset)) row.classList.add('plotted');
    if (field.alarm) row.dataset.alarm = field.alarm;
    field.row = row;
    return row;
  }

  function forget(field) {
    field.row = null;
    field.cell = null;
  }

  function build(layout) {
    state.intervalMs = layout.interval_ms;
    for (const field of layout.fields) {
      field.value = field.scaled = undefined;
      field.search = [field.offset, hex(field.offset), field.name || '', field.kind, field.unit || '',
        field.description || ''].join(' ').toLowerCase();
      state.fields.push(field);
      state.byOffset.set(field.offset, field);
    }
    $('count').textContent = layout.fields.length + ' fields' + (layout.map ? ', map ' + layout.map : '');
    $('write-panel').hidden = !layout.writes;
    // One row's height, measured once: every row has it (no cell wraps).
    const body = document.querySelector('#fields tbody');
    const probe = makeRow(state.fields[0]);
    body.replaceChildren(probe);
    state.rowHeight = probe.getBoundingClientRect().height || 24;
    forget(state.fields[0]);
    filter();
  }

  function filter() {
    const words = $('filter').value.toLowerCase().split(/\s+/).filter(Boolean);
    state.matching = state.fields.filter((field) => words.every((word) => field.search.includes(word)));
    $('fields').dataset.matching = state.matching.length;
    state.first = state.last = -1;
    draw();
  }

  // Draws the matching rows that are on screen (and a few beyond), between
  // two spacers that stand for the rest; rows that stay drawn are kept.
  function draw() {
    const body = document.querySelector('#fields tbody');
    const top = body.getBoundingClientRect().top;
    const height = state.rowHeight;
    const first = Math.max(0, Math.floor(-top / height) - spareRows);
    const last = Math.min(state.matching.length, Math.ceil((window.innerHeight - top) / height) + spareRows);
    if (first === state.first && last === state.last) return;
    state.first = first;
    state.last = Math.max(first, last);
    const wanted = state.matching.slice(first, state.last);
    const keep = new Set(wanted);
    for (const field of state.drawn) if (!keep.has(field)) forget(field);
    const rows = wanted.map((field) => field.row || makeRow(field));
    body.replaceChildren(spacer(first * height), ...rows, spacer((state.matching.length - state.last) * height));
    state.drawn = wanted;
  }

  function spacer(height) {
    const row = document.createElement('tr');
    row.className = 'spacer';
    row.style.height = height + 'px';
    return row;
  }

  function scrolled() {
    if (state.scrollQueued) return;
    state.scrollQueued = true;
    requestAnimationFrame(() => {
      state.scrollQueued = false;
      draw();
    });
  }

  function setStatus(what) {
    const labels = { up: 'live', down: 'no region', lost: 'reconnecting…', connecting: 'connecting…' };
    if ($('status').dataset.state === what) return;
    $('status').dataset.state = what;
    $('status').textContent = labels[what];
  }

  // New values: kept for every field, and marked (a class, no animation)
  // until the next sweep after markS; the cells drawn show them at the next
  // redraw.
  function apply(data) {
    const t = now();
    const few = Object.keys(data.values).length < 100;
    for (const [offset, value] of Object.entries(data.values)) {
      const field = state.byOffset.get(Number(offset));
      if (!field) continue;
      field.value = value;
      if (data.scaled[offset] !== undefined) field.scaled = data.scaled[offset];
      if (few) {
        field.changedS = t;
        state.marked.add(field);
      }
      if (field.cell) state.pending.add(field);
    }
    state.lastValuesS = t;
    if (data.time) {
      state.clockOffsetMs = data.time - Date.now();
      for (const [offset, dataset] of state.plotted) {
        if (data.values[offset] === undefined) continue;
        const y = Number(shown(state.byOffset.get(offset)));
        dataset.data.push({ x: 0, y: Number.isFinite(y) ? y : null, t: data.time / 1000 });
      }
    }
    if (state.redrawQueued || !state.pending.size) return;
    state.redrawQueued = true;
    setTimeout(redraw, Math.max(0, state.redrawAt + redrawMs - performance.now()));
  }

  function redraw() {
    state.redrawQueued = false;
    state.redrawAt = performance.now();
    for (const field of state.pending) {
      if (!field.cell) continue;
      field.cell.textContent = field.cell.title = shown(field);
      if (state.marked.has(field)) field.cell.classList.add('changed');
    }
    state.pending.clear();
  }

  // Once a second: unmarks what has not changed for markS, and tells in the
  // header when the values last changed (to the second, so at most once a
  // second whatever the interval).
  function sweep() {
    const t = now();
    for (const field of state.marked) {
      if (t - field.changedS < markS) continue;
      state.marked.delete(field);
      if (field.cell) field.cell.classList.remove('changed');
    }
    if (!state.lastValuesS) return;
    const text = 'changed ' + new Date(Date.now() - (t - state.lastValuesS) * 1000).toLocaleTimeString();
    if (text !== state.updatedText) $('updated').textContent = state.updatedText = text;
  }

  // The region stale (a heartbeat of the map stood still): the badge shows,
  // the values dim.
  function setLive(live) {
    $('liveness').hidden = live;
    document.body.classList.toggle('stale', !live);
  }

  // A row in alarm (past its low or high) is marked until it clears.
  function setAlarm(data) {
    const field = state.byOffset.get(data.offset);
    if (!field) return;
    field.alarm = data.alarm === 'ok' ? undefined : data.alarm;
    if (!field.row) return;   // not drawn now: makeRow marks it when it is
    if (field.alarm) field.row.dataset.alarm = field.alarm;
    else delete field.row.dataset.alarm;
  }

  function connect() {
    const events = new EventSource('api/events');
    events.addEventListener('liveness', (event) => setLive(JSON.parse(event.data).live));
    events.addEventListener('alarm', (event) => setAlarm(JSON.parse(event.data)));
    events.addEventListener('values', (event) => apply(JSON.parse(event.data)));
    events.addEventListener('status', (event) => setStatus(JSON.parse(event.data).up ? 'up' : 'down'));
    events.addEventListener('error', () => setStatus('lost'));
  }

  // ---- the plot ----------------------------------------------------------

  // Fields of one unit share a y axis; a field without a unit has its own.
  const axisOf = (field) => (field.unit ? 'unit ' + field.unit : 'field ' + field.offset);

  function makeChart() {
    // Chart.js 3 tells its version; 2 does not, but has defaults.global.
    const Chart = window.Chart;
    if (Chart && Chart.version) state.chartMajor = parseInt(Chart.version, 10);
    else if (Chart && Chart.defaults && Chart.defaults.global) state.chartMajor = 2;
    if (state.chartMajor < 2) {
      $('no-chart').hidden = false;
      return;
    }
    $('plot').dataset.chartjs = state.chartMajor;
    let options;
    if (state.chartMajor >= 3) {
      options = {
        animation: false, responsive: true, maintainAspectRatio: false, parsing: false, normalized: true,
        scales: {}, plugins: { legend: { position: 'bottom' }, decimation: { enabled: true, algorithm: 'min-max' } },
        elements: { point: { radius: 0 }, line: { tension: 0, borderWidth: 1.5, fill: false } },
      };
    } else {
      // Chart.js 2: axes as lists, no style element of its own (the page's
      // policy allows none it would add).
      window.Chart.platform.disableCSSInjection = true;
      options = {
        animation: { duration: 0 }, responsive: true, maintainAspectRatio: false, legend: { position: 'bottom' },
        scales: { xAxes: [], yAxes: [] },
        elements: { point: { radius: 0 }, line: { tension: 0, borderWidth: 1.5, fill: false } },
      };
    }
    state.chart = new window.Chart($('plot').getContext('2d'), { type: 'line', data: { datasets: [] }, options });
    setAxes();
  }

  // The x axis (seconds before now, so that its ticks fall on round
  // seconds) and one y axis per unit plotted, alternating left and right.
  function setAxes() {
    const ago = (value) => (value === 0 ? 'now' : value + ' s');
    const units = new Map();
    for (const dataset of state.plotted.values()) units.set(dataset.yAxisID, dataset.field.unit || '');
    if (!units.size) units.set('y', '');
    const ids = [...units.keys()];
    $('plot').dataset.axes = state.plotted.size ? ids.length : 0;
    const side = (n) => (n % 2 ? 'right' : 'left');
    const min = -windowSeconds(), max = 0;
    if (state.chartMajor >= 3) {
      const scales = { x: { type: 'linear', min, max, ticks: { callback: ago } } };
      ids.forEach((id, n) => {
        scales[id] = { type: 'linear', position: side(n), grid: { drawOnChartArea: n === 0 },
          title: { display: units.get(id) !== '', text: units.get(id) } };
      });
      state.chart.options.scales = scales;
    } else {
      const scales = state.chart.options.scales;
      scales.xAxes = [{ id: 'x', type: 'linear', ticks: { min, max, callback: ago } }];
      scales.yAxes = ids.map((id, n) => ({ id, type: 'linear', position: side(n), gridLines: { drawOnChartArea: n === 0 },
        scaleLabel: { display: units.get(id) !== '', labelString: units.get(id) } }));
    }
  }

  // The window's length; for the whole history, back to where it is complete.
  function windowSeconds() {
    if (state.windowS !== 'all') return state.windowS;
    return Math.max(1, Math.ceil(serverNow() - state.completeFromMs / 1000));
  }

  // The field's past from the server, before the points the events brought.
  async function fillFromHistory(dataset) {
    try {
      const response = await fetch('api/history?field=' + dataset.field.offset, { cache: 'no-store' });
      if (!response.ok) return;
      const answer = await response.json();
      const [past] = answer.fields;
      const texts = past.scaled || past.values;
      const firstLive = dataset.data.length ? dataset.data[0].t : Infinity;
      const points = [];
      past.times.forEach((ms, n) => {
        const y = Number(texts[n]);
        if (ms / 1000 < firstLive) points.push({ x: 0, y: Number.isFinite(y) ? y : null, t: ms / 1000 });
      });
      dataset.data.unshift(...points);
      state.completeFromMs = answer.complete_from;
      $('complete').textContent = 'history complete from ' + new Date(answer.complete_from).toLocaleString();
      if (dataset.data.length) $('plot').dataset.from = Math.round(dataset.data[0].t * 1000);
      setAxes();
      sample();
    } catch (error) {
      $('complete').textContent = 'no history: ' + error;
    }
  }

  // The link to the CSV of what the plot shows: its fields over its window.
  function setDownload() {
    const fields = [...state.plotted.keys()].map((offset) => 'field=' + offset);
    const since = state.windowS === 'all' ? '' : '&since=-' + state.windowS;
    $('download').href = fields.length ? 'api/history?format=csv&' + fields.join('&') + since : '';
  }

  function toggle(field) {
    $('plot-panel').hidden = false;
    if (!state.chart) makeChart();
    if (!state.chart) return;
    const datasets = state.chart.data.datasets;
    if (state.plotted.has(field.offset)) {
      const dataset = state.plotted.get(field.offset);
      datasets.splice(datasets.indexOf(dataset), 1);
      state.plotted.delete(field.offset);
      if (field.row) field.row.classList.remove('plotted');
    } else {
      const colour = palette[state.colour++ % palette.length];
      const label = (field.name || String(field.offset)) + (field.unit ? ' (' + field.unit + ')' : '');
      const dataset = {
        label, data: [], borderColor: colour, backgroundColor: colour, fill: false, field, yAxisID: axisOf(field),
        steppedLine: true, stepped: true,
      };
      datasets.push(dataset);
      state.plotted.set(field.offset, dataset);
      if (field.row) field.row.classList.add('plotted');
      fillFromHistory(dataset);
    }
    setDownload();
    setAxes();
    listPlotted();
    // The plot's clock runs only while something is plotted.
    if (state.plotted.size && !state.sampling) state.sampling = setInterval(sample, state.intervalMs);
    if (!state.plotted.size && state.sampling) state.sampling = clearInterval(state.sampling) || 0;
    sample();
  }

  function listPlotted() {
    const list = $('plotted');
    list.replaceChildren();
    for (const dataset of state.plotted.values()) {
      const item = document.createElement('li');
      item.textContent = dataset.label;
      item.style.borderColor = dataset.borderColor;
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.textContent = '×';
      remove.title = 'take it off the plot';
      remove.addEventListener('click', () => toggle(dataset.field));
      item.appendChild(remove);
      list.appendChild(item);
    }
  }

  // Redraws the plot at each interval: every point placed by its time
  // before now, each field's last value held until now.
  function sample() {
    if (!state.chart || !state.plotted.size) return;
    const t = serverNow();
    let points = 0;
    for (const dataset of state.plotted.values()) {
      const data = dataset.data;
      if (data.length && data[data.length - 1].now) data.pop();
      while (data.length > maxPoints) data.shift();
      if (data.length) data.push({ x: 0, y: data[data.length - 1].y, t, now: true });
      points += data.length;
    }
    const canvas = $('plot');
    canvas.dataset.series = state.plotted.size;
    canvas.dataset.points = points;
    if (state.paused) return;
    for (const dataset of state.plotted.values())
      for (const point of dataset.data) point.x = point.t - t;
    if (state.windowS === 'all') setAxes();
    state.chart.update();
  }

  // ---- writes ------------------------------------------------------------

  async function write(event) {
    event.preventDefault();
    const target = $('write-target').value.trim();
    const text = $('write-text').value;
    const body = /^(0x[0-9a-f]+|\d+)$/i.test(target) ? { offset: target, text } : { name: target, value: text };
    const result = $('write-result');
    try {
      const response = await fetch('api/write', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      const answer = await response.json();
      result.dataset.ok = String(response.ok);
      result.textContent = response.ok ? 'written (status 0)' : (answer.error || 'status ' + answer.status);
    } catch (error) {
      result.dataset.ok = 'false';
      result.textContent = String(error);
    }
  }

  async function start() {
    $('filter').addEventListener('input', filter);
    window.addEventListener('scroll', scrolled, { passive: true });
    window.addEventListener('resize', scrolled);
    document.querySelector('#fields tbody').addEventListener('click', (event) => {
      const row = event.target.closest('tr.numeric');
      if (row) toggle(state.byOffset.get(Number(row.dataset.offset)));
    });
    $('pause').addEventListener('click', () => {
      state.paused = !state.paused;
      $('pause').textContent = state.paused ? 'Resume' : 'Pause';
      if (!state.paused) sample();
    });
    $('window').addEventListener('change', () => {
      const chosen = $('window').value;
      state.windowS = chosen === 'all' ? 'all' : Number(chosen);
      setAxes();
      setDownload();
      sample();
    });
    $('clear').addEventListener('click', () => {
      for (const dataset of [...state.plotted.values()]) toggle(dataset.field);
    });
    $('write-form').addEventListener('submit', write);
    // The layout is the server's until it restarts: the browser asks
    // whether it still holds it (ETag) and mostly gets 304.
    const response = await fetch('api/fields', { cache: 'no-cache' });
    build(await response.json());
    connect();
    setInterval(sweep, 1000);
  }

  start().catch((error) => {
    setStatus('lost');
    $('count').textContent = 'the fields could not be loaded: ' + error;
  });
})();
