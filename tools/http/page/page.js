// The live view of /shm_tavo: the table from /api/fields, its values kept
// current by /api/events (only what changed arrives), plots through Chart.js
// 2 (Debian 11) or 3 (Debian 12), whichever the server has. Every text of the
// region goes into the page as text (textContent), never as markup.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const palette = ['#0969da', '#cf222e', '#1a7f37', '#8250df', '#bf8700', '#1b7c83', '#e16f24', '#6e7781'];
  const maxPoints = 20000;
  const state = {
    fields: [], byOffset: new Map(), plotted: new Map(), paused: false, windowS: 300,
    intervalMs: 500, start: performance.now(), chart: null, chartMajor: 0, colour: 0,
  };

  const now = () => (performance.now() - state.start) / 1000;
  const hex = (offset) => '0x' + offset.toString(16).toUpperCase().padStart(4, '0');
  const shown = (field) => (field.scaled !== undefined ? field.scaled : field.value);

  function cell(row, text, className) {
    const td = document.createElement('td');
    td.textContent = text;
    if (className) td.className = className;
    row.appendChild(td);
    return td;
  }

  function build(layout) {
    state.intervalMs = layout.interval_ms;
    const body = document.querySelector('#fields tbody');
    const rows = document.createDocumentFragment();
    for (const field of layout.fields) {
      const row = document.createElement('tr');
      row.dataset.offset = field.offset;
      row.dataset.kind = field.kind;
      if (field.name) row.dataset.name = field.name;
      cell(row, String(field.offset));
      cell(row, hex(field.offset));
      cell(row, field.name || '');
      cell(row, field.kind);
      field.cell = cell(row, shown(field), 'value');
      cell(row, field.unit || '');
      cell(row, field.description || '');
      field.row = row;
      field.search = [field.offset, hex(field.offset), field.name || '', field.kind, field.unit || '',
        field.description || ''].join(' ').toLowerCase();
      if (field.kind !== 'text') {
        row.classList.add('numeric');
        row.addEventListener('click', () => toggle(field));
      }
      state.fields.push(field);
      state.byOffset.set(field.offset, field);
      rows.appendChild(row);
    }
    body.replaceChildren(rows);
    $('count').textContent = layout.fields.length + ' fields' + (layout.map ? ', map ' + layout.map : '');
    $('write-panel').hidden = !layout.writes;
    setStatus(layout.up ? 'up' : 'down');
  }

  function filter() {
    const words = $('filter').value.toLowerCase().split(/\s+/).filter(Boolean);
    for (const field of state.fields)
      field.row.hidden = !words.every((word) => field.search.includes(word));
  }

  function setStatus(what) {
    const labels = { up: 'live', down: 'no region', lost: 'reconnecting…', connecting: 'connecting…' };
    $('status').dataset.state = what;
    $('status').textContent = labels[what];
  }

  function apply(data) {
    const few = Object.keys(data.values).length < 100;
    for (const [offset, value] of Object.entries(data.values)) {
      const field = state.byOffset.get(Number(offset));
      if (!field) continue;
      field.value = value;
      if (data.scaled[offset] !== undefined) field.scaled = data.scaled[offset];
      field.cell.textContent = shown(field);
      if (few) {
        field.cell.classList.remove('changed');
        void field.cell.offsetWidth;   // restarts the highlight
        field.cell.classList.add('changed');
      }
    }
    $('updated').textContent = 'updated ' + new Date().toLocaleTimeString();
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
    if (data.alarm === 'ok') delete field.row.dataset.alarm;
    else field.row.dataset.alarm = data.alarm;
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
    const ago = (value) => (value === 0 ? 'now' : value + ' s');
    const line = { tension: 0, borderWidth: 1.5, fill: false };
    let options;
    if (state.chartMajor >= 3) {
      options = {
        animation: false, responsive: true, maintainAspectRatio: false, parsing: false, normalized: true,
        scales: { x: { type: 'linear', ticks: { callback: ago } }, y: { type: 'linear' } },
        plugins: { legend: { position: 'bottom' } },
        elements: { point: { radius: 0 }, line },
      };
    } else {
      // Chart.js 2: axes as lists, no style element of its own (the page's
      // policy allows none it would add).
      window.Chart.platform.disableCSSInjection = true;
      options = {
        animation: { duration: 0 }, responsive: true, maintainAspectRatio: false,
        legend: { position: 'bottom' },
        scales: { xAxes: [{ type: 'linear', ticks: { callback: ago } }], yAxes: [{ type: 'linear' }] },
        elements: { point: { radius: 0 }, line },
      };
    }
    state.chart = new window.Chart($('plot').getContext('2d'), { type: 'line', data: { datasets: [] }, options });
  }

  function setRange(min, max) {
    const options = state.chart.options.scales;
    if (state.chartMajor >= 3) Object.assign(options.x, { min, max });
    else Object.assign(options.xAxes[0].ticks, { min, max });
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
      field.row.classList.remove('plotted');
    } else {
      const colour = palette[state.colour++ % palette.length];
      const label = (field.name || String(field.offset)) + (field.unit ? ' (' + field.unit + ')' : '');
      const dataset = { label, data: [], borderColor: colour, backgroundColor: colour, fill: false, field };
      datasets.push(dataset);
      state.plotted.set(field.offset, dataset);
      field.row.classList.add('plotted');
    }
    listPlotted();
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

  // Each plotted field's value now, one point per interval. The x axis is
  // the time before now, so that its ticks fall on round seconds.
  function sample() {
    if (!state.chart) return;
    const t = now();
    let points = 0;
    for (const dataset of state.plotted.values()) {
      const y = Number(shown(dataset.field));
      dataset.data.push({ x: 0, y: Number.isFinite(y) ? y : null, t });
      while (dataset.data.length > maxPoints || (dataset.data.length && dataset.data[0].t < t - 900)) dataset.data.shift();
      points += dataset.data.length;
    }
    const canvas = $('plot');
    canvas.dataset.series = state.plotted.size;
    canvas.dataset.points = points;
    if (state.paused) return;
    for (const dataset of state.plotted.values())
      for (const point of dataset.data) point.x = point.t - t;
    setRange(-state.windowS, 0);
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
    $('pause').addEventListener('click', () => {
      state.paused = !state.paused;
      $('pause').textContent = state.paused ? 'Resume' : 'Pause';
      if (!state.paused) sample();
    });
    $('window').addEventListener('change', () => {
      state.windowS = Number($('window').value);
      sample();
    });
    $('clear').addEventListener('click', () => {
      for (const dataset of [...state.plotted.values()]) toggle(dataset.field);
    });
    $('write-form').addEventListener('submit', write);
    const response = await fetch('api/fields', { cache: 'no-store' });
    build(await response.json());
    filter();
    connect();
    setInterval(sample, state.intervalMs);
  }

  start().catch((error) => {
    setStatus('lost');
    $('count').textContent = 'the fields could not be loaded: ' + error;
  });
})();
