'use strict';
const mbps = (bps) => (bps / 1e6).toFixed(1);
// Any figure the database holds is shown, even a time no date can hold.
const when = (unix) => {
  const date = new Date(unix * 1000);
  return isNaN(date) ? String(unix) : date.toISOString().replace('T', ' ').slice(0, 16);
};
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

async function showLine(line, row) {
  document.querySelectorAll('#fleet tbody tr').forEach((r) => r.classList.remove('chosen'));
  row.classList.add('chosen');
  const q = new URLSearchParams({ sn: line.host, nic: line.line, mode: line.mode });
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
        x: { type: 'linear', ticks: { callback: (v) => when(v) } },
        rate: { type: 'linear', position: 'left', beginAtZero: true, title: { display: true, text: 'Mb/s' } },
        loss: { type: 'linear', position: 'right', beginAtZero: true, grid: { drawOnChartArea: false },
                title: { display: true, text: 'loss (%)' } },
      },
    },
  });
}

async function main() {
  const lines = await getJson('/api/lines');
  const body = document.querySelector('#fleet tbody');
  for (const line of lines) {
    try {
      addLine(body, line);
    } catch (err) {
      report(err);  // one row that cannot be drawn hides no other
    }
  }
  if (lines.length > 0) await showLine(lines[0], body.rows[0]);
  else document.getElementById('status').textContent = 'No reports yet.';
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
  row.addEventListener('click', () => showLine(line, row).catch(report));
}

function report(err) {
  document.getElementById('status').textContent = String(err);
  console.error(err);
}

main().catch(report);
