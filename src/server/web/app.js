'use strict';

// ---- Pure helpers (also loaded by node for their tests) ----

// A number as credits: whole when within 0.005 of a whole number, else two decimals; absent counts as 0.
function fmt(n) {
  const v = Number(n) || 0;
  const whole = Math.round(v);
  if (Math.abs(v - whole) < 0.005) return String(whole === 0 ? 0 : whole);
  return v.toFixed(2);
}

// Millions with one decimal and "M", thousands rounded with "k", else the plain number.
function compact(n) {
  const v = Number(n) || 0;
  if (v >= 1000000) return (v / 1000000).toFixed(1) + 'M';
  if (v >= 10000) return Math.round(v / 1000) + 'k';
  return String(v);
}

// A past time in milliseconds relative to now; the empty text for no time.
function ago(ms, now) {
  if (!ms) return '';
  const diff = (now === undefined ? Date.now() : now) - ms;
  if (diff < 45000) return 'just now';
  if (diff < 3600000) return Math.round(diff / 60000) + 'm ago';
  if (diff < 86400000) return Math.round(diff / 3600000) + 'h ago';
  return new Date(ms).toLocaleDateString();
}

const INLINE_RE = /`([^`\n]+)`|\*\*([^*\n]+)\*\*|\[([^\]\n]+)\]\((https?:\/\/[^\s()]+)\)|(https?:\/\/[^\s<>()]*[^\s<>().,;:!?'"])/g;

// One line of text as inline pieces: text, code, bold and links (http and https only).
function parseInline(line) {
  const out = [];
  let last = 0;
  INLINE_RE.lastIndex = 0;
  for (let m; (m = INLINE_RE.exec(line));) {
    if (m.index > last) out.push({ type: 'text', text: line.slice(last, m.index) });
    if (m[1] !== undefined) out.push({ type: 'code', text: m[1] });
    else if (m[2] !== undefined) out.push({ type: 'bold', text: m[2] });
    else if (m[3] !== undefined) out.push({ type: 'link', text: m[3], href: m[4] });
    else out.push({ type: 'link', text: m[5], href: m[5] });
    last = INLINE_RE.lastIndex;
  }
  if (last < line.length) out.push({ type: 'text', text: line.slice(last) });
  return out;
}

const LIST_RE = /^\s*([-*]|\d+\.)\s+(.*)$/;
const HEADING_RE = /^#{1,4} (.*)$/;

// A minimal Markdown reading as a plain tree of blocks; nothing in the text becomes markup.
function parseMd(text) {
  const blocks = [];
  const pieces = String(text || '').split('```');
  pieces.forEach((piece, i) => {
    if (i % 2 === 1) {
      let code = piece;
      const nl = code.indexOf('\n');
      const first = nl < 0 ? code : code.slice(0, nl);
      if (/^[a-z0-9]+$/.test(first) && nl >= 0) code = code.slice(nl + 1);
      else if (first === '') code = code.slice(nl + 1);
      blocks.push({ type: 'code', text: code.replace(/\n$/, '') });
      return;
    }
    let list = null;
    for (const line of piece.split('\n')) {
      const item = LIST_RE.exec(line);
      if (item) {
        if (!list) {
          list = { type: 'list', ordered: /\d/.test(item[1][0]), items: [] };
          blocks.push(list);
        }
        list.items.push(parseInline(item[2]));
        continue;
      }
      list = null;
      const heading = HEADING_RE.exec(line);
      if (heading) blocks.push({ type: 'heading', inline: parseInline(heading[1]) });
      else if (line.trim()) blocks.push({ type: 'para', inline: parseInline(line) });
    }
  });
  return blocks;
}

// Chromium lays out one long unbroken run of text in worse than linear time, so the page never shows a run
// longer than RUN_LIMIT characters without a place to break (a <wbr> between the pieces this answers).
const RUN_LIMIT = 32;
const JOINS_PREVIOUS = /^[\p{M}\u200c\u200d\ufe00-\ufe0f\u{1f3fb}-\u{1f3ff}\u{e0020}-\u{e007f}\u{e0100}-\u{e01ef}]/u;

