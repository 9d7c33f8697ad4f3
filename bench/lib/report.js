'use strict';
// The three outputs of a run: the console table, the JSON results file and the SVG
// chart of speed relative to JSON.

const { speedRatio } = require('./harness');

const DIRECTIONS = ['decode', 'encode'];

function formatRate(value) {
  if (value === undefined || value === null || !Number.isFinite(value)) return '-';
  if (value >= 1e6) return `${(value / 1e6).toFixed(2)}M`;
  if (value >= 1e3) return `${(value / 1e3).toFixed(1)}k`;
  return value >= 100 ? value.toFixed(0) : value.toFixed(1);
}

function formatRatio(value) {
  return value === undefined || value === null || !Number.isFinite(value) ? '-' : `${value.toFixed(2)}x`;
}

function pad(text, width, right = false) {
  const s = String(text);
  return right ? s.padStart(width) : s.padEnd(width);
}

// ops/s, MB/s (of the codec's own bytes) and the ratios, filled into each result.
function addRatios(payloadResult) {
  const { results } = payloadResult;
  for (const direction of DIRECTIONS) {
    const json = results.JSON && results.JSON[direction];
    const msgpackr = results.msgpackr && results.msgpackr[direction];
    const floor = results.floor && results.floor[direction];
    for (const result of Object.values(results)) {
      const timing = result[direction];
      if (!timing || !timing.ns) continue;
      timing.opsPerSec = 1e9 / timing.ns;
      timing.mbPerSec = (result.bytes * 1e3) / timing.ns;
      if (json && json.ns) timing.vsJson = speedRatio(json, timing);
      if (msgpackr && msgpackr.ns) timing.vsMsgpackr = speedRatio(msgpackr, timing);
      if (floor && floor.ns) timing.vsFloor = 1 / speedRatio(floor, timing);
    }
  }
}

function formatTable(run) {
  const lines = [];
  const header = [pad('codec', 10), pad('bytes', 9, true)];
  for (const direction of DIRECTIONS) {
    header.push(pad(`${direction} ops/s`, 14, true), pad('MB/s', 8, true), pad('xJSON', 7, true), pad('/floor', 7, true));
  }
  lines.push(`etfcodec benchmark: Node ${run.machine.node} (V8 ${run.machine.v8}), ${run.machine.cpu} x${run.machine.cores}${run.quick ? ', quick' : ''}`);
  lines.push('xJSON: speed relative to JSON (higher is faster). /floor: time relative to the Node-API floor (1.00x is the floor).');
  for (const payload of run.payloads) {
    lines.push('');
    lines.push(`${payload.name}: ${payload.description} (${payload.etfBytes} bytes of terms)`);
    lines.push(`  ${header.join(' ')}`);
    for (const [name, result] of Object.entries(payload.results)) {
      const cells = [pad(name, 10), pad(result.bytes ?? '-', 9, true)];
      for (const direction of DIRECTIONS) {
        const t = result[direction];
        if (!t || t.error) {
          cells.push(pad(t && t.error ? `(${t.error.slice(0, 40)})` : '-', 39, true));
          continue;
        }
        cells.push(pad(formatRate(t.opsPerSec), 14, true), pad(formatRate(t.mbPerSec), 8, true),
          pad(formatRatio(t.vsJson), 7, true), pad(name === 'etfcodec' || name === 'native' || name === 'Erlang' ? formatRatio(t.vsFloor) : '', 7, true));
      }
      lines.push(`  ${cells.join(' ')}`);
    }
  }
  return lines.join('\n');
}

// ---------------------------------------------------------------------------------
// SVG: one panel per direction, one group of horizontal bars per payload, on a log
// scale of speed relative to JSON (the line at 1x).

const CHART_CODECS = [
  { name: 'etfcodec', color: '#c0392b' },
  { name: 'msgpackr', color: '#2980b9' },
  { name: 'v8', color: '#7f8c8d' },
  { name: 'Erlang', color: '#8e44ad' },
  { name: 'floor', color: '#27ae60', hollow: true },
];

