'use strict';
const mbps = (bps) => (bps / 1e6).toFixed(1);
// Any figure the database holds is shown, even a time no date can hold.
const when = (unix) => {
  const date = new Date(unix * 1000);
  return isNaN(date) ? String(unix) : date.toISOString().replace('T', ' ').slice(0, 16);
};
// The page's state lives in its address, so that a view can be bookmarked
// and every control is a link.
const state = new URLSearchParams(location.search);
const defaults = { show: 'all', sort: 'host', range: 'week' };
const chosen = (key) => state.get(key) || defaults[key];
const shows = {
  all: null,
  attention: ['short', 'stale', 'failed'],
  short: ['short'],
  stale: ['stale'],
  failed: ['failed'],
};
// Worst first.
const severity = ['failed', 'short', 'stale', 'no contract', 'meets'];
const sortKeys = {
  host: (l) => [l.host, l.line, l.mode],
  line: (l) => [l.line, l.host, l.mode],
  verdict: (l) => [severity.indexOf(l.verdict), l.host, l.line, l.mode],
  last: (l) => [l.et, l.host, l.line, l.mode],
};
const day = 24 * 3600;
const spans = { day, week: 7 * day, month: 30 * day, year: 365 * day };
let chart = null;

function cell(row, text, cls) {
  const td = row.insertCell();
  td.textContent = text;
  if (cls) td.className = cls;
}

async function getJson(url) {
  const res = await fetch(url);
  if (!res.ok) throw new Error(url + ': ' + res.status + ' ' + (await res.text()));
  return res.json();
}

// Points each control at the address of the view it chooses; the chosen
// sort's column links to its reverse.
function linkControls() {
  for (const a of document.querySelectorAll('a[data-key]')) {
    const { key, value } = a.dataset;
    const now = chosen(key);
    const next = key === 'sort' && now === value ? '-' + value : value;
    const q = new URLSearchParams(state);
    if (next === defaults[key]) q.delete(key);
    else q.set(key, next);
    a.href = String(q) ? '?' + q : location.pathname;
    const current = now.replace(/^-/, '') === value;
    if (key === 'sort') {
      if (current) a.parentElement.setAttribute('aria-sort', now === value ? 'ascending' : 'descending');
      else a.parentElement.removeAttribute('aria-sort');
    } else if (current) {
      a.setAttribute('aria-current', 'true');
    } else {
      a.removeAttribute('aria-current');
    }
  }
}

function compare(a, b) {
  for (let i = 0; i < a.length; ++i) {
    if (a[i] < b[i]) return -1;
    if (a[i] > b[i]) return 1;
  }
  return 0;
}

// The lines the table shows, in its order.
function shownLines(lines) {
  const verdicts = shows[chosen('show')];
  const sort = chosen('sort');
  const key = sortKeys[sort.replace(/^-/, '')] || sortKeys.host;
  const shown = lines.filter((l) => !verdicts || verdicts.includes(l.verdict));
  shown.sort((a, b) => compare(key(a), key(b)));
  return sort.startsWith('-') ? shown.reverse() : shown;
}

function chooseLine(line, row) {
  state.set('sn', line.host);
  state.set('nic', line.line);
  state.set('mode', line.mode);
  history.replaceState(null, '', '?' + state);
  linkControls();
  showLine(line, row).catch(report);
}

// The chart ends at the line's last test, so a stale line still shows its
// last tests.
async function showLine(line, row) {
  document.querySelectorAll('#fleet tbody tr').forEach((r) => r.classList.remove('chosen'));
  if (row) row.classList.add('chosen');
  const span = spans[chosen('range')] || spans[defaults.range];
  // The bound stays a whole number the API can read, whatever the line's end.
  const from = Math.max(line.et - span + 1, Number.MIN_SAFE_INTEGER);
  const q = new URLSearchParams({ sn: line.host, nic: line.line, mode: line.mode, from });
  const records = await getJson('/api/records?' + q);
  document.getElementById('chart-title').textContent = line.host + ' ' + line.line + ' ' + line.mode;
  const series = (label, key, color, extra) => Object.assign({
    label, borderColor: color, backgroundColor: color, pointRadius: 2, yAxisID: 'rate',
    data: records.map((r) => ({ x: r.et, y: key === 'alr' ? r[key] * 100 : r[key] / 1e6 })),
  }, extra || {});
  const datasets = [
    series('application', 'abw', '#8ab'),
    series('application p95', 'abw_95', '#258'),
    series('NIC', 'nbw', '#db8'),
    series('NIC p95', 'nbw_95', '#b62'),
    series('contracted', 'ebw', '#2a2', { borderDash: [6, 4], pointRadius: 0 }),
    series('loss (%)', 'alr', '#c22', { yAxisID: 'loss', borderWidth: 1 }),
  ];
  if (chart) chart.destroy();
  chart = new Chart(document.getElementById('chart'), {
    type: 'line',
    data: { datasets },
    options: {
      animation: false,
      maintainAspectRatio: false,
      scales: {
        x: { type: 'linear', min: from, max: line.et, ticks: { callback: (v) => when(v) } },
        rate: { type: 'linear', position: 'left', beginAtZero: true, title: { display: true, text: 'Mb/s' } },
        loss: { type: 'linear', position: 'right', beginAtZero: true, grid: { drawOnChartArea: false },
                title: { display: true, text: 'loss (%)' } },
      },
    },
  });
  const points = chart.getDatasetMeta(0).data.length;
  document.getElementById('chart-count').textContent =
    points + (points === 1 ? ' test' : ' tests') + ' up to ' + when(line.et);
}

async function main() {
  linkControls();
  const lines = await getJson('/api/lines');
  const body = document.querySelector('#fleet tbody');
  const shown = shownLines(lines);
  const rows = new Map();
  for (const line of shown) {
    try {
      rows.set(line, addLine(body, line));
    } catch (err) {
      report(err);  // one row that cannot be drawn hides no other
    }
  }
  const named = (l) => l.host === state.get('sn') && l.line === state.get('nic') && l.mode === state.get('mode');
  const line = lines.find(named) || shown[0];
  if (line) await showLine(line, rows.get(line));
  const status = document.getElementById('status');
  if (lines.length === 0) status.textContent = 'No reports yet.';
  else if (shown.length === 0) status.textContent = 'No line is ' + shows[chosen('show')].join(' or ') + '.';
}

function addLine(body, line) {
  const row = body.insertRow();
  row.dataset.sn = line.host;
  cell(row, line.host);
  cell(row, line.line);
  cell(row, line.mode);
  cell(row, when(line.et));
  cell(row, line.judged_on === 'nbw_95' ? 'NIC' : 'application');
  cell(row, mbps(line[line.judged_on]), 'num');
  cell(row, mbps(line.ebw), 'num');
  cell(row, String(line.ebwp || 100), 'num');
  cell(row, (line.alr * 100).toFixed(2), 'num');
  cell(row, line.verdict, line.verdict.replace(' ', '-'));
  cell(row, line.window_met + ' of ' + line.window_tests, 'num');
  row.addEventListener('click', () => chooseLine(line, row));
  return row;
}

function report(err) {
  document.getElementById('status').textContent = String(err);
  console.error(err);
}

main().catch(report);