// Whether a break before position i would split a character or a sequence that joins the one before it.
function joinsPrevious(s, i) {
  const c = s.charCodeAt(i);
  if (c >= 0xdc00 && c <= 0xdfff) return true;
  if (s.charCodeAt(i - 1) === 0x200d) return true;
  return JOINS_PREVIOUS.test(s.slice(i, i + 2));
}

// The text as pieces that join back to it, none with a run of more than `limit` characters between spaces or
// line breaks. A piece ends before a joining mark unless the run has grown twice as long, so no text, however
// made, keeps a long run.
function textPieces(text, limit = RUN_LIMIT) {
  const s = String(text);
  if (s.length <= limit) return [s];
  const pieces = [];
  let start = 0;
  let run = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c === 32 || c === 10 || c === 9 || c === 13) {
      run = 0;
      continue;
    }
    if (run >= limit && (run >= 2 * limit ? !(c >= 0xdc00 && c <= 0xdfff) : !joinsPrevious(s, i))) {
      pieces.push(s.slice(start, i));
      start = i;
      run = 0;
    }
    run++;
  }
  pieces.push(s.slice(start));
  return pieces;
}

const SHOWN_CHARS = 4000;
const SHOWN_LINES = 60;

// The start of a long text that the page shows until "Show all": at most `chars` characters and `lines`
// lines, cut at a character start; null when the whole text fits.
function clipText(text, chars = SHOWN_CHARS, lines = SHOWN_LINES) {
  const s = String(text == null ? '' : text);
  let end = s.length > chars ? chars : s.length;
  let nl = -1;
  for (let n = 0; n < lines; n++) {
    nl = s.indexOf('\n', nl + 1);
    if (nl < 0 || nl >= end) break;
    if (n === lines - 1 && nl < s.length - 1) end = nl;
  }
  if (end >= s.length) return null;
  const c = s.charCodeAt(end);
  if (c >= 0xdc00 && c <= 0xdfff) end--;
  return s.slice(0, end);
}

// The text on one line: every run of spaces, line breaks and control characters becomes one space.
function oneLine(text) {
  return String(text == null ? '' : text).replace(/[\s\u0000-\u001f\u007f-\u009f]+/g, ' ').trim();
}

const CREDIT_KINDS = {
  issue_endowment: 'Initial runway', issue_outcome: 'Outcome rewards', issue_reuse: 'Reuse rewards (to builders)',
  issue_report: 'Confirmed report rewards', issue_grant: 'Grants', burn: 'Burn (active execution)',
  charge: 'Scarce action charges', fee: 'Report fees', loan: 'Loans', repayment: 'Repayments', refund: 'Refunds',
  correction: 'Review corrections',
};

// A ledger kind's label; a kind without one is shown as its own word.
function creditLabel(kind) {
  return Object.prototype.hasOwnProperty.call(CREDIT_KINDS, kind) ? CREDIT_KINDS[kind] : String(kind || '');
}

// A count and its noun: "1 entry", "2 entries"; absent counts as 0.
function counted(n, one, many) {
  const v = Number(n) || 0;
  return v + ' ' + (v === 1 ? one : many);
}

// An amount of credits with "+" when above 0.
function signed(n) {
  const text = fmt(n);
  return (Number(n) || 0) > 0 && text !== '0' ? '+' + text : text;
}

// A map label: whole up to 22 characters, else its first 21 and "…".
function cutLabel(text) {
  const chars = Array.from(String(text || ''));
  return chars.length > 22 ? chars.slice(0, 21).join('') + '…' : chars.join('');
}

// The width of a "used" edge, growing with its weight up to 4.
function usedWidth(weight) {
  return Math.min(4, 0.8 + Math.log2(1 + (Number(weight) || 0)));
}

const MAP_KINDS = new Set(['tool', 'service', 'memory', 'dataset', 'artifact']);
const MAP_RELS = new Set(['built', 'changed', 'used', 'works_on', 'derived_from', 'copied_from', 'part_of']);

