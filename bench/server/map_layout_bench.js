'use strict';
// The Map tab's layout at 100, 300 and 1,000 agents, in node: the first layout of each swarm and the refresh that
// finds it cached. Run: node bench/server/map_layout_bench.js [runs]
const path = require('node:path');
const os = require('node:os');
const { mapLayout } = require(path.join(__dirname, '../../src/server/web/app.js'));

const { swarm } = require(path.join(__dirname, '../../tests/server/web/map_swarm.js'));

function ms(start) { return Number(process.hrtime.bigint() - start) / 1e6; }
function quantile(values, q) {
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

const runs = Math.max(1, Number(process.argv[2]) || 7);
console.log(`node ${process.version}, ${os.cpus().length} cores, load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}, ${runs} runs each`);
console.log('agents  nodes  pair evaluations  layout p50 ms  layout p95 ms  cached p50 ms');
const sizes = [100, 300, 1000];
for (const agents of sizes) mapLayout(swarm(agents));
const times = new Map(sizes.map((n) => [n, { layout: [], cached: [], pairs: 0, nodes: 0 }]));
// Sizes interleaved run by run, so that a change in the machine's load falls on all of them.
for (let run = 0; run < runs; run++) {
  for (const agents of sizes) {
    const answer = swarm(agents);
    const t = times.get(agents);
    const stats = {};
    const cache = {};
    let start = process.hrtime.bigint();
    const { nodes } = mapLayout(answer, cache, stats);
    t.layout.push(ms(start));
    start = process.hrtime.bigint();
    mapLayout(answer, cache);
    t.cached.push(ms(start));
    t.pairs = stats.pairs;
    t.nodes = nodes.length;
  }
}
for (const agents of sizes) {
  const t = times.get(agents);
  console.log([String(agents).padStart(6), String(t.nodes).padStart(6), String(t.pairs).padStart(17),
    quantile(t.layout, 0.5).toFixed(1).padStart(14), quantile(t.layout, 0.95).toFixed(1).padStart(14),
    quantile(t.cached, 0.5).toFixed(2).padStart(14)].join(' '));
}
