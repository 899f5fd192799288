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

// The map's nodes and edges laid out in a 380 by 420 area; the same answer always gives the same picture.
function mapLayout(answer) {
  const a = answer && typeof answer === 'object' ? answer : {};
  const list = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []);
  const nodes = [];
  const byId = new Map();
  const add = (kind, item, label) => {
    const id = String(item.id);
    if (item.id === undefined || item.id === null || byId.has(id)) return;
    const node = { id, kind, label: String(label == null ? '' : label), item, x: 0, y: 0, vx: 0, vy: 0 };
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
  nodes.forEach((n, i) => { n.x = 190 + 120 * Math.cos(i); n.y = 210 + 120 * Math.sin(i); });
  for (let step = 0; step < 260; step++) {
    for (const p of nodes) {
      for (const q of nodes) {
        if (p === q) continue;
        const dx = p.x - q.x;
        const dy = p.y - q.y;
        const f = 900 / (dx * dx + dy * dy + 0.01);
        p.vx += dx * f / 30;
        p.vy += dy * f / 30;
      }
    }
    for (const e of edges) {
      const dx = e.to.x - e.from.x;
      const dy = e.to.y - e.from.y;
      const d = Math.hypot(dx, dy) || 1;
      const f = (d - 70) * 0.02;
      e.from.vx += dx / d * f;
      e.from.vy += dy / d * f;
      e.to.vx -= dx / d * f;
      e.to.vy -= dy / d * f;
    }
    for (const n of nodes) {
      n.vx += (190 - n.x) * 0.004;
      n.vy += (210 - n.y) * 0.004;
      n.x += n.vx;
      n.y += n.vy;
      n.vx *= 0.6;
      n.vy *= 0.6;
      n.x = Math.min(380 - 18, Math.max(18, n.x));
      n.y = Math.min(420 - 18, Math.max(18, n.y));
    }
  }
  // Labels read away from the nearer side edge; nodes whose labels run into another node or label move apart
  // vertically.
  for (const n of nodes) {
    n.anchor = n.x > 190 ? 'end' : 'start';
    n.labelWidth = 5.6 * Array.from(cutLabel(n.label)).length;
  }
  const box = (n) => (n.anchor === 'end' ? [n.x - 12 - n.labelWidth, n.x + 10, n.y - 10, n.y + 10]
    : [n.x - 10, n.x + 12 + n.labelWidth, n.y - 10, n.y + 10]);
  for (let step = 0; step < 120; step++) {
    let moved = false;
    for (let i = 0; i < nodes.length; i++) {
      for (let j = i + 1; j < nodes.length; j++) {
        const p = nodes[i];
        const q = nodes[j];
        const a = box(p);
        const b = box(q);
        if (!(a[0] < b[1] && b[0] < a[1] && a[2] < b[3] && b[2] < a[3])) continue;
        const up = p.y < q.y || (p.y === q.y && i < j) ? p : q;
        const down = up === p ? q : p;
        up.y = Math.max(18, up.y - 2);
        down.y = Math.min(420 - 18, down.y + 2);
        moved = true;
      }
    }
    if (!moved) break;
  }
  return { nodes, edges };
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
    callSummary, errorText, sseEvents, textPieces, clipText, oneLine, RUN_LIMIT };
}