// The map's nodes (agents, goals, then the drawn contributions, each id once, in the answer's order) and the
// edges between them of the relations it draws.
function mapGraph(answer) {
  const a = answer && typeof answer === 'object' ? answer : {};
  const list = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []);
  const nodes = [];
  const byId = new Map();
  const add = (kind, item, label) => {
    const id = String(item.id);
    if (item.id === undefined || item.id === null || byId.has(id)) return;
    const node = { id, kind, label: String(label == null ? '' : label), item, x: 0, y: 0 };
    byId.set(id, node);
    nodes.push(node);
  };
  for (const ag of list(a.agents)) add('agent', ag, ag.name);
  for (const g of list(a.goals)) add('goal', g, g.title);
  list(a.contributions).filter((c) => MAP_KINDS.has(c.kind) || Number(c.uses) > 0).slice(0, 80)
    .forEach((c) => add('contribution', c, c.name));
  const edges = list(a.edges)
    .filter((e) => MAP_RELS.has(e.rel) && byId.has(String(e.from_id)) && byId.has(String(e.to_id)))
    .map((e) => ({ from: byId.get(String(e.from_id)), to: byId.get(String(e.to_id)), rel: e.rel, weight: Number(e.weight) || 0 }));
  return { nodes, edges };
}

// What the layout depends on, as text: the nodes' ids and labels and the edges' ends, each sorted, so that the
// same sets in another order give the same key.
function mapGraphKey(graph) {
  const nodes = graph.nodes.map((n) => [n.id, n.label]).sort((p, q) => (p[0] < q[0] ? -1 : p[0] > q[0] ? 1 : 0));
  const edges = graph.edges.map((e) => e.from.id + '\u0000' + e.to.id).sort();
  return JSON.stringify([nodes, edges]);
}

const MAP_WIDTH = 380;
const MAP_HEIGHT = 420;
const MAP_BORDER = 18;
// Up to this many nodes share the 380 by 420 drawing; beyond it the drawing grows with their number, so that each
// node keeps about the same room however big the swarm.
const MAP_ROOMY_NODES = 60;
// A group of nodes whose cell, seen from a node, is narrower than this share of its distance pushes as one.
const MAP_THETA = 0.9;
// The least distance between two nodes' centres that the layout keeps where it can: clear of each other's shapes.
const MAP_SPACING = 24;
const LABEL_CELL_WIDTH = 160;
const LABEL_HEIGHT = 20;
// Half the height a 10 px label takes, with a little room between two lines.
const LABEL_HALF_HEIGHT = 7;

// A quadtree over a square, built again for each set of points with no allocation: per cell its corner, side,
// point count, centre of mass (cx, cy) and four children (0 for none: the root is no one's child). A cell with
// no children lists its points (`first`, then `next`, -1 ending the list): one point, or several too close to
// split within QUAD_MAX_DEPTH levels.
const QUAD_MAX_DEPTH = 24;
function makeQuadtree(count) {
  const capacity = 1 + count * (QUAD_MAX_DEPTH + 2);
  return { cells: 0, x: new Float64Array(capacity), y: new Float64Array(capacity), side: new Float64Array(capacity),
    n: new Int32Array(capacity), cx: new Float64Array(capacity), cy: new Float64Array(capacity),
    kids: new Int32Array(4 * capacity), first: new Int32Array(capacity), next: new Int32Array(count) };
}
function newQuadCell(t, x, y, side) {
  const c = t.cells++;
  t.x[c] = x;
  t.y[c] = y;
  t.side[c] = side;
  t.n[c] = 0;
  t.cx[c] = 0;
  t.cy[c] = 0;
  t.kids[4 * c] = t.kids[4 * c + 1] = t.kids[4 * c + 2] = t.kids[4 * c + 3] = 0;
  t.first[c] = -1;
  return c;
}
// The child cell of c on the side of the point (px, py), made when missing.
function quadChild(t, c, px, py) {
  const half = t.side[c] / 2;
  const right = px >= t.x[c] + half ? 1 : 0;
  const below = py >= t.y[c] + half ? 1 : 0;
  const k = 4 * c + right + 2 * below;
  if (t.kids[k] === 0) t.kids[k] = newQuadCell(t, t.x[c] + right * half, t.y[c] + below * half, half);
  return t.kids[k];
}
function buildQuadtree(t, count, xs, ys, side) {
  t.cells = 0;
  newQuadCell(t, 0, 0, side);
  for (let i = 0; i < count; i++) {
    let c = 0;
    for (let depth = 0; ; depth++) {
      t.n[c]++;
      t.cx[c] += xs[i];
      t.cy[c] += ys[i];
      const k = 4 * c;
      const leaf = t.kids[k] === 0 && t.kids[k + 1] === 0 && t.kids[k + 2] === 0 && t.kids[k + 3] === 0;
      if (leaf && (t.n[c] === 1 || depth >= QUAD_MAX_DEPTH)) {
        t.next[i] = t.first[c];
        t.first[c] = i;
        break;
      }
      if (leaf) {
        // The one point here moves down a level; this one then goes on down beside it.
        const j = t.first[c];
        t.first[c] = -1;
        const down = quadChild(t, c, xs[j], ys[j]);
        t.n[down]++;
        t.cx[down] += xs[j];
        t.cy[down] += ys[j];
        t.next[j] = -1;
        t.first[down] = j;
      }
      c = quadChild(t, c, xs[i], ys[i]);
    }
  }
  for (let c = 0; c < t.cells; c++) {
    t.cx[c] /= t.n[c];
    t.cy[c] /= t.n[c];
  }
}

