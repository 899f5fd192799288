'use strict';
// A swarm of `agents` workers, a goal per ten of them and 80 tools, each worker on one goal, some building or
// using a tool; every figure fixed by the seed.
function swarm(agents) {
  let seed = 7 + agents;
  const rand = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
  const goals = Array.from({ length: Math.max(1, agents / 10) }, (_, i) => ({ id: 'g' + i, title: 'Goal ' + i }));
  const contributions = Array.from({ length: 80 }, (_, i) => ({ id: 'c' + i, name: 'tool-' + i, kind: 'tool' }));
  const edges = [];
  const workers = Array.from({ length: agents }, (_, i) => {
    edges.push({ from_id: 'a' + i, to_id: goals[i % goals.length].id, rel: 'works_on', weight: 1 });
    if (rand() < 0.3) edges.push({ from_id: 'a' + i, to_id: 'c' + Math.floor(rand() * 80), rel: 'built', weight: 1 });
    if (rand() < 0.5) edges.push({ from_id: 'a' + i, to_id: 'c' + Math.floor(rand() * 80), rel: 'used', weight: 2 });
    return { id: 'a' + i, name: 'Worker ' + i, status: 'idle' };
  });
  return { agents: workers, goals, contributions, edges };
}

module.exports = { swarm };
