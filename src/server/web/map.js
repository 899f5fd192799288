'use strict';

// The Map tab.

const SVG = 'http://www.w3.org/2000/svg';
function svg(tag, attrs, ...children) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) if (v !== undefined && v !== null) node.setAttribute(k, String(v));
  for (const c of children) if (c) node.append(c);
  return node;
}
// The last layout, reused while the map's nodes and edges stay the same.
const mapLayoutCache = {};
// A label's width as the browser draws it: 10 px in the page's font.
let labelContext = null;
function measureLabel(text) {
  if (!labelContext) {
    labelContext = document.createElement('canvas').getContext('2d');
    labelContext.font = '10px ' + getComputedStyle(document.body).fontFamily;
  }
  return Math.ceil(labelContext.measureText(text).width) + 1;
}
// What a scratch copy an agent published from became: the published work derived or copied from it.
function publishedFrom(edges) {
  const out = new Map();
  for (const e of edges) {
    if ((e.rel !== 'derived_from' && e.rel !== 'copied_from') || e.to.kind !== 'contribution' || e.from.kind !== 'contribution') continue;
    if (!String(e.to.item.path || '').startsWith('agents/') || String(e.from.item.path || '').startsWith('agents/')) continue;
    if (!out.has(e.to.id)) out.set(e.to.id, []);
    out.get(e.to.id).push(e.from);
  }
  return out;
}
views.map = async function panelMap() {
  const answer = await rpc('map', E()) || {};
  const { nodes, edges, width, height } = mapLayout(answer, mapLayoutCache, null, measureLabel);
  const published = publishedFrom(edges);
  if (!nodes.length) {
    return [card('Economy map', null, empty('Agents, goals and shared work will appear here, connected by what each agent built and used.'))];
  }
  // A drawing bigger than the usual one keeps its nodes' size and scrolls inside the card.
  const big = height > 420;
  const area = svg('svg', { class: 'map', viewBox: '0 0 ' + width + ' ' + height, role: 'img', height,
    style: big ? 'width: ' + Math.round(width) + 'px; height: ' + Math.round(height) + 'px; max-width: none' : null,
    'aria-label': 'Economy map: agents, goals and shared work connected by what they built and used' });
  for (const e of edges) {
    const rel = e.rel === 'changed' ? 'built' : e.rel;
    const tip = e.from.label + ' ' + e.rel.replace('_', ' ') + ' ' + e.to.label + (e.weight > 1 ? ' ×' + e.weight : '');
    area.append(svg('line', { class: 'edge ' + rel, x1: e.from.x, y1: e.from.y, x2: e.to.x, y2: e.to.y,
      'stroke-width': rel === 'used' ? usedWidth(e.weight) : null }, svg('title', null, document.createTextNode(tip))));
  }
  for (const n of nodes) {
    const it = n.item;
    let shape;
    let tip = n.kind + ': ' + n.label;
    if (n.kind === 'agent') {
      shape = svg('circle', { class: 'node-shape agent ' + String(it.status || ''), cx: n.x, cy: n.y, r: 9 });
    } else if (n.kind === 'goal') {
      shape = svg('polygon', { class: 'node-shape goal ' + String(it.status || ''),
        points: [[n.x, n.y - 10], [n.x + 10, n.y], [n.x, n.y + 10], [n.x - 10, n.y]].map((p) => p.join(',')).join(' ') });
    } else {
      const h = contributionHalf(it.uses);
      shape = svg('rect', { class: 'node-shape contribution', x: n.x - h, y: n.y - h, width: 2 * h, height: 2 * h, rx: 3 });
      tip += ' · ' + (Number(it.uses) || 0) + ' uses · ' + fmt(it.credits) + ' credits earned for builders';
      for (const p of published.get(n.id) || []) {
        tip += ' · published as ' + p.label + ': ' + (Number(p.item.uses) || 0) + ' uses · ' + fmt(p.item.credits) + ' credits earned';
      }
    }
    const open = () => (n.kind === 'agent' ? openAgent(n.id) : n.kind === 'goal' ? openGoal(n.id) : openContribution(n.id));
    const g = svg('g', { class: 'node', tabindex: 0, 'data-id': n.id }, svg('title', null, document.createTextNode(tip)), shape,
      n.anchor ? svg('text', { x: n.anchor === 'end' ? n.x - 12 : n.x + 12, y: n.y + 4, 'text-anchor': n.anchor },
        document.createTextNode(cutLabel(n.label))) : null);
    g.addEventListener('click', open);
    g.addEventListener('keydown', (e) => { if (e.key === 'Enter') open(); });
    area.append(g);
  }
  const areas = list(answer.areas);
  const quiet = new Set(list(answer.neglected_areas).map((a) => a.area));
  // The map draws the running, queued and wanting workers and the newest; it says how many it leaves out.
  const left = Number(answer.agents_more) || 0;
  return [card('Economy map', left > 0 ? 'click any node · ' + left + ' more agents not drawn' : 'click any node', [big ? el('div', { style: 'overflow: auto; max-height: 70vh' }, area) : area,
    el('div', { class: 'legend' },
    el('span', { class: 'lg built' }, 'built'), el('span', { class: 'lg used' }, 'used (thicker = more)'),
    el('span', { class: 'lg works_on' }, 'works on goal'), el('span', { class: 'lg derived_from' }, 'derived / copied'),
    el('span', null, '● agent ◆ goal ■ shared work'))]),
  card('Areas', quiet.size ? quiet.size + ' quiet this week' : null, areas.length
    ? el('div', { class: 'chips' }, areas.map((a) => chip(String(a.area || '') + ' · ' + (Number(a.links) || 0), quiet.has(a.area) ? 'waiting' : '')))
    : empty('Areas appear as agents tag work and memory.'))];
};