// Grid cells of `cellWidth` by `cellHeight` units, each with the list of points in it (`head`, then `next`),
// and each point's column and row; a point outside the grid counts in its nearest cell.
function gridOf(count, xs, ys, cellWidth, cellHeight, cols, rows) {
  const head = new Int32Array(cols * rows).fill(-1);
  const next = new Int32Array(count);
  const colOf = new Int32Array(count);
  const rowOf = new Int32Array(count);
  for (let i = 0; i < count; i++) {
    colOf[i] = Math.min(cols - 1, Math.max(0, Math.floor(xs[i] / cellWidth)));
    rowOf[i] = Math.min(rows - 1, Math.max(0, Math.floor(ys[i] / cellHeight)));
    const cell = rowOf[i] * cols + colOf[i];
    next[i] = head[cell];
    head[cell] = i;
  }
  return { head, next, colOf, rowOf, cols, rows };
}

// Calls visit(layout, p, q) once for every pair p < q of points in the same or neighbouring cells of the grid;
// whether any call answered true.
function gridPairs(grid, layout, visit) {
  const { cols, rows } = grid;
  let any = false;
  for (let p = 0; p < layout.count; p++) {
    const cx = grid.colOf[p];
    const cy = grid.rowOf[p];
    for (let y = Math.max(0, cy - 1); y <= Math.min(rows - 1, cy + 1); y++) {
      for (let x = Math.max(0, cx - 1); x <= Math.min(cols - 1, cx + 1); x++) {
        for (let q = grid.head[y * cols + x]; q >= 0; q = grid.next[q]) if (q > p && visit(layout, p, q)) any = true;
      }
    }
  }
  return any;
}

function clampInto(v, size) { return Math.min(size - MAP_BORDER, Math.max(MAP_BORDER, v)); }