function escapeXml(text) {
  return String(text).replace(/[<>&"]/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', '"': '&quot;' })[c]);
}

function chartRange(run) {
  let low = 0.5;
  let high = 2;
  for (const payload of run.payloads) {
    for (const { name } of CHART_CODECS) {
      for (const direction of DIRECTIONS) {
        const ratio = payload.results[name] && payload.results[name][direction] && payload.results[name][direction].vsJson;
        if (ratio > 0) { low = Math.min(low, ratio); high = Math.max(high, ratio); }
      }
    }
  }
  return [2 ** Math.floor(Math.log2(low)), 2 ** Math.ceil(Math.log2(high))];
}

function formatSvg(run) {
  const barHeight = 7;
  const groupGap = 10;
  const labelWidth = 92;
  const panelWidth = 330;
  const top = 70;
  const codecs = CHART_CODECS.filter(({ name }) => run.payloads.some((p) => p.results[name]));
  const groupHeight = codecs.length * barHeight + groupGap;
  const height = top + run.payloads.length * groupHeight + 40;
  const width = labelWidth + 2 * panelWidth + 40;
  const [low, high] = chartRange(run);
  const scale = (ratio) => (Math.log2(ratio) - Math.log2(low)) / (Math.log2(high) - Math.log2(low)) * (panelWidth - 20);
  const out = [];
  out.push(`<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}" font-family="sans-serif" font-size="10">`);
  out.push(`<rect width="${width}" height="${height}" fill="#fff"/>`);
  out.push(`<text x="10" y="16" font-size="12" font-weight="bold">${escapeXml(`Speed relative to JSON (log scale, higher is faster) - Node ${run.machine.node}`)}</text>`);
  out.push(`<text x="10" y="30" fill="#555">${escapeXml(`${run.machine.cpu}, ${run.machine.cores} cores, ${run.machine.platform}${run.quick ? ' (quick run)' : ''}`)}</text>`);
  codecs.forEach(({ name, color, hollow }, i) => {
    const x = labelWidth + i * 90;
    out.push(`<rect x="${x}" y="38" width="10" height="8" fill="${hollow ? 'none' : color}" stroke="${color}"/>`);
    out.push(`<text x="${x + 14}" y="46">${escapeXml(name === 'floor' ? 'Node-API floor' : name)}</text>`);
  });
  DIRECTIONS.forEach((direction, panel) => {
    const x0 = labelWidth + panel * (panelWidth + 20);
    out.push(`<text x="${x0}" y="${top - 2}" font-weight="bold">${direction}</text>`);
    for (let tick = low; tick <= high; tick *= 2) {
      const x = x0 + scale(tick);
      out.push(`<line x1="${x}" y1="${top}" x2="${x}" y2="${height - 30}" stroke="${tick === 1 ? '#000' : '#ddd'}"/>`);
      out.push(`<text x="${x}" y="${height - 18}" text-anchor="middle" fill="#555">${tick >= 1 ? tick : `1/${1 / tick}`}x</text>`);
    }
    run.payloads.forEach((payload, row) => {
      const y0 = top + row * groupHeight + groupGap / 2;
      if (panel === 0) out.push(`<text x="${labelWidth - 6}" y="${y0 + (codecs.length * barHeight) / 2 + 3}" text-anchor="end">${escapeXml(payload.name)}</text>`);
      codecs.forEach(({ name, color, hollow }, i) => {
        const ratio = payload.results[name] && payload.results[name][direction] && payload.results[name][direction].vsJson;
        if (!(ratio > 0)) return;
        const start = x0 + scale(Math.max(low, Math.min(1, ratio)));
        const end = x0 + scale(Math.max(1, ratio));
        const y = y0 + i * barHeight;
        out.push(`<rect x="${start.toFixed(1)}" y="${y}" width="${Math.max(0.5, end - start).toFixed(1)}" height="${barHeight - 1}" fill="${hollow ? 'none' : color}" stroke="${hollow ? color : 'none'}"><title>${escapeXml(`${name} ${direction} ${payload.name}: ${ratio.toFixed(2)}x JSON`)}</title></rect>`);
      });
    });
  });
  out.push('</svg>');
  return `${out.join('\n')}\n`;
}

module.exports = { addRatios, formatTable, formatSvg };