// 260 steps of the spring simulation: every node pushes every other away as 30/d, a far group of nodes
// (a quadtree cell narrower than MAP_THETA of its distance) pushing as one; edges pull towards 70 units; a pull
// to the centre holds the rest.
function simulateMap(L, springs) {
  const { count, xs, ys, vx, vy } = L;
  const cx0 = L.width / 2;
  const cy0 = L.height / 2;
  // Nodes pushing each other as 30/d fill a disc of radius sqrt(30 n / pull) against the pull: it is chosen so
  // that the disc spans nine tenths of the drawing's narrower side (never weaker than a small map's 0.004).
  const reach = 0.45 * Math.min(L.width, L.height);
  const pull = Math.max(0.004, 30 * count / (reach * reach));
  const t = makeQuadtree(count);
  const stack = new Int32Array(4 * (QUAD_MAX_DEPTH + 2));
  const theta2 = MAP_THETA * MAP_THETA;
  const side = Math.max(L.width, L.height);
  let pairs = 0;
  for (let step = 0; step < 260; step++) {
    buildQuadtree(t, count, xs, ys, side);
    for (let i = 0; i < count; i++) {
      let top = 0;
      stack[top++] = 0;
      while (top) {
        const c = stack[--top];
        if (t.first[c] >= 0) {
          for (let j = t.first[c]; j >= 0; j = t.next[j]) {
            if (j === i) continue;
            pairs++;
            const dx = xs[i] - xs[j];
            const dy = ys[i] - ys[j];
            const f = 30 / (dx * dx + dy * dy + 0.01);
            vx[i] += dx * f;
            vy[i] += dy * f;
          }
          continue;
        }
        const dx = xs[i] - t.cx[c];
        const dy = ys[i] - t.cy[c];
        const d2 = dx * dx + dy * dy;
        if (t.side[c] * t.side[c] < theta2 * d2) {
          pairs++;
          const f = 30 * t.n[c] / (d2 + 0.01);
          vx[i] += dx * f;
          vy[i] += dy * f;
        } else {
          for (let k = 4 * c; k < 4 * c + 4; k++) if (t.kids[k] !== 0) stack[top++] = t.kids[k];
        }
      }
    }
    for (let e = 0; e < springs.length; e += 2) {
      const p = springs[e];
      const q = springs[e + 1];
      const dx = xs[q] - xs[p];
      const dy = ys[q] - ys[p];
      const d = Math.hypot(dx, dy) || 1;
      const f = (d - 70) * 0.02;
      vx[p] += dx / d * f;
      vy[p] += dy / d * f;
      vx[q] -= dx / d * f;
      vy[q] -= dy / d * f;
    }
    for (let i = 0; i < count; i++) {
      vx[i] += (cx0 - xs[i]) * pull;
      vy[i] += (cy0 - ys[i]) * pull;
      xs[i] = clampInto(xs[i] + vx[i], L.width);
      ys[i] = clampInto(ys[i] + vy[i], L.height);
      vx[i] *= 0.6;
      vy[i] *= 0.6;
    }
  }
  L.pairs += pairs;
}

function labelLeft(L, i) { return L.anchors[i] === 'end' ? L.xs[i] - 12 - L.labelWidths[i] : L.xs[i] - 10; }
function labelRight(L, i) { return L.anchors[i] === 'end' ? L.xs[i] + 10 : L.xs[i] + 12 + L.labelWidths[i]; }

function unclutterLabelPair(L, p, q) {
  L.pairs++;
  const { ys } = L;
  if (!(labelLeft(L, p) < labelRight(L, q) && labelLeft(L, q) < labelRight(L, p) && Math.abs(ys[p] - ys[q]) < 20)) return false;
  const up = ys[p] < ys[q] || (ys[p] === ys[q] && p < q) ? p : q;
  const down = up === p ? q : p;
  ys[up] = clampInto(ys[up] - 2, L.height);
  ys[down] = clampInto(ys[down] + 2, L.height);
  return true;
}

// Nodes whose labels (or shapes) run into each other move apart vertically, up to 120 times. Two boxes can meet
// only when their left edges lie in neighbouring cells of LABEL_CELL_WIDTH (wider than any box) by LABEL_HEIGHT.
function unclutterLabels(L) {
  const cols = Math.ceil(L.width / LABEL_CELL_WIDTH);
  const rows = Math.ceil(L.height / LABEL_HEIGHT);
  const lefts = new Float64Array(L.count);
  const tops = new Float64Array(L.count);
  for (let step = 0; step < 120; step++) {
    for (let i = 0; i < L.count; i++) {
      lefts[i] = labelLeft(L, i);
      tops[i] = L.ys[i] - 10;
    }
    if (!gridPairs(gridOf(L.count, lefts, tops, LABEL_CELL_WIDTH, LABEL_HEIGHT, cols, rows), L, unclutterLabelPair)) break;
  }
}

// Half the side of a contribution's square on the map, growing with its uses.
function contributionHalf(uses) {
  return 7 + Math.min(8, 2 * Math.sqrt(Math.max(0, Number(uses) || 0)));
}

// Half the side of the square a node's shape fills.
function mapShapeHalf(node) {
  return node.kind === 'contribution' ? Math.max(10, contributionHalf(node.item && node.item.uses)) : 10;
}

// A label's box, on the side its anchor names: [left, right, top, bottom].
function labelBox(L, i, anchor) {
  const w = L.labelWidths[i];
  const left = anchor === 'end' ? L.xs[i] - 12 - w : L.xs[i] + 12;
  return [left, left + w, L.ys[i] - LABEL_HALF_HEIGHT, L.ys[i] + LABEL_HALF_HEIGHT];
}

// The last word on labels, after the nodes have settled: each node in turn (in the layout's order) keeps its
// label on its side, else on the other, where it covers no node's shape and no label placed before it and stays
// inside the drawing; a label that fits on neither side is left out (anchor null) and read in the node's
// tooltip. Boxes are found through a grid whose cells are wider than any box.
function placeLabels(L) {
  let widest = 20;
  for (let i = 0; i < L.count; i++) widest = Math.max(widest, L.labelWidths[i] + 12);
  const cellWidth = Math.max(LABEL_CELL_WIDTH, widest + 1);
  const cols = Math.max(1, Math.ceil(L.width / cellWidth));
  const rows = Math.max(1, Math.ceil(L.height / LABEL_HEIGHT));
  const cells = new Map();
  const at = (v, size, n) => Math.min(n - 1, Math.max(0, Math.floor(v / size)));
  const add = (b) => {
    const cell = at(b[2], LABEL_HEIGHT, rows) * cols + at(b[0], cellWidth, cols);
    if (!cells.has(cell)) cells.set(cell, []);
    cells.get(cell).push(b);
  };
  const clear = (b) => {
    if (b[0] < 0 || b[1] > L.width) return false;
    const col = at(b[0], cellWidth, cols);
    const row = at(b[2], LABEL_HEIGHT, rows);
    for (let y = Math.max(0, row - 1); y <= Math.min(rows - 1, row + 1); y++) {
      for (let x = Math.max(0, col - 1); x <= Math.min(cols - 1, col + 1); x++) {
        for (const o of cells.get(y * cols + x) || []) {
          L.pairs++;
          if (b[0] < o[1] && o[0] < b[1] && b[2] < o[3] && o[2] < b[3]) return false;
        }
      }
    }
    return true;
  };
  for (let i = 0; i < L.count; i++) {
    const h = L.shapes[i];
    add([L.xs[i] - h, L.xs[i] + h, L.ys[i] - h, L.ys[i] + h]);
  }
  for (let i = 0; i < L.count; i++) {
    const sides = L.anchors[i] === 'end' ? ['end', 'start'] : ['start', 'end'];
    const side = L.labelWidths[i] > 0 ? sides.find((a) => clear(labelBox(L, i, a))) : undefined;
    L.anchors[i] = side || null;
    if (side) add(labelBox(L, i, side));
  }
}

function separatePair(L, p, q) {
  L.pairs++;
  const { xs, ys } = L;
  let dx = xs[p] - xs[q];
  let dy = ys[p] - ys[q];
  // Two nodes on one spot (pressed into a corner) are told apart by their order.
  if (dx === 0 && dy === 0) dy = -0.1;
  const d2 = dx * dx + dy * dy;
  if (d2 >= MAP_SPACING * MAP_SPACING) return false;
  const d = Math.sqrt(d2);
  const push = (MAP_SPACING - d) / 2 / d;
  xs[p] = clampInto(xs[p] + dx * push, L.width);
  ys[p] = clampInto(ys[p] + dy * push, L.height);
  xs[q] = clampInto(xs[q] - dx * push, L.width);
  ys[q] = clampInto(ys[q] - dy * push, L.height);
  return true;
}

// Nodes still closer than MAP_SPACING (where a crowd pressed them together) are pushed apart, each by half of
// what is missing, up to 60 times.
function separateNodes(L) {
  const cols = Math.ceil(L.width / MAP_SPACING);
  const rows = Math.ceil(L.height / MAP_SPACING);
  for (let step = 0; step < 60; step++) {
    if (!gridPairs(gridOf(L.count, L.xs, L.ys, MAP_SPACING, MAP_SPACING, cols, rows), L, separatePair)) break;
  }
}

// Positions for the graph's nodes by id, with the drawing's size, which grows with the square root of the node
// count past MAP_ROOMY_NODES so that the forces balance as in a small drawing. Each step of the simulation costs
// about n log n and the label and spacing passes about n, through a quadtree and grids. Nodes are placed in the
// order of their ids, so the result depends only on what mapGraphKey names. `stats.pairs` counts every
// comparison of two nodes, or of a node and a group.
function layoutGraph(graph, stats, measure) {
  const order = graph.nodes.slice().sort((p, q) => (p.id < q.id ? -1 : p.id > q.id ? 1 : 0));
  const count = order.length;
  const scale = Math.max(1, Math.sqrt(count / MAP_ROOMY_NODES));
  const L = { count, width: MAP_WIDTH * scale, height: MAP_HEIGHT * scale, pairs: 0,
    xs: new Float64Array(count), ys: new Float64Array(count), vx: new Float64Array(count), vy: new Float64Array(count),
    anchors: [], labelWidths: new Float64Array(count), shapes: new Float64Array(count) };
  // A sunflower spiral spreads any number of nodes evenly over a disc.
  const radius = Math.min(120 * scale, Math.min(L.width, L.height) / 2 - MAP_BORDER);
  for (let i = 0; i < count; i++) {
    const r = radius * Math.sqrt((i + 0.5) / count);
    L.xs[i] = L.width / 2 + r * Math.cos(i * 2.399963229728653);
    L.ys[i] = L.height / 2 + r * Math.sin(i * 2.399963229728653);
  }
  const index = new Map(order.map((n, i) => [n.id, i]));
  // Springs in the order of their ends, so that the edges' order changes no sum.
  const ends = graph.edges.map((e) => [index.get(e.from.id), index.get(e.to.id)]).filter(([p, q]) => p !== q)
    .sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  simulateMap(L, ends.flat());
  // Labels read away from the nearer side edge.
  for (let i = 0; i < count; i++) {
    L.anchors.push(L.xs[i] > L.width / 2 ? 'end' : 'start');
    L.shapes[i] = mapShapeHalf(order[i]);
    L.labelWidths[i] = measure ? measure(cutLabel(order[i].label)) : 5.6 * Array.from(cutLabel(order[i].label)).length;
  }
  unclutterLabels(L);
  separateNodes(L);
  placeLabels(L);
  if (stats) stats.pairs = (stats.pairs || 0) + L.pairs;
  const at = new Map(order.map((n, i) => [n.id, { x: L.xs[i], y: L.ys[i], anchor: L.anchors[i] }]));
  return { width: L.width, height: L.height, at };
}

// The map's nodes and edges laid out (Map tab). A `cache` object keeps the last layout with its key, so that
// answers naming the same nodes and edges reuse it; `stats` counts the pairs compared (see layoutGraph).
// `measure` gives a label's width in the drawing's units (about 5.6 a character without it).
function mapLayout(answer, cache, stats, measure) {
  const graph = mapGraph(answer);
  const key = mapGraphKey(graph);
  let placed = cache && cache.key === key ? cache.placed : null;
  if (!placed) {
    placed = layoutGraph(graph, stats, measure);
    if (cache) {
      cache.key = key;
      cache.placed = placed;
    }
  }
  for (const n of graph.nodes) Object.assign(n, placed.at.get(n.id));
  return { nodes: graph.nodes, edges: graph.edges, width: placed.width, height: placed.height };
}

// How much of a file the page reads to show it as text.
const FILE_TEXT_BYTES = 65536;
const IMAGE_TYPES = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp',
  svg: 'image/svg+xml' };

// The image type of a file by its name's extension (in any case); '' for a file the page does not show as an image.
function imageType(name) {
  const text = String(name || '');
  const dot = text.lastIndexOf('.');
  const ext = dot < 0 ? '' : text.slice(dot + 1).toLowerCase();
  return Object.prototype.hasOwnProperty.call(IMAGE_TYPES, ext) ? IMAGE_TYPES[ext] : '';
}

// A file's first bytes as text: UTF-8 with no NUL byte, a character that the cut splits at the end left out when
// `cut`; null when they are not text.
function fileText(bytes, cut) {
  if (bytes.indexOf(0) >= 0) return null;
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes, { stream: !!cut });
  } catch (e) {
    return null;
  }
}

// The whole file's size from a Content-Range header ("bytes 0-65535/1048576"), else `fallback`.
function rangeTotal(header, fallback) {
  const m = /^bytes \d+-\d+\/(\d+)$/.exec(String(header || '').trim());
  return m ? Number(m[1]) : fallback;
}

// A tool call for people: its name and a short summary of its arguments. A summary that is a JSON object
// reads as "key: value" pairs; any other summary is shown as it is, cut to the limit.
function callSummary(tool, summary, limit = 110) {
  const name = String(tool || '');
  let text = summary == null ? '' : String(summary);
  let parsed = null;
  try { parsed = JSON.parse(text); } catch (e) { parsed = null; }
  if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
    const short = (v) => {
      if (v === null || v === undefined) return 'none';
      if (typeof v === 'string') return v.length > 40 ? v.slice(0, 39) + '…' : v;
      if (Array.isArray(v)) return v.length + (v.length === 1 ? ' item' : ' items');
      if (typeof v === 'object') return '{…}';
      return String(v);
    };
    text = Object.keys(parsed).map((k) => k + ': ' + short(parsed[k])).join(', ');
  }
  text = text.replace(/\s+/g, ' ').trim();
  if (Array.from(text).length > limit) text = Array.from(text).slice(0, limit - 1).join('') + '…';
  return text ? name + ' · ' + text : name;
}

// An error recorded as text or JSON, as the message a person reads: a JSON error's own message, else what a
// failed run left (its output contract, its exit status and the end of its error stream).
function errorText(error) {
  let v = error;
  if (typeof v === 'string') {
    try { v = JSON.parse(v); } catch (e) { return error; }
  }
  if (v === null || typeof v !== 'object') return String(v);
  if (typeof v.message === 'string' && v.message) return v.message;
  if (typeof v.error === 'string' && v.error) return v.error;
  if (v.error && typeof v.error === 'object' && typeof v.error.message === 'string') return v.error.message;
  const contract = v.output_validation && v.output_validation.error;
  if (contract && typeof contract.message === 'string') return 'Output contract failed: ' + contract.message;
  if (typeof v.exit_code === 'number') {
    const tail = typeof v.stderr === 'string' ? v.stderr.trim().split('\n').slice(-3).join('\n') : '';
    return 'The program exited with status ' + v.exit_code + (tail ? ':\n' + tail : '.');
  }
  return JSON.stringify(v);
}

// Server-sent events as read from a stream so far: the data of every complete event and the unfinished rest.
// Comment lines and fields other than data are skipped; several data lines join with line breaks.
function sseEvents(text) {
  const events = [];
  const lines = String(text).replace(/\r\n?/g, '\n');
  let start = 0;
  for (let end = lines.indexOf('\n\n'); end >= 0; end = lines.indexOf('\n\n', start)) {
    const data = [];
    for (const line of lines.slice(start, end).split('\n')) {
      if (line.startsWith('data:')) data.push(line.slice(line.startsWith('data: ') ? 6 : 5));
    }
    if (data.length) events.push(data.join('\n'));
    start = end + 2;
  }
  return { events, rest: lines.slice(start) };
}

if (typeof module === 'object' && module.exports) {
  module.exports = { fmt, compact, ago, parseInline, parseMd, creditLabel, signed, cutLabel, usedWidth, mapLayout,
    callSummary, errorText, sseEvents, textPieces, clipText, oneLine, RUN_LIMIT, imageType, fileText, rangeTotal, FILE_TEXT_BYTES };
}
