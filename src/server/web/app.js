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
    callSummary, errorText, sseEvents };
} else {
  startPage();
}

// ---- The page ----

function startPage() {
  const $ = (id) => document.getElementById(id);
  const appEl = $('app');
  const messagesEl = $('messages');
  const listEl = $('messageList');
  const inputEl = $('input');

  const state = {
    token: '', economy: null, conversation: null, overview: null, status: null, tab: 'overview',
    oldest: null, oldestId: null, seen: new Set(), attachments: [], es: null, trace: [], settings: null,
    toolQuery: '', jobQuery: '', jobState: '', memQuery: '',
    chatGen: 0, loadingOlder: false, refreshTimer: null, renderSeq: 0, dragDepth: 0,
  };

  // Views of the economy panel by tab; a tab without one shows "Could not load".
  const views = {};
  const TAB_LABELS = {
    overview: 'Overview', map: 'Map', tools: 'Capabilities', jobs: 'Jobs', board: 'Board',
    memory: 'Memory', ledger: 'Credits', activity: 'Activity', settings: 'Settings',
  };
  const REFRESH_KINDS = new Set([
    'turn.started', 'turn.completed', 'turn.ended', 'turn.failed', 'turn.queued', 'agent.created', 'agent.status',
    'goal.created', 'goal.updated', 'tool.published', 'ledger.posted', 'review.settled', 'contribution.version',
    'question.answered', 'economy.status',
  ]);

  // ---- Storage ----
  const local = {
    get(key) {
      try { return window.localStorage.getItem('quorvane.' + key) || ''; } catch (e) { return ''; }
    },
    set(key, value) {
      try { window.localStorage.setItem('quorvane.' + key, value); } catch (e) { /* storage refused */ }
    },
  };
  function sessionGet(key) {
    try { return window.sessionStorage.getItem(key) || ''; } catch (e) { return ''; }
  }
  function sessionSet(key, value) {
    try { window.sessionStorage.setItem(key, value); } catch (e) { /* storage refused */ }
  }
  function sessionRemove(key) {
    try { window.sessionStorage.removeItem(key); } catch (e) { /* storage refused */ }
  }

  function requestKey() {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
    return 'ui-' + Date.now() + '-' + Math.random().toString(36).slice(2);
  }
  function localRequest(name) {
    let key = local.get(name);
    if (!key) {
      key = requestKey();
      local.set(name, key);
    }
    return key;
  }
  function clearRequest(name) { local.set(name, ''); }

  // ---- Elements, built from text nodes only ----
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') node.className = v;
      else if (k === 'text') node.textContent = v;
      else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
      else node.setAttribute(k, v === true ? '' : String(v));
    }
    for (const c of children.flat(Infinity)) {
      if (c === undefined || c === null || c === false) continue;
      node.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return node;
  }
  function chip(text, cls) { return el('span', { class: 'chip ' + String(cls || text || '') }, text); }
  function empty(text) { return el('p', { class: 'empty' }, text); }
  function card(title, subtitle, body) {
    return el('section', { class: 'card' },
      el('div', { class: 'card-head' }, el('h3', null, title), subtitle ? el('span', { class: 'sub' }, subtitle) : null),
      body || []);
  }
  function jsonView(value) { return el('pre', { class: 'json-view' }, JSON.stringify(value, null, 2)); }
  function labeled(name, input) { return el('label', { class: 'field' }, el('span', null, name), input); }

  function inlineNodes(pieces) {
    return pieces.map((p) => {
      if (p.type === 'code') return el('code', null, p.text);
      if (p.type === 'bold') return el('strong', null, p.text);
      if (p.type === 'link') return el('a', { href: p.href, target: '_blank', rel: 'noopener noreferrer' }, p.text);
      return document.createTextNode(p.text);
    });
  }
  function md(text) {
    const frag = document.createDocumentFragment();
    for (const b of parseMd(text)) {
      if (b.type === 'code') frag.append(el('pre', null, el('code', null, b.text)));
      else if (b.type === 'list') frag.append(el(b.ordered ? 'ol' : 'ul', null, b.items.map((i) => el('li', null, inlineNodes(i)))));
      else if (b.type === 'heading') frag.append(el('h4', null, inlineNodes(b.inline)));
      else frag.append(el('p', null, inlineNodes(b.inline)));
    }
    return frag;
  }

  // ---- Calls ----
  async function rpc(method, params) {
    const res = await fetch('/rpc', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + state.token, 'X-Quorvane-Origin': 'app' },
      body: JSON.stringify({ method, params: params || {} }),
    });
    let body;
    try {
      body = await res.json();
    } catch (e) {
      throw new Error('The Quorvane service returned an unreadable response.');
    }
    if (body && typeof body === 'object' && body.error) throw new Error(body.error.message || body.error.code);
    return body && typeof body === 'object' ? body.result : undefined;
  }
  async function safe(call) {
    try {
      return await call;
    } catch (e) {
      toast(e.message);
      return null;
    }
  }
  let toastTimer = null;
  function toast(text) {
    const t = $('toast');
    t.textContent = text;
    t.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { t.hidden = true; }, 3500);
  }
  // A data-folder file as a blob: address, read with the credential in a header (never in an address).
  async function fileUrl(path) {
    const res = await fetch('/file?path=' + encodeURIComponent(path), {
      headers: { Authorization: 'Bearer ' + state.token }, cache: 'no-store',
    });
    if (!res.ok) throw new Error('Could not load ' + path);
    return URL.createObjectURL(await res.blob());
  }
  function showImage(img, path) {
    fileUrl(path).then((url) => {
      const release = () => URL.revokeObjectURL(url);
      img.addEventListener('load', release, { once: true });
      img.addEventListener('error', release, { once: true });
      img.src = url;
    }, () => { /* the alternative text stands for it */ });
    return img;
  }
  function drawer(nodes) {
    const body = $('drawerBody');
    body.textContent = '';
    for (const n of nodes.flat(Infinity)) if (n) body.append(n);
    $('drawer').hidden = false;
    $('drawerClose').focus();
  }
  function closeDrawer() { $('drawer').hidden = true; }

  // ---- Rail ----
  async function refreshEconomies() {
    const answer = await safe(rpc('economy.list'));
    if (!answer) return;
    const economies = Array.isArray(answer) ? answer : answer.economies || [];
    const list = $('economyList');
    list.textContent = '';
    if (!economies.length) list.append(el('li', { class: 'none' }, 'No economies yet.'));
    for (const e of economies) {
      const running = Number(e.running) || 0;
      const sub = (Number(e.workers) || 0) + ' agents' + (running > 0 ? ' · ' + running + ' running' : '') +
        ' · ' + (Number(e.open_goals) || 0) + ' open goals';
      list.append(el('li', { class: e.id === state.economy ? 'current' : '', 'data-id': e.id, onclick: () => selectEconomy(e.id) },
        el('span', { class: 'name' }, e.name || e.id), el('span', { class: 'sub' }, sub)));
    }
  }
  async function refreshConversations() {
    const list = $('conversationList');
    if (!state.economy) {
      list.textContent = '';
      return;
    }
    const economy = state.economy;
    const answer = await safe(rpc('chat.conversations', { economy }));
    if (!answer || economy !== state.economy) return;
    const conversations = Array.isArray(answer) ? answer : answer.conversations || [];
    list.textContent = '';
    for (const c of conversations) {
      const sub = c.last ? String(c.last).slice(0, 80) : ago(c.updated_at);
      list.append(el('li', { class: c.id === state.conversation ? 'current' : '', 'data-id': c.id, onclick: () => openConversation(c.id) },
        el('span', { class: 'name' }, c.title || c.id), el('span', { class: 'sub' }, sub)));
    }
  }
  function openConversation(id) {
    state.conversation = id;
    for (const li of $('conversationList').children) li.classList.toggle('current', li.dataset.id === id);
    loadChat(true);
    refreshConversations();
    appEl.classList.remove('rail-open');
  }

  // ---- Economy selection ----
  function economyRecord(overview) {
    return (overview && (overview.economy || overview)) || {};
  }
  function setPause(status) {
    const btn = $('pauseBtn');
    const paused = status === 'paused';
    btn.textContent = paused ? 'Resume' : 'Pause';
    btn.title = paused ? 'Resume worker execution' : 'Pause worker execution; harness replies remain available';
    btn.dataset.status = status || '';
  }
  async function selectEconomy(id, conversation) {
    state.economy = id;
    state.trace = [];
    rpc('economy.select', { economy: id }).catch(() => {});
    let overview;
    try {
      overview = await rpc('economy.get', { economy: id });
    } catch (e) {
      toast(e.message);
      return;
    }
    if (state.economy !== id) return;
    state.overview = overview;
    const record = economyRecord(overview);
    state.conversation = conversation || overview.conversation_id || null;
    $('economyName').textContent = record.name || 'Quorvane';
    $('economyOutcome').textContent = record.outcome || '';
    setPause(record.status);
    $('pauseBtn').hidden = false;
    refreshEconomies();
    refreshConversations();
    await loadChat(true);
    renderPanel(false);
    renderChecklist();
    connect();
    appEl.classList.remove('rail-open');
  }
  function showWelcome() {
    state.economy = null;
    state.conversation = null;
    state.overview = null;
    state.chatGen++;
    $('pauseBtn').hidden = true;
    $('economyName').textContent = 'Start an economy';
    $('economyOutcome').textContent =
      'Describe an outcome or an ongoing ambition. The harness plans it, starts agents and reports back here.';
    $('loadOlder').hidden = true;
    listEl.textContent = '';
    const examples = [
      'Build a playable browser game with levels and a leaderboard',
      'Automate our weekly sales report from the CRM export',
      'Set up infrastructure for a long-running prediction-market research operation: data collection, cleaning, analysis and backtesting',
    ];
    listEl.append(el('div', { class: 'msg welcome' },
      el('h2', null, 'What should this economy accomplish?'),
      el('p', { class: 'muted' }, 'Agents work independently, reuse each other\'s tools for free, and the harness credits whoever built what helped. You stay in this conversation.'),
      el('div', { class: 'examples' }, examples.map((text) => el('button', {
        type: 'button', class: 'btn', onclick: () => { inputEl.value = text; autosize(); inputEl.focus(); },
      }, text)))));
    $('workingIndicator').textContent = '';
    renderPanel(false);
    renderChecklist();
  }

  // ---- Live updates ----
  // /events read with a streaming request that sends the credential in its header. A stream that drops is
  // opened again after 3 s and starts from the then-current end; a refused one stays closed.
  function connect() {
    if (state.es) state.es.abort();
    const query = new URLSearchParams();
    if (state.economy) query.set('economy', state.economy);
    const stream = new AbortController();
    state.es = stream;
    followEvents(stream, '/events' + (query.toString() ? '?' + query.toString() : ''));
  }
  async function followEvents(stream, url) {
    const live = (on) => { if (state.es === stream) $('liveDot').classList.toggle('on', on); };
    while (state.es === stream) {
      let refused = false;
      try {
        const res = await fetch(url, { headers: { Authorization: 'Bearer ' + state.token }, cache: 'no-store', signal: stream.signal });
        refused = !res.ok || !res.body;
        if (!refused) {
          live(true);
          const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
          let rest = '';
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            const read = sseEvents(rest + value);
            rest = read.rest;
            for (const data of read.events) {
              let event;
              try {
                event = JSON.parse(data);
              } catch (e) {
                continue;
              }
              if (state.es === stream && event && typeof event === 'object') onEvent(event);
            }
          }
        }
      } catch (e) {
        /* the stream dropped, or was closed for another */
      }
      live(false);
      if (refused || stream.signal.aborted) return;
      await new Promise((resolve) => setTimeout(resolve, 3000));
    }
  }
  function eventData(event) {
    let d = event.data;
    if (typeof d === 'string') {
      try { d = JSON.parse(d); } catch (e) { d = {}; }
    }
    return d && typeof d === 'object' ? d : {};
  }
  function onEvent(event) {
    const d = eventData(event);
    switch (event.kind) {
      case 'chat.message':
        if (event.subject && event.subject === state.conversation) {
          appendMessage({ id: d.id, role: d.role, body: d.body, data: d.data, created_at: event.at });
        }
        if (d.role === 'assistant') refreshEconomies();
        break;
      case 'turn.progress':
        if (d.kind !== 'progress' && d.text) {
          addTrace(String(d.text).split('\n')[0]);
          renderTrace();
        }
        break;
      case 'activity.tool':
        addTrace('↳ ' + callSummary(d.tool, d.summary));
        renderTrace();
        if (state.tab === 'activity') renderPanel(true);
        break;
      case 'economy.created':
        refreshEconomies();
        break;
      case 'message.posted':
        if (state.tab === 'board') renderPanel(true);
        break;
      default:
        break;
    }
    if (REFRESH_KINDS.has(event.kind)) scheduleRefresh();
  }
  function addTrace(line) { state.trace.push(line.slice(0, 200)); }
  function scheduleRefresh() {
    if (state.refreshTimer) return;
    state.refreshTimer = setTimeout(async () => {
      state.refreshTimer = null;
      const economy = state.economy;
      if (!economy) return;
      let overview;
      try {
        overview = await rpc('economy.get', { economy });
      } catch (e) {
        return;
      }
      if (economy !== state.economy) return;
      state.overview = overview;
      setPause(economyRecord(overview).status);
      refreshEconomies();
      renderTrace();
      if (state.tab === 'overview' || state.tab === 'map' || state.tab === 'ledger') renderPanel(true);
    }, 350);
  }
  function runningAgents() {
    const agents = (state.overview && state.overview.agents) || [];
    return agents.filter((a) => a && a.status === 'running');
  }
  function renderTrace() {
    let traceEl = $('liveTrace');
    const running = runningAgents();
    if (!running.length && !state.trace.length) {
      if (traceEl) traceEl.remove();
      $('workingIndicator').textContent = '';
      return;
    }
    const follow = nearEnd(120);
    if (!traceEl) traceEl = el('div', { id: 'liveTrace', class: 'msg progress' });
    traceEl.textContent = '';
    const head = running.length === 1 ? chip(running[0].name + ' working', 'running')
      : running.length > 1 ? chip(running.length + ' agents working', 'running')
        : el('span', { class: 'muted' }, 'Recent activity');
    traceEl.append(el('div', { class: 'msg-head' }, head),
      el('div', { class: 'trace-lines' }, state.trace.slice(-6).map((line) => el('div', null, line))));
    listEl.append(traceEl);
    $('workingIndicator').textContent = running.length ? 'Working: ' + running.map((a) => a.name).join(', ') : '';
    if (follow) scrollToEnd();
  }

  // ---- Navigation ----
  function setTab(tab) {
    state.tab = tab;
    for (const b of document.querySelectorAll('[role="tab"]')) b.setAttribute('aria-selected', String(b.dataset.tab === tab));
    renderPanel(false);
  }
  async function renderPanel(soft) {
    const tab = state.tab;
    if (soft && (tab === 'settings' || tab === 'tools' || tab === 'jobs' || tab === 'memory')) return;
    const panel = $('panel');
    const seq = ++state.renderSeq;
    let nodes;
    if (!state.economy && tab !== 'settings' && tab !== 'tools' && tab !== 'jobs') {
      nodes = [card('No economy selected', null, empty(
        'Describe an outcome in the conversation to create one. Its agents, tools, credits and knowledge will appear here.'))];
    } else {
      try {
        const view = views[tab];
        if (!view) throw new Error(TAB_LABELS[tab] + ' is not available in this build.');
        nodes = await view();
      } catch (e) {
        nodes = [card('Could not load', null, el('p', null, e.message))];
      }
    }
    if (seq !== state.renderSeq) return;
    const scroll = panel.scrollTop;
    panel.textContent = '';
    for (const n of nodes) if (n) panel.append(n);
    panel.scrollTop = scroll;
  }

  // ---- Conversation ----
  function senderLabel(m) {
    const data = m.data || {};
    switch (m.role) {
      case 'user': return 'You';
      case 'assistant': return data.agent_id ? 'Agent' : 'Harness';
      case 'update': return 'Harness update';
      case 'note': return 'Note';
      case 'error': return 'Problem';
      case 'question': return 'Needs your decision';
      case 'agent': return (data.agent || 'Agent') + ' → you';
      default: return String(m.role || '');
    }
  }
  // A check-in with nothing new since the previous one: one collapsed line, its text behind it.
  function renderUnchangedCheckIn(m) {
    const body = el('div', { class: 'msg-body md' });
    body.append(md(m.body));
    return el('details', { class: 'msg checkin-fold', 'data-id': m.id, 'data-count': '1' },
      el('summary', { class: 'muted small' }, 'No change since the previous update · ' + ago(m.created_at)), body);
  }
  function renderMessage(m) {
    const data = m.data && typeof m.data === 'object' ? m.data : {};
    if (m.role === 'update' && data.kind === 'runtime_status' && data.unchanged === true) return renderUnchangedCheckIn(m);
    const rich = m.role === 'assistant' || m.role === 'update';
    const body = el('div', { class: 'msg-body' + (rich ? ' md' : '') });
    if (rich) body.append(md(m.body));
    else body.textContent = m.body == null ? '' : String(m.body);
    const node = el('div', { class: 'msg ' + String(m.role || ''), 'data-id': m.id,
      'data-action': data.scarce_action || null, 'data-ref': m.role === 'question' && data.kind === 'agent_question' ? data.ref : null },
      el('div', { class: 'msg-head' }, el('span', { class: 'who' }, senderLabel(m)), el('span', { class: 'muted' }, ago(m.created_at))),
      body);
    for (const a of Array.isArray(data.attachments) ? data.attachments : []) {
      if (!a || typeof a !== 'object') continue;
      if (String(a.mime || '').startsWith('image/')) node.append(showImage(el('img', { class: 'msg-img', alt: a.name || '' }), a.path || ''));
      else node.append(el('div', null, el('span', { class: 'file-chip' }, el('span', { class: 'file-name' }, a.name || ''))));
    }
    if (m.role === 'question' && data.question_id) node.append(questionActions(data.question_id, data.kind));
    return node;
  }
  // Says each thing once: an agent's question to the user shows as its message with the answer box, and
  // check-ins with nothing new in a row become one collapsed line.
  function tidyConversation() {
    for (const q of Array.from(listEl.querySelectorAll('.msg.question[data-ref]'))) {
      const asked = Array.from(listEl.querySelectorAll('.msg.agent[data-action]')).find((n) => n.dataset.action === q.dataset.ref);
      const actions = q.querySelector('.question-actions');
      if (!asked || !actions) continue;
      asked.append(actions);
      q.remove();
    }
    for (const fold of Array.from(listEl.querySelectorAll('.checkin-fold'))) {
      const prev = fold.previousElementSibling;
      if (!prev || !prev.classList.contains('checkin-fold') || !fold.isConnected) continue;
      const count = Number(prev.dataset.count || 1) + Number(fold.dataset.count || 1);
      fold.dataset.count = String(count);
      fold.querySelector('summary').textContent = 'No change since the previous update · ' + count + ' check-ins';
      prev.remove();
    }
  }
  function nearEnd(margin) {
    return messagesEl.scrollHeight - messagesEl.scrollTop - messagesEl.clientHeight <= margin;
  }
  function scrollToEnd() {
    messagesEl.scrollTop = messagesEl.scrollHeight;
    showNewMessagesMarker(false);
  }
  // Shown while the person reads further up and something new arrived below; a click goes to the end.
  function showNewMessagesMarker(shown) {
    let marker = $('newMessages');
    if (!marker && !shown) return;
    if (!marker) {
      marker = el('button', { type: 'button', id: 'newMessages', class: 'btn new-messages', onclick: () => scrollToEnd() },
        'New messages ↓');
      messagesEl.after(marker);
    }
    marker.hidden = !shown;
  }
  function appendMessage(m) {
    if (!m || m.id === undefined || m.id === null || state.seen.has(m.id)) return;
    state.seen.add(m.id);
    const follow = nearEnd(120) || m.role === 'user';
    const note = $('noMessages');
    if (note) note.remove();
    const node = renderMessage(m);
    const traceEl = $('liveTrace');
    if (traceEl) listEl.insertBefore(node, traceEl);
    else listEl.append(node);
    tidyConversation();
    if (m.role === 'assistant' || m.role === 'error') {
      state.trace = [];
      renderTrace();
    }
    if (follow) scrollToEnd();
    else showNewMessagesMarker(true);
  }
  async function loadChat(reset) {
    if (!state.conversation) return;
    if (reset) {
      state.chatGen++;
      state.oldest = null;
      state.oldestId = null;
      state.seen = new Set();
      state.loadingOlder = false;
      listEl.textContent = '';
      $('loadOlder').hidden = true;
    } else if (state.loadingOlder) {
      return;
    }
    const gen = state.chatGen;
    if (!reset) state.loadingOlder = true;
    let page;
    try {
      page = await rpc('chat.page', {
        economy: state.economy, conversation: state.conversation,
        before: state.oldest, before_id: state.oldestId, limit: 40,
      });
    } catch (e) {
      if (gen === state.chatGen) {
        state.loadingOlder = false;
        toast(e.message);
      }
      return;
    }
    if (gen !== state.chatGen) return;
    const messages = (page && page.messages) || [];
    const before = messagesEl.scrollHeight;
    const top = messagesEl.scrollTop;
    const frag = document.createDocumentFragment();
    for (const m of messages) {
      if (state.seen.has(m.id)) continue;
      state.seen.add(m.id);
      frag.append(renderMessage(m));
    }
    listEl.insertBefore(frag, listEl.firstChild);
    tidyConversation();
    const next = page && page.next_cursor;
    if (next && (next.before !== undefined || next.before_id !== undefined)) {
      state.oldest = next.before;
      state.oldestId = next.before_id;
    } else if (messages.length) {
      state.oldest = messages[0].created_at;
      state.oldestId = messages[0].id;
    }
    $('loadOlder').hidden = !(page && page.has_more);
    if (reset) {
      if (!messages.length) listEl.append(el('p', { id: 'noMessages', class: 'empty' }, 'No messages yet. Tell the harness what you want; it will plan, start agents and report here.'));
      renderTrace();
      scrollToEnd();
    } else {
      messagesEl.scrollTop = top + (messagesEl.scrollHeight - before);
      state.loadingOlder = false;
    }
  }

  function questionActions(id, kind) {
    const box = el('div', { class: 'question-actions' });
    const answer = async (value, extra, controls) => {
      controls.forEach((c) => { c.disabled = true; });
      try {
        await rpc('question.answer', Object.assign({ question_id: id, answer: value }, extra || {}));
      } catch (e) {
        toast(e.message);
        controls.forEach((c) => { c.disabled = false; });
        return;
      }
      const text = 'Answered: ' + String(value).replace('_', ' ');
      toast(text);
      box.textContent = '';
      box.append(el('span', { class: 'muted' }, text));
    };
    if (kind === 'authority') {
      const approve = el('button', { type: 'button', class: 'btn primary' }, 'Approve once');
      const grant = el('button', { type: 'button', class: 'btn' }, 'Grant standing authority…');
      const deny = el('button', { type: 'button', class: 'btn' }, 'Deny');
      const all = [approve, grant, deny];
      approve.addEventListener('click', () => answer('approve_once', null, all));
      deny.addEventListener('click', () => answer('deny', null, all));
      grant.addEventListener('click', () => {
        const per = window.prompt('Standing authority: maximum per payment (USD)', '25');
        if (per === null) return;
        const total = window.prompt('Standing authority: total limit (USD)', '200');
        if (total === null) return;
        answer('grant_standing', { per_action_usd: Number(per), total_usd: Number(total) }, all);
      });
      box.append(...all);
    } else {
      const field = el('input', { type: 'text', placeholder: 'Your answer…' });
      const btn = el('button', { type: 'button', class: 'btn primary' }, 'Answer');
      btn.addEventListener('click', () => {
        const text = field.value.trim();
        if (text) answer(text, null, [field, btn]);
      });
      box.append(field, btn);
    }
    return box;
  }

  async function send() {
    const text = inputEl.value;
    if (!text.trim() && !state.attachments.length) return;
    const attachments = state.attachments;
    state.attachments = [];
    renderAttachments();
    inputEl.value = '';
    autosize();
    if (!state.economy) {
      const created = await safe(rpc('economy.create', { outcome: text, attachments }));
      if (!created) return;
      const id = created.economy && created.economy.id;
      if (id) await selectEconomy(id, created.started && created.started.conversation_id);
      return;
    }
    const answer = await safe(rpc('chat.send', {
      economy: state.economy, conversation: state.conversation, text, attachments,
    }));
    if (answer && answer.message) appendMessage(answer.message);
  }
  function autosize() {
    inputEl.style.height = 'auto';
    inputEl.style.height = Math.min(inputEl.scrollHeight, 220) + 'px';
  }

  // ---- Attachments ----
  function renderAttachments() {
    const box = $('attachments');
    box.textContent = '';
    state.attachments.forEach((a) => {
      box.append(el('span', { class: 'file-chip' }, el('span', { class: 'file-name' }, a.name || ''),
        el('button', {
          type: 'button', 'aria-label': 'Remove ' + (a.name || ''),
          onclick: () => { state.attachments = state.attachments.filter((x) => x !== a); renderAttachments(); },
        }, '×')));
    });
  }
  async function upload(file) {
    let body;
    try {
      const res = await fetch('/upload?name=' + encodeURIComponent(file.name || 'file'), {
        method: 'POST', headers: { Authorization: 'Bearer ' + state.token }, body: file,
      });
      body = await res.json();
    } catch (e) {
      toast(e.message);
      return;
    }
    if (body && body.error) {
      toast(body.error.message || body.error.code);
      return;
    }
    if (body && body.result) {
      state.attachments.push(body.result);
      renderAttachments();
    }
  }
  function uploadAll(files) { return Promise.all(Array.from(files || []).map(upload)); }

  // ---- Checklist ----
  async function renderChecklist() {
    const section = $('checklist');
    const items = $('checklistItems');
    if (section.hidden || !state.economy) return;
    const economy = state.economy;
    const answer = await safe(rpc('checklist.list', { economy }));
    if (!answer || economy !== state.economy) return;
    const list = Array.isArray(answer) ? answer : answer.items || [];
    items.textContent = '';
    if (!list.length) items.append(el('li', { class: 'empty' }, 'No items yet. Add steps here, or ask the harness to propose a checklist.'));
    for (const item of list) {
      const done = item.state === 'done';
      const box = el('input', { type: 'checkbox', checked: done, disabled: done });
      box.addEventListener('change', async () => {
        box.disabled = true;
        await safe(rpc('checklist.toggle', { economy, id: item.id, state: 'done' }));
        renderChecklist();
      });
      items.append(el('li', null, el('label', null, box, el('span', null, item.text || ''))));
    }
  }
  function applyChecklistMode(on) {
    $('checklistMode').checked = on;
    $('checklist').hidden = !on;
  }

  // ---- Handlers ----
  function bind() {
    $('composer').addEventListener('submit', (e) => { e.preventDefault(); send(); });
    inputEl.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        send();
      }
    });
    inputEl.addEventListener('input', autosize);
    inputEl.addEventListener('paste', (e) => {
      const files = e.clipboardData && e.clipboardData.files;
      if (files && files.length) {
        e.preventDefault();
        uploadAll(files);
      }
    });
    $('fileInput').addEventListener('change', (e) => {
      uploadAll(e.target.files);
      e.target.value = '';
    });
    const column = $('conversation');
    const hasFiles = (e) => e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
    column.addEventListener('dragenter', (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      state.dragDepth++;
      $('dropzone').hidden = false;
    });
    column.addEventListener('dragover', (e) => { if (hasFiles(e)) e.preventDefault(); });
    column.addEventListener('dragleave', () => {
      state.dragDepth = Math.max(0, state.dragDepth - 1);
      if (!state.dragDepth) $('dropzone').hidden = true;
    });
    column.addEventListener('drop', (e) => {
      e.preventDefault();
      state.dragDepth = 0;
      $('dropzone').hidden = true;
      if (e.dataTransfer && e.dataTransfer.files.length) uploadAll(e.dataTransfer.files);
    });
    $('loadOlder').addEventListener('click', () => loadChat(false));
    messagesEl.addEventListener('scroll', () => {
      if (messagesEl.scrollTop <= 40 && !$('loadOlder').hidden && !state.loadingOlder) loadChat(false);
      if (nearEnd(120)) showNewMessagesMarker(false);
    });
    $('pauseBtn').addEventListener('click', async () => {
      if (!state.economy) return;
      const paused = $('pauseBtn').dataset.status === 'paused';
      const answer = await safe(rpc(paused ? 'economy.resume' : 'economy.pause', { economy: state.economy }));
      if (!answer) return;
      if (answer.note) toast(answer.note);
      setPause(answer.status);
    });
    $('checklistMode').addEventListener('change', async () => {
      const on = $('checklistMode').checked;
      $('checklist').hidden = !on;
      const ui = Object.assign({}, (state.settings && state.settings.ui) || {}, { checklist_mode: on });
      const stored = await safe(rpc('settings.set', { key: 'ui', value: ui }));
      if (stored !== null && state.settings) state.settings.ui = ui;
      renderChecklist();
    });
    $('checklistForm').addEventListener('submit', async (e) => {
      e.preventDefault();
      const field = $('checklistInput');
      const text = field.value.trim();
      if (!text || !state.economy) return;
      const added = await safe(rpc('checklist.add', { economy: state.economy, text }));
      if (added !== null) field.value = '';
      renderChecklist();
    });
    for (const b of document.querySelectorAll('[role="tab"]')) b.addEventListener('click', () => setTab(b.dataset.tab));
    $('newEconomy').addEventListener('click', () => {
      showWelcome();
      for (const li of $('economyList').children) li.classList.remove('current');
      $('conversationList').textContent = '';
      appEl.classList.remove('rail-open');
      connect();
      inputEl.focus();
    });
    $('newJob').addEventListener('click', () => {
      appEl.dataset.view = 'economy';
      appEl.classList.remove('rail-open');
      setTab('jobs');
    });
    $('railToggle').addEventListener('click', () => appEl.classList.toggle('rail-open'));
    $('showEconomy').addEventListener('click', () => {
      appEl.dataset.view = 'economy';
      renderPanel(false);
    });
    $('hideEconomy').addEventListener('click', () => { appEl.dataset.view = 'chat'; });
    $('drawerClose').addEventListener('click', closeDrawer);
    $('drawer').addEventListener('click', (e) => { if (e.target === $('drawer')) closeDrawer(); });
    document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && !$('drawer').hidden) closeDrawer(); });
  }

  // ---- Economy views ----
  const E = () => ({ economy: state.economy });
  const list = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []);
  const statusChip = (s) => chip(String(s || ''), String(s || ''));
  function row(attrs, main, side) {
    const clickable = attrs && attrs.onclick;
    return el('div', Object.assign({ class: 'row' + (clickable ? ' clickable' : ''), tabindex: clickable ? '0' : null,
      onkeydown: clickable ? (e) => { if (e.key === 'Enter') attrs.onclick(); } : null }, attrs || {}),
    el('div', { class: 'row-main' }, main), side ? el('div', { class: 'row-side' }, side) : null);
  }
  function line(...parts) { return el('div', { class: 'row-sub' }, ...parts); }
  function title(text, status) { return el('div', { class: 'row-title' }, el('span', null, text), status ? statusChip(status) : null); }
  function facts(pairs) {
    return el('dl', { class: 'facts' }, pairs.map(([k, v]) => [el('dt', null, k),
      el('dd', null, v === undefined || v === null || v === '' ? '—' : v)]));
  }
  function amount(n) { return el('span', { class: (Number(n) || 0) < 0 && fmt(n) !== '0' ? 'neg' : 'pos' }, signed(n)); }
  // Authors as names (or agent ids), "unresolved" when none.
  function authorNames(authors) {
    if (typeof authors === 'string') return authors || 'unresolved';
    const names = (Array.isArray(authors) ? authors : [])
      .map((x) => (x && typeof x === 'object' ? x.name || x.agent_id : x)).filter((x) => x);
    return names.length ? names.join(', ') : 'unresolved';
  }

  views.overview = async function panelOverview() {
    if (!state.overview) state.overview = await rpc('economy.get', E());
    const o = state.overview || {};
    const agents = list(o.agents);
    const workers = agents.filter((a) => a.role === 'worker');
    const retired = workers.filter((a) => a.status === 'retired').length;
    const cap = o.capacity || {};
    const reviews = list(o.reviews);
    const reviewCount = (st) => reviews.filter((r) => r.status === st).reduce((n, r) => n + (Number(r.n) || 0), 0);
    const tokens = o.model_tokens || {};
    const contributions = list(o.contributions);
    const goals = list(o.goals);
    const questions = list(o.open_questions);
    const figure = (value, label) => el('div', { class: 'figure' }, el('strong', null, String(value)), el('span', null, label));
    const cards = [el('section', { class: 'figures' },
      figure((Number(cap.running) || 0) + ' / ' + (Number(cap.max_active) || 0), 'running / slots'),
      figure(workers.length, 'agents · ' + retired + ' retired'),
      figure(contributions.length, 'shared work'),
      figure(fmt(o.ledger && o.ledger.issued_total), 'credits issued'),
      figure(reviewCount('pending') + reviewCount('running'), 'reviews pending · ' + reviewCount('done') + ' done'),
      figure(compact((Number(tokens.input) || 0) + (Number(tokens.output) || 0)), 'model tokens'))];
    if (questions.length) {
      cards.push(card('Waiting on you', null, questions.map((q) =>
        el('div', { class: 'question' }, el('p', null, String(q.text || '')), questionActions(q.id, q.kind)))));
    }
    const done = goals.filter((g) => g.status === 'done').length;
    cards.push(card('Goals', goals.length ? done + ' of ' + goals.length + ' done' : null,
      goals.length ? goals.map((g) => row({ 'data-goal': g.id, onclick: () => openGoal(g.id) }, [
        title(g.title || g.id, g.status),
        line((g.kind || '') + ' · reward ' + fmt(g.reward) + ' credits · ' + (Number(g.agents) || 0) + ' ' +
          (Number(g.agents) === 1 ? 'agent' : 'agents') + ' · ' + (Number(g.completed_turns) || 0) + ' completed turns')]))
        : empty('The harness creates goals from your outcome.')));
    cards.push(card('Agents', 'click for life record', workers.length ? workers.map((a) =>
      row({ 'data-agent': a.id, onclick: () => openAgent(a.id) },
        [title(a.name || a.id, a.status), line(a.wait_reason || a.area || a.direction || '')],
        [el('strong', null, fmt(a.balance)), Number(a.reuse_income) > 0 ? el('div', { class: 'row-sub' }, '+' + fmt(a.reuse_income) + ' reuse') : null]))
      : empty('No worker agents yet.')));
    cards.push(card('Shared work', 'free to use', contributions.length ? contributions.slice(0, 12).map((c) =>
      row({ onclick: () => openContribution(c.id) }, [el('div', { class: 'row-title' }, c.name || c.id),
        line((c.kind || '') + ' · by ' + authorNames(c.authors) +
          ' · ' + (Number(c.uses) || 0) + ' uses')], statusChip(c.status)))
      : empty('Tools and artifacts agents publish appear here, with authorship recorded automatically.')));
    cards.push(card('Harness', null, agents.filter((a) => a.role !== 'worker').map((a) =>
      row(null, [title(a.name || a.id, a.status), line(a.role || '')]))));
    return cards;
  };

  async function openAgent(id) {
    const got = await safe(rpc('agent.get', { agent: id }));
    if (!got) return;
    const a = got.agent || {};
    const ledger = got.ledger || {};
    const life = got.life || {};
    const exempt = !!ledger.incentive_exempt;
    const nodes = [el('h2', { class: 'drawer-title' }, el('span', null, a.name || id), statusChip(a.status)),
      facts([['Role', a.role], ['Area', a.area], ['Direction', a.direction],
        exempt ? ['Credit funding', 'Not credit-funded'] : ['Balance', a.balance == null ? null : fmt(a.balance) + ' credits'],
        ['Active time', Math.round((Number(a.active_ms) || 0) / 60000) + ' min over ' + (Number(a.turns) || 0) + ' turns'],
        ['Waiting', a.wait_reason], ['Workspace', a.workspace]])];
    if (a.role === 'worker') {
      const actions = el('div', { class: 'actions' });
      actions.append(el('button', { type: 'button', class: 'btn primary', onclick: async () => {
        const made = await safe(rpc('chat.new', { economy: state.economy, agent: id }));
        if (!made || !made.conversation_id) return;
        closeDrawer();
        appEl.dataset.view = 'chat';
        openConversation(made.conversation_id);
        inputEl.focus();
      } }, 'Talk directly'));
      if (a.status === 'retired') {
        actions.append(el('button', { type: 'button', class: 'btn', onclick: async () => {
          if (await safe(rpc('agent.wake', { agent: id, text: 'Continue your work.' }))) toast('Scheduled');
        } }, 'Reawaken'));
      } else {
        actions.append(el('button', { type: 'button', class: 'btn', onclick: async () => {
          if (await safe(rpc('agent.retire', { agent: id, reason: 'retired by the user' }))) openAgent(id);
        } }, 'Retire'));
      }
      nodes.push(actions);
    }
    const contributions = list(life.contributions);
    nodes.push(card('Contributions', 'authorship recorded automatically', contributions.length
      ? contributions.map((c) => row({ onclick: () => openContribution(c.id) }, [el('div', { class: 'row-title' }, c.name || c.id), line(c.kind || '')], statusChip(c.status)))
      : empty('Nothing published yet.')));
    const entries = list(ledger.entries).slice(0, 20);
    const pending = Number(ledger.pending_reviews_using_your_work) || 0;
    nodes.push(card(exempt ? 'Historical credit record' : 'How the balance changed', exempt ? 'Not used as coordinator runway' : null, [
      entries.map((e) => row(null, [el('div', { class: 'row-title' }, String(e.kind || '').replace(/^issue_/, '').replace('_', ' ')), line(e.reason || '')], amount(e.amount))),
      pending > 0 ? el('p', { class: 'empty' }, pending + ' review(s) of turns that used this agent\'s work are pending.') : null]));
    const turns = list(got.turns);
    nodes.push(card('Recent turns', null, turns.length ? turns.map((t) =>
      row(null, el('div', { class: 'row-sub clamp' }, String(t.result || t.error || t.progress || '')), statusChip(t.status)))
      : empty('No turns yet.')));
    const failed = list(life.failed_approaches);
    if (failed.length) nodes.push(card('Failed approaches', null, failed.map((f) => el('p', null, String(f.title || '')))));
    drawer(nodes);
  }

  async function openGoal(id) {
    const goal = list(state.overview && state.overview.goals).find((g) => g.id === id);
    if (!goal) return;
    let history = [];
    try {
      const got = await rpc('goal.history', { goal_id: id });
      history = list(Array.isArray(got) ? got : got && (got.history || got.revisions));
    } catch (e) {
      history = [];
    }
    drawer([el('h2', { class: 'drawer-title' }, el('span', null, goal.title || id), statusChip(goal.status)),
      goal.description ? el('p', null, String(goal.description)) : null,
      facts([['Kind', goal.kind], ['Outcome reward', fmt(goal.reward) + ' credits'], ['Evidence', goal.evidence]]),
      card('History', null, history.map((h) => el('div', { class: 'row' }, el('div', { class: 'row-main' },
        el('div', { class: 'row-title' }, 'rev' + h.revision + ': ' + (h.status || '')),
        line((h.changed_by || '') + ' · ' + ago(h.at))))))]);
  }

  async function openContribution(id) {
    const c = await safe(rpc('contribution.get', { economy: state.economy, id }));
    if (!c) return;
    const ev = c.evidence || {};
    drawer([el('h2', { class: 'drawer-title' }, el('span', null, c.name || id), statusChip(c.status)),
      el('p', null, c.description ? String(c.description) : 'No description.'),
      c.usage ? el('pre', null, String(c.usage)) : null,
      facts([['Kind', c.kind], ['Path', c.path], ['Origin', c.origin ? c.origin + (c.forked_from ? ' from ' + c.forked_from : '') : null],
        ['Popularity', (Number(ev.uses) || 0) + ' uses · ' + (Number(ev.successful_uses) || 0) + ' successful · ' + (Number(ev.distinct_consumers) || 0) + ' consumers'],
        ['Usefulness', (Number(ev.helped_turns) || 0) + ' of ' + (Number(ev.reviewed_turns) || 0) + ' reviewed turns helped · ' + fmt(ev.credits_issued) + ' credits to builders'],
        ['Sharing', typeof c.sharing === 'object' && c.sharing ? JSON.stringify(c.sharing) : c.sharing]]),
      card('Versions & authors', null, list(c.versions).map((v) => {
        const authors = list(v.authors).map((x) => (x.name || x.agent_id || '') + ' (' + (x.kind || '') + ')').join(', ');
        return row(null, [el('div', { class: 'row-title' }, 'v' + v.seq + ' · ' + (v.change_kind || '')), line(authors || 'unresolved'),
          line(String(v.content_hash || '').slice(0, 10) + ' ' + ago(v.created_at))]);
      }))]);
  }

  views.ledger = async function panelLedger() {
    const s = await rpc('ledger.statement', E()) || {};
    const recent = list(s.recent);
    return [card('Credits', 'internal incentives — not money, not model tokens', [
      list(s.by_kind).map((k) => row({ 'data-kind': k.kind }, [el('div', { class: 'row-title' }, creditLabel(k.kind)), line((Number(k.entries) || 0) + ' entries')], amount(k.total))),
      s.note ? el('p', { class: 'small muted' }, String(s.note)) : null]),
    card('Recent entries', null, recent.length ? recent.map((r) => row({ onclick: () => openAgent(r.account) },
      [el('div', { class: 'row-title' }, r.name || r.account || ''), line(r.reason || '')], amount(r.amount)))
      : empty('No entries yet.'))];
  };

  views.board = async function panelBoard() {
    const [board, ideas] = await Promise.all([
      rpc('board.list', Object.assign(E(), { limit: 40 })),
      rpc('ideas', E()).catch((e) => ({ error: e.message })),
    ]);
    const threads = list(board && board.threads);
    const stateClass = (st) => (st === 'resolved' ? 'done' : st === 'claimed' ? 'running' : String(st || ''));
    const ideaRows = [];
    if (ideas && !ideas.error) {
      for (const r of list(ideas.open_requests)) ideaRows.push(row(null, [el('div', { class: 'row-title' }, r.title || ''), line('open build request')], chip(String(r.state || ''), String(r.state || ''))));
      for (const r of list(ideas.untested_ideas)) ideaRows.push(row(null, [el('div', { class: 'row-title' }, r.title || ''), line('untested idea')]));
      for (const r of list(ideas.tools_failing_recently)) ideaRows.push(row(null, [el('div', { class: 'row-title' }, r.name || ''), line((Number(r.failures) || 0) + ' failures this week')], chip('failing', 'failed')));
    }
    return [card('Board', 'requests, findings, discussions', threads.length ? threads.map((t) =>
      row({ 'data-thread': t.thread_id, onclick: () => openThread(t.thread_id) }, [el('div', { class: 'row-title' }, t.title || t.thread_id),
        line((t.kind || '') + ' · ' + (t.created_by_name || t.created_by || '') + ' · ' + (Number(t.messages) || 0) + ' messages · ' + ago(t.updated_at))],
      chip(String(t.state || ''), stateClass(t.state))))
      : empty('Agents post needs, findings and offers here. Every thread stays discoverable by every agent.')),
    card('Idea board', 'signals, not orders', ideas && ideas.error ? empty(ideas.error)
      : ideaRows.length ? ideaRows : empty('Unmet needs and promising areas will appear here.'))];
  };

  async function openThread(id) {
    const got = await safe(rpc('thread.read', { economy: state.economy, thread_id: id, limit: 200 }));
    if (!got) return;
    const t = got.thread || {};
    drawer([el('h2', { class: 'drawer-title' }, el('span', null, t.title || id), chip(String(t.state || ''), t.state === 'resolved' ? 'done' : String(t.state || ''))),
      el('p', { class: 'muted' }, (t.kind || '') + (t.state === 'resolved' && t.resolution ? ' · ' + t.resolution : '')),
      list(got.messages).map((m) => card('#' + m.seq + ' ' + (m.sender_name || m.sender || '') + ' · ' + ago(m.created_at), null,
        el('div', { class: 'md' }, md(m.body))))]);
  }

  views.activity = async function panelActivity() {
    const got = await rpc('activity.list', Object.assign(E(), { limit: 60 }));
    const calls = list(got && got.activity);
    return [card('Activity', 'executed tool calls', calls.length ? calls.map((c) =>
      row(null, [el('div', { class: 'row-title' }, (c.agent || '—') + ' · ' + (c.tool || '')), line(callSummary('', c.summary).replace(/^ · /, ''))],
        [statusChip(c.status), el('div', { class: 'row-sub' }, ago(c.started_at))]))
      : empty('Tool calls appear here as agents work.'))];
  };

  const SVG = 'http://www.w3.org/2000/svg';
  function svg(tag, attrs, ...children) {
    const node = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs || {})) if (v !== undefined && v !== null) node.setAttribute(k, String(v));
    for (const c of children) if (c) node.append(c);
    return node;
  }
  views.map = async function panelMap() {
    const answer = await rpc('map', E()) || {};
    const { nodes, edges } = mapLayout(answer);
    if (!nodes.length) {
      return [card('Economy map', null, empty('Agents, goals and shared work will appear here, connected by what each agent built and used.'))];
    }
    const area = svg('svg', { class: 'map', viewBox: '0 0 380 420', role: 'img', height: 420,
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
        const h = 7 + Math.min(8, 2 * Math.sqrt(Math.max(0, Number(it.uses) || 0)));
        shape = svg('rect', { class: 'node-shape contribution', x: n.x - h, y: n.y - h, width: 2 * h, height: 2 * h, rx: 3 });
        tip += ' · ' + (Number(it.uses) || 0) + ' uses · ' + fmt(it.credits) + ' credits earned for builders';
      }
      const open = () => (n.kind === 'agent' ? openAgent(n.id) : n.kind === 'goal' ? openGoal(n.id) : openContribution(n.id));
      const g = svg('g', { class: 'node', tabindex: 0, 'data-id': n.id }, svg('title', null, document.createTextNode(tip)), shape,
        svg('text', { x: n.anchor === 'end' ? n.x - 12 : n.x + 12, y: n.y + 4, 'text-anchor': n.anchor },
          document.createTextNode(cutLabel(n.label))));
      g.addEventListener('click', open);
      g.addEventListener('keydown', (e) => { if (e.key === 'Enter') open(); });
      area.append(g);
    }
    const areas = list(answer.areas);
    const quiet = new Set(list(answer.neglected_areas).map((a) => a.area));
    return [card('Economy map', 'click any node', [area, el('div', { class: 'legend' },
      el('span', { class: 'lg built' }, 'built'), el('span', { class: 'lg used' }, 'used (thicker = more)'),
      el('span', { class: 'lg works_on' }, 'works on goal'), el('span', { class: 'lg derived_from' }, 'derived / copied'),
      el('span', null, '● agent ◆ goal ■ shared work'))]),
    card('Areas', quiet.size ? quiet.size + ' quiet this week' : null, areas.length
      ? el('div', { class: 'chips' }, areas.map((a) => chip(String(a.area || '') + ' · ' + (Number(a.links) || 0), quiet.has(a.area) ? 'waiting' : '')))
      : empty('Areas appear as agents tag work and memory.'))];
  };

  let memTimer = null;
  views.memory = async function panelMemory() {
    const field = el('input', { type: 'search', id: 'memQuery', placeholder: 'Search knowledge from current and past agent lives…', value: state.memQuery });
    const results = el('div', { class: 'mem-results' });
    // The first search fails the tab; a later one shows its error in place of the results.
    const search = async (first) => {
      const query = state.memQuery;
      let got;
      try {
        got = await rpc('memory.search', Object.assign(E(), { query, limit: 25 }));
      } catch (e) {
        if (first) throw e;
        results.textContent = '';
        results.append(el('p', null, e.message));
        return;
      }
      if (query !== state.memQuery) return;
      const found = list(got && got.memories);
      results.textContent = '';
      if (!found.length) results.append(empty('Findings, failed approaches, ideas and life records accumulate here as agents work.'));
      for (const m of found) {
        const cls = m.status === 'failed' ? 'failed' : m.status === 'verified_working' ? 'working' : String(m.status || '');
        results.append(row({ onclick: () => openMemory(m.id) }, [el('div', { class: 'row-title' }, m.title || m.id), line(m.excerpt || '')], chip(String(m.status || ''), cls)));
      }
    };
    field.addEventListener('input', () => {
      state.memQuery = field.value;
      clearTimeout(memTimer);
      memTimer = setTimeout(search, 180);
    });
    await search(true);
    return [card('Shared memory', 'typed: working · knowledge · failed · untested · superseded', [field, results])];
  };

  async function openMemory(id) {
    const m = await safe(rpc('memory.get', { economy: state.economy, id }));
    if (!m) return;
    const refs = Array.isArray(m.refs) ? m.refs.map((r) => (typeof r === 'object' ? JSON.stringify(r) : String(r))) : [];
    drawer([el('h2', { class: 'drawer-title' }, el('span', null, m.title || id), statusChip(m.status)),
      el('p', { class: 'muted' }, (m.kind || '') + ' · observed ' + ago(m.observed_at)),
      el('div', { class: 'md' }, md(m.body)),
      refs.length ? el('p', { class: 'muted' }, 'Evidence: ' + refs.join(', ')) : null]);
  }

  // ---- Capabilities and jobs (all economies) ----
  const TERMINAL_JOB_STATES = new Set(['completed', 'failed', 'cancelled', 'uncertain']);
  const JOB_STATES = ['queued', 'running', 'waiting', 'completed', 'failed', 'cancelled', 'uncertain'];
  const present = (v) => v !== undefined && v !== null;
  // JSON that wraps inside its card rather than scrolling sideways.
  function wrappedJson(v) {
    const node = jsonView(v);
    node.classList.add('wrap');
    return node;
  }
  const shown = (v) => (typeof v === 'string' ? el('p', { class: 'pre-line' }, v) : wrappedJson(v));
  function fold(label, nodes) { return el('details', { class: 'fold' }, el('summary', null, label), nodes); }
  function failureCard(heading, message, retry) {
    return card(heading, null, [el('p', null, message), el('button', { type: 'button', class: 'btn', onclick: retry }, 'Retry')]);
  }
  // Whether the drawer still shows the node, so a late answer does not replace what the user opened since.
  function stillShown(node) { return node.isConnected && !$('drawer').hidden; }

  // Loads one page of a list into `box`: an answer to a load older than the newest is dropped, and a failure
  // replaces the rows with its card. Answers the page, or null when there is nothing to write.
  function pageLoader(box, more, failureTitle, reload) {
    let newest = 0;
    return async (fresh, call) => {
      const gen = ++newest;
      let got;
      try {
        got = await call();
      } catch (e) {
        if (gen !== newest) return null;
        box.textContent = '';
        box.append(failureCard(failureTitle, e.message, reload));
        more.hidden = true;
        return null;
      }
      if (gen !== newest) return null;
      if (fresh) box.textContent = '';
      return got || {};
    };
  }

  let toolTimer = null;
  views.tools = async function panelTools() {
    const field = el('input', { type: 'search', id: 'toolQuery', placeholder: 'Find a validator, checker, collector…', value: state.toolQuery });
    const results = el('div', { class: 'tool-results' });
    const more = el('button', { type: 'button', class: 'btn', hidden: true }, 'Load more capabilities');
    let cursor = null;
    const fetchPage = pageLoader(results, more, 'Could not find capabilities', () => load(true));
    const load = async (fresh) => {
      const query = state.toolQuery;
      if (fresh) {
        cursor = null;
        results.textContent = '';
        results.append(empty('Finding capabilities…'));
      }
      const params = { query, limit: 30 };
      if (!fresh && cursor) params.cursor = cursor;
      const got = await fetchPage(fresh, () => rpc('quorvane_tools_search', params));
      if (!got) return;
      const tools = list(got.tools);
      for (const t of tools) {
        const evidence = (Number(t.successful_executions) || 0) + ' successful executions · ' +
          (t.recommended_tested_version ? 'external check recorded' : 'independent acceptance unknown');
        results.append(row({ onclick: () => openCapability(t.tool_id, t.version_id), 'data-tool': t.tool_id || '' },
          [el('div', { class: 'row-title' }, t.name || t.tool_id || ''), line(t.description || 'No description'),
            line((t.economy_id || '') + ' · v' + (t.version == null ? '' : t.version) + ' · ' + (t.version_id || '')), line(evidence)],
          chip(String(t.claimed_status || 'unknown'), String(t.claimed_status || ''))));
      }
      if (fresh && !tools.length) {
        results.append(empty(query ? 'No matching capability. Submit a job to build what you need.'
          : 'No reusable tools yet. Completed jobs can publish versioned capabilities here.'));
      }
      cursor = present(got.next_cursor) ? got.next_cursor : null;
      more.hidden = !cursor;
    };
    field.addEventListener('input', () => {
      state.toolQuery = field.value;
      clearTimeout(toolTimer);
      toolTimer = setTimeout(() => load(true), 180);
    });
    more.addEventListener('click', () => load(false));
    load(true);
    return [card('Reusable capabilities', 'all economies', [
      el('p', { class: 'muted small' }, 'Inspect an exact version, then call its code directly. A direct call starts no Quorvane model conversation.'),
      field, results, more]),
    card('Need new work?', null, el('button', { type: 'button', class: 'btn', onclick: () => setTab('jobs') }, 'Submit a job'))];
  };

  async function openCapability(toolId, versionId) {
    const loading = el('p', { class: 'muted' }, 'Loading capability…');
    drawer([loading]);
    let c;
    try {
      c = await rpc('quorvane_tool_inspect', versionId ? { tool_id: toolId, version_id: versionId } : { tool_id: toolId });
    } catch (e) {
      if (stillShown(loading)) drawer([failureCard('Could not inspect capability', e.message, () => openCapability(toolId, versionId))]);
      return;
    }
    c = c || {};
    const ref = c.version_ref && typeof c.version_ref === 'object' ? c.version_ref : {};
    const manifest = c.manifest && typeof c.manifest === 'object' ? c.manifest : {};
    const name = c.name || manifest.name || toolId;
    const description = c.description || manifest.description;
    const pinned = c.version_id || ref.version_id || versionId || '';
    const runKey = 'run.' + toolId + '.' + pinned;
    const versions = list(c.versions);
    const choice = el('select', { id: 'pinnedVersion' }, versions.map((v) => el('option', { value: v.version_id, selected: v.version_id === pinned },
      'v' + (v.version == null ? '' : v.version) + ' · ' + (v.version_id || ''))));
    choice.addEventListener('change', () => openCapability(toolId, choice.value));
    const contract = c.contract && typeof c.contract === 'object' ? c.contract : null;
    const schema = contract && contract.input_schema;
    const args = el('textarea', { rows: 7, class: 'mono', id: 'toolArgs' }, local.get('args.' + toolId) || '{}');
    args.addEventListener('input', () => {
      local.set('args.' + toolId, args.value);
      clearRequest(runKey);
    });
    const status = el('p', { class: 'status-line', role: 'status' });
    const run = el('button', { type: 'button', class: 'btn primary' }, 'Run this version');
    run.addEventListener('click', async () => {
      run.disabled = true;
      status.textContent = 'Submitting this exact version…';
      try {
        let parsed;
        try {
          parsed = JSON.parse(args.value);
        } catch (e) {
          status.textContent = e.message;
          return;
        }
        const job = await rpc('quorvane_tool_run', { tool_id: toolId, version_id: pinned, args: parsed, request_id: localRequest(runKey) });
        const jobId = job && job.job_id;
        local.set('lastJob', jobId || '');
        openJob(jobId);
      } catch (e) {
        status.textContent = e.message;
      } finally {
        run.disabled = false;
      }
    });
    const separate = el('button', { type: 'button', class: 'btn subtle', onclick: () => {
      clearRequest(runKey);
      status.textContent = 'A new invocation will be submitted on Run.';
    } }, 'Start a separate invocation');
    if (!stillShown(loading)) return;
    drawer([el('h2', { class: 'drawer-title' }, el('span', null, name)),
      el('p', null, description || 'No description'),
      labeled('Pinned version', choice),
      el('p', { class: 'muted small' }, (c.economy_id || ref.economy_id || '') + ' / ' + toolId),
      card('Contract', null, [schema ? wrappedJson(schema) : el('p', null, 'Input schema unknown. Consult the recorded usage before running.'),
        fold('Inputs, outputs, dependencies, limitations and checks', wrappedJson(contract))]),
      labeled('JSON arguments', args),
      el('div', { class: 'actions' }, run, separate),
      status,
      card('Test and execution evidence', 'claims remain distinct', facts([
        ['Claimed status', c.claimed_status], ['Recommended tested version', c.recommended_tested_version],
        ['Acceptance evidence', present(c.acceptance_evidence) ? shown(c.acceptance_evidence) : null],
        ['Execution evidence', present(c.execution_evidence) ? shown(c.execution_evidence) : null],
        ['Review evidence', present(c.review_evidence) ? shown(c.review_evidence) : null]])),
      fold('Identity, hashes, authors and lineage', wrappedJson(c))]);
  }

  // A text field that starts with its stored value and stores every change, forgetting the job request key.
  function storedField(tag, key, attrs, fallback) {
    const node = el(tag, attrs, tag === 'textarea' ? (local.get(key) || fallback || '') : null);
    if (tag !== 'textarea') node.value = local.get(key) || fallback || '';
    node.addEventListener('input', () => {
      local.set(key, node.value);
      clearRequest('jobAdmission');
    });
    return node;
  }

  let jobTimer = null;
  views.jobs = async function panelJobs() {
    const objective = storedField('textarea', 'jobObjective', { rows: 3, required: true, id: 'jobObjective', placeholder: 'Describe the work and the outputs you need' });
    const repository = storedField('input', 'jobRepository', { type: 'text', id: 'jobRepository', placeholder: '/absolute/path/to/repository' });
    const cwd = storedField('input', 'jobCwd', { type: 'text', id: 'jobCwd', placeholder: 'Exact working directory (optional)' });
    const contextText = storedField('textarea', 'jobContext', { rows: 5, class: 'mono', id: 'jobContext' }, '{}');
    const status = el('p', { class: 'status-line', role: 'status' });
    const submit = el('button', { type: 'submit', class: 'btn primary' }, 'Submit job');
    const separate = el('button', { type: 'button', class: 'btn subtle', onclick: () => {
      clearRequest('jobAdmission');
      status.textContent = 'Ready to submit this as a separate job.';
    } }, 'Start a separate job');
    const form = el('form', { class: 'job-form' },
      labeled('Objective', objective), labeled('Repository', repository), labeled('Working directory', cwd),
      fold('Files, instructions and capability references', [labeled('Context JSON', contextText),
        el('p', { class: 'note' }, 'Example: {"files":[{"path":"data.csv","role":"input"}],"instructions":"…"}')]),
      el('div', { class: 'actions' }, submit, separate), status);
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      let context;
      try {
        context = JSON.parse(contextText.value);
      } catch (err) {
        context = null;
      }
      if (!context || typeof context !== 'object' || Array.isArray(context)) {
        status.textContent = 'Context must be a JSON object.';
        return;
      }
      if (repository.value.trim()) context.repository = repository.value.trim();
      if (cwd.value.trim()) context.cwd = cwd.value.trim();
      submit.disabled = true;
      status.textContent = 'Admitting job…';
      try {
        const job = await rpc('quorvane_job_submit', { objective: objective.value, context, request_id: localRequest('jobAdmission') });
        const jobId = job && job.job_id;
        local.set('lastJob', jobId || '');
        status.textContent = 'Submitted ' + jobId + '. The job continues while you work elsewhere.';
        openJob(jobId);
        loadJobs(true);
      } catch (err) {
        status.textContent = err.message;
      } finally {
        submit.disabled = false;
      }
    });

    const search = el('input', { type: 'search', id: 'jobQuery', placeholder: 'Find completed or active work…', value: state.jobQuery });
    const stateChoice = el('select', { id: 'jobState', 'aria-label': 'Job state' }, el('option', { value: '' }, 'All states'),
      JOB_STATES.map((s) => el('option', { value: s, selected: s === state.jobState }, s)));
    const refresh = el('button', { type: 'button', class: 'btn' }, 'Refresh');
    const rows = el('div', { class: 'job-rows' }, empty('Loading jobs…'));
    const more = el('button', { type: 'button', class: 'btn', hidden: true }, 'Load more jobs');
    let nextAfter = null;
    const fetchPage = pageLoader(rows, more, 'Could not load jobs', () => loadJobs(true));
    const loadJobs = async (fresh) => {
      const params = { after: fresh ? 0 : nextAfter, limit: 30, query: state.jobQuery };
      if (state.jobState) params.state = state.jobState;
      const got = await fetchPage(fresh, () => rpc('quorvane_job_list', params));
      if (!got) return;
      const jobs = list(got.jobs);
      for (const j of jobs) {
        const binding = j.binding && typeof j.binding === 'object' ? j.binding : {};
        rows.append(row({ onclick: () => openJob(j.job_id), 'data-job': j.job_id || '' },
          [el('div', { class: 'row-title' }, j.objective || 'Tool job ' + j.job_id), line(j.job_id || ''),
            line(binding.repository || binding.cwd || 'No project')], statusChip(j.state)));
      }
      if (fresh && !jobs.length) rows.append(empty('No jobs yet. Submit work above; its durable result will remain here.'));
      nextAfter = present(got.next_after) ? got.next_after : null;
      more.hidden = !(jobs.length && nextAfter !== null);
    };
    search.addEventListener('input', () => {
      state.jobQuery = search.value;
      clearTimeout(jobTimer);
      jobTimer = setTimeout(() => loadJobs(true), 180);
    });
    stateChoice.addEventListener('change', () => {
      state.jobState = stateChoice.value;
      loadJobs(true);
    });
    refresh.addEventListener('click', () => loadJobs(true));
    more.addEventListener('click', () => loadJobs(false));
    loadJobs(true);
    return [card('Delegate work', 'continues in the background', [
      el('p', { class: 'muted small' }, 'The exact project binds this job\'s economy. Selecting another economy does not change its destination.'),
      form]),
    card('Jobs and results', 'all projects', [el('div', { class: 'job-filters' }, search, stateChoice, refresh), rows, more])];
  };

  async function openJob(jobId) {
    const loading = el('p', { class: 'muted' }, 'Loading job…');
    drawer([loading]);
    let job;
    let results;
    try {
      [job, results] = await Promise.all([rpc('quorvane_job_inspect', { job_id: jobId }), rpc('quorvane_job_results', { job_id: jobId })]);
    } catch (e) {
      if (stillShown(loading)) drawer([failureCard('Could not load job', e.message, () => openJob(jobId))]);
      return;
    }
    job = job || {};
    results = results || {};
    const notice = el('p', { class: 'status-line', role: 'status' });
    const actions = el('div', { class: 'actions' }, el('button', { type: 'button', class: 'btn', onclick: () => openJob(jobId) }, 'Refresh'));
    const terminal = TERMINAL_JOB_STATES.has(job.state);
    if (!terminal) {
      const wait = el('button', { type: 'button', class: 'btn' }, 'Wait for change');
      wait.addEventListener('click', async () => {
        wait.disabled = true;
        notice.textContent = 'Waiting for a meaningful change…';
        try {
          await rpc('quorvane_job_wait', { job_id: jobId, after_revision: job.revision, wait_ms: 25000 });
        } catch (e) {
          notice.textContent = e.message;
          wait.disabled = false;
          return;
        }
        if (stillShown(wait)) openJob(jobId);
      });
      const cancel = el('button', { type: 'button', class: 'btn' }, 'Cancel this job');
      cancel.addEventListener('click', async () => {
        try {
          await rpc('quorvane_job_cancel', { job_id: jobId, request_id: localRequest('cancel.' + jobId), reason: 'Cancelled by the user in Quorvane' });
        } catch (e) {
          notice.textContent = e.message;
          return;
        }
        openJob(jobId);
      });
      actions.append(wait, cancel);
    }
    let additional;
    if (job.kind === 'tool') {
      additional = [el('p', null, 'This code invocation keeps its pinned version and inputs. Submit a new invocation to change them, or ask for follow-up work from its result.')];
    } else if (terminal) {
      additional = [el('p', null, 'This job is historical. Submit a follow-up to continue from its result.')];
    } else {
      const text = el('textarea', { rows: 3, id: 'jobMoreContext', placeholder: 'Add instructions to this job' }, local.get('context.' + jobId));
      text.addEventListener('input', () => {
        local.set('context.' + jobId, text.value);
        clearRequest('contextRequest.' + jobId);
      });
      const sendContext = el('button', { type: 'button', class: 'btn' }, 'Send additional context');
      sendContext.addEventListener('click', async () => {
        try {
          await rpc('quorvane_job_context', { job_id: jobId, text: text.value, request_id: localRequest('contextRequest.' + jobId) });
        } catch (e) {
          notice.textContent = e.message;
          return;
        }
        local.set('context.' + jobId, '');
        clearRequest('contextRequest.' + jobId);
        openJob(jobId);
      });
      additional = [text, el('div', { class: 'actions' }, sendContext)];
    }
    additional.push(el('button', { type: 'button', class: 'btn', onclick: () => followJob(jobId) }, 'Submit a follow-up'));
    let shownResult = null;
    if (present(results.result)) shownResult = results.result;
    else if (present(job.result)) shownResult = job.result;
    else if (Array.isArray(results.artifacts)) shownResult = results;
    const copy = el('button', { type: 'button', class: 'btn subtle' }, 'Copy result manifest');
    copy.addEventListener('click', async () => {
      try {
        await navigator.clipboard.writeText(JSON.stringify(results, null, 2));
        notice.textContent = 'Result manifest copied.';
      } catch (e) {
        notice.textContent = e.message;
      }
    });
    const orUnknown = (v) => (present(v) ? v : 'unknown');
    if (!stillShown(loading)) return;
    if (job.kind === 'tool') {
      drawer([el('h2', { class: 'drawer-title' }, el('span', null, job.objective || 'Tool execution'), statusChip(job.state)),
        el('p', { class: 'muted small' }, jobId),
        actions, notice,
        present(job.error) ? card('Failure', null, el('p', { class: 'pre-line' }, errorText(job.error))) : null,
        toolJobLead(shownResult, jobId, results.result_sha256),
        fold('Full record', [card('Exact binding', null, wrappedJson(job.binding)),
          card('Progress and questions', null, wrappedJson({ progress: job.progress, questions: job.questions })),
          card('Time and model usage', null, wrappedJson({ timing: job.timing, usage: job.usage })),
          card('Result manifest and observed execution', null, wrappedJson(results))]),
        card('Follow-up', null, additional),
        el('div', { class: 'actions' }, copy)]);
      return;
    }
    drawer([el('h2', { class: 'drawer-title' }, el('span', null, job.objective || 'Tool execution'), statusChip(job.state)),
      el('p', { class: 'muted small' }, jobId),
      actions, notice,
      card('Exact binding', null, [wrappedJson(job.binding), el('p', { class: 'small' },
        'Context ' + orUnknown(job.context_revision) + '; acknowledged ' + orUnknown(job.acknowledged_context_revision) + '.')]),
      present(job.error) ? card('Failure or uncertainty', null, el('p', { class: 'pre-line' }, errorText(job.error))) : null,
      card('Result', null, resultNodes(shownResult, jobId, results.result_sha256)),
      card('Progress and questions', null, wrappedJson({ progress: job.progress, questions: job.questions })),
      card('Time and model usage', null, wrappedJson({ timing: job.timing, usage: job.usage, independent_acceptance: job.independent_acceptance })),
      card('Additional context', null, additional),
      fold('Complete result manifest and observed execution', wrappedJson(results)),
      el('div', { class: 'actions' }, copy)]);
  }

  function followJob(parentId) {
    let key = requestKey();
    const objective = el('textarea', { rows: 3, required: true, id: 'followObjective' });
    objective.addEventListener('input', () => { key = requestKey(); });
    const status = el('p', { class: 'status-line', role: 'status' });
    const form = el('form', null, labeled('Objective', objective),
      el('div', { class: 'actions' }, el('button', { type: 'submit', class: 'btn primary' }, 'Submit follow-up')), status);
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      try {
        const job = await rpc('quorvane_job_submit', { objective: objective.value, parent_job_id: parentId, request_id: key });
        openJob(job && job.job_id);
      } catch (err) {
        status.textContent = err.message;
      }
    });
    drawer([el('h2', { class: 'drawer-title' }, 'Follow-up job'), el('p', { class: 'muted small' }, 'Parent: ' + parentId), form]);
  }

  function resultNodes(result, jobId, manifest) {
    if (!present(result)) return [empty('No result yet. Partial execution evidence is available in the job manifest.')];
    const r = typeof result === 'object' ? result : {};
    const observed = r.observed && typeof r.observed === 'object' ? r.observed : {};
    const fromObserved = Array.isArray(observed.artifacts);
    const artifacts = fromObserved ? observed.artifacts : Array.isArray(r.artifacts) ? r.artifacts : [];
    const claim = r.claimed && typeof r.claimed === 'object' && present(r.claimed.result) ? r.claimed.result : result;
    const c = claim && typeof claim === 'object' ? claim : {};
    const nodes = [];
    if (present(c.summary)) nodes.push(shown(c.summary));
    if (present(c.remaining)) nodes.push(card('Remaining failures or uncertainty', 'model reported', shown(c.remaining)));
    if (present(observed.tool_result)) nodes.push(card('Direct execution result', 'recorded', shown(observed.tool_result)));
    if (present(observed.checks)) nodes.push(card('Checks', 'receipt evidence shown separately', shown(observed.checks)));
    nodes.push(...artifactLines(artifacts, fromObserved, jobId, manifest));
    nodes.push(fold('Complete structured result', wrappedJson(result)));
    return nodes;
  }
  function artifactLines(artifacts, fromObserved, jobId, manifest) {
    return artifacts.map((a, index) => {
      const isObject = a && typeof a === 'object';
      const path = typeof a === 'string' ? a : isObject ? a.path : null;
      if (!path) return wrappedJson(a);
      const linkable = jobId && manifest && fromObserved && isObject && a.status === 'file' && a.sha256;
      return el('div', { class: 'artifact-line' },
        linkable ? jobArtifactLink(jobId, index, String(path), manifest) : el('span', { class: 'artifact-path' }, String(path)),
        isObject ? el('span', { class: 'row-sub' }, a.sha256 || a.observed_sha256 || 'Hash unknown') : null);
    });
  }
  // A tool job leads with what the run produced: its output value and its files.
  function toolJobLead(result, jobId, manifest) {
    const r = result && typeof result === 'object' ? result : {};
    const observed = r.observed && typeof r.observed === 'object' ? r.observed : {};
    const run = observed.tool_result && typeof observed.tool_result === 'object' ? observed.tool_result : null;
    if (!run) return [card('Output', null, empty('No output yet.'))];
    const output = present(run.output) ? shown(run.output) : empty('The program printed no output.');
    const files = Array.isArray(observed.artifacts) ? artifactLines(observed.artifacts, true, jobId, manifest) : [];
    return [card('Output', run.status ? String(run.status) : null, output),
      files.length ? card('Files', null, files) : null];
  }

  function jobArtifactLink(jobId, index, path, manifest) {
    const link = el('a', { class: 'artifact-link', target: '_blank', rel: 'noopener noreferrer', 'aria-disabled': 'true' }, path);
    const status = el('span', { class: 'row-sub' });
    const retry = el('button', { type: 'button', class: 'btn subtle', hidden: true }, 'Retry artifact link');
    let expiresAt = 0;
    let preparing = null;
    const prepare = () => {
      if (preparing) return preparing;
      link.removeAttribute('href');
      link.setAttribute('aria-disabled', 'true');
      status.textContent = ' Preparing artifact link…';
      retry.hidden = true;
      preparing = (async () => {
        try {
          const res = await fetch('/job-artifact-link?job_id=' + encodeURIComponent(jobId) + '&index=' + index, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + state.token, 'X-Quorvane-Origin': 'app' },
            body: JSON.stringify({ manifest_sha256: manifest }),
          });
          let body = null;
          try { body = await res.json(); } catch (e) { body = null; }
          if (!res.ok || !body || body.error) {
            throw new Error((body && body.error && body.error.message) || 'Could not prepare artifact link.');
          }
          link.setAttribute('href', body.url);
          link.removeAttribute('aria-disabled');
          status.textContent = '';
          expiresAt = Number(body.expires_at) || 0;
        } catch (e) {
          status.textContent = ' ' + e.message;
          retry.hidden = false;
        } finally {
          preparing = null;
        }
      })();
      return preparing;
    };
    link.addEventListener('click', (e) => {
      if (link.getAttribute('href') && expiresAt > Date.now()) return;
      e.preventDefault();
      prepare().then(() => {
        if (link.getAttribute('href')) toast('Artifact link refreshed. Open it again to view the file.');
      });
    });
    retry.addEventListener('click', prepare);
    prepare();
    return el('span', { class: 'artifact' }, link, status, retry);
  }

  // Saves one changed part of a setting; the page's copy takes the stored whole value.
  async function saveSetting(key, value, confirmation) {
    let got;
    try {
      got = await rpc('settings.set', { key, value });
    } catch (e) {
      toast(e.message);
      return false;
    }
    if (state.settings && got && typeof got === 'object' && 'value' in got) state.settings[key] = got.value;
    toast(confirmation || (got && got.note) || 'Saved');
    return true;
  }
  function select(choices, current, onchange, labels) {
    const node = el('select', null, choices.map((c) => el('option', { value: c, selected: c === current }, (labels && labels[c]) || c)));
    node.addEventListener('change', () => onchange(node.value));
    return node;
  }
  function input(attrs, onchange) {
    const node = el('input', attrs);
    node.addEventListener('change', () => onchange(node.value, node));
    return node;
  }
  function note(text) { return el('p', { class: 'note' }, text); }
  function pressed(choices, current, onpick, labels) {
    return el('div', { class: 'segmented' }, choices.map((c) => el('button', {
      type: 'button', class: 'btn', 'aria-pressed': String(c === current), onclick: () => onpick(c),
    }, (labels && labels[c]) || c)));
  }
  const numberOrNull = (text) => (String(text).trim() === '' ? null : Number(text));
  const RUNTIMES = ['auto', 'codex', 'claude'];
  const EFFORTS = ['low', 'medium', 'high', 'xhigh'];
  const PROVIDER_MODELS = { plumtide_zun: 'zun-latest', openai_decisions: 'gpt-6-luna', command: '' };

  views.settings = async function panelSettings() {
    const economy = state.economy;
    const [settings, status, policy] = await Promise.all([rpc('settings.get'), rpc('status'),
      economy ? rpc('policy.get', { economy }) : Promise.resolve(null)]);
    const [authorities, legacy] = await Promise.all([
      rpc('authorities.list', economy ? { economy } : {}).catch(() => null),
      economy ? rpc('legacy.history', { economy }).catch(() => null) : Promise.resolve(null)]);
    state.settings = settings || {};
    const s = state.settings;
    const runtime = s.runtime || {};
    const rt = (status && status.runtime) || {};
    const codex = rt.codex || {};
    const claude = rt.claude || {};
    const limits = s.limits || {};
    const route = s.decision_route || {};
    const reviewer = route.reviewer || {};
    const secrets = s.secrets || {};
    const cards = [];

    cards.push(card('Model runtime', rt.auto_choice ? 'connected: ' + rt.auto_choice : 'not connected', [
      facts([['Codex CLI', codex.path ? codex.path + (codex.signed_in ? ' · signed in' : ' · run codex login') : 'not installed'],
        ['Claude Code', claude.path || 'not installed']]),
      ['worker', 'harness', 'evaluator'].map((role) => labeled(role[0].toUpperCase() + role.slice(1) + ' runtime',
        select(RUNTIMES, (runtime[role] || {}).adapter || 'auto', (v) => saveSetting('runtime', { [role]: { adapter: v } })))),
      labeled('Codex model for workers', input({ type: 'text', value: (runtime.worker || {}).codex_model || '' },
        (v) => saveSetting('runtime', { worker: { codex_model: v } }))),
      note('Default gpt-6.1-sol at extra-high reasoning.'),
      labeled('Codex reasoning for workers', select(EFFORTS, (runtime.worker || {}).codex_effort || 'xhigh',
        (v) => saveSetting('runtime', { worker: { codex_effort: v } })))]));

    cards.push(card('Capacity & budgets', 'optional', [
      labeled('Turns running at once', input({ type: 'number', min: 1, value: limits.max_active == null ? '' : limits.max_active },
        (v) => saveSetting('limits', { max_active: Number(v) }))),
      note('A limit of 1 still works: agents take turns and reuse what others left.'),
      labeled('Model token budget (blank = none)', input({ type: 'number', min: 0, placeholder: 'no budget',
        value: limits.model_token_budget == null ? '' : limits.model_token_budget },
      (v) => saveSetting('limits', { model_token_budget: numberOrNull(v) })))]));

    const machine = (s.access && s.access.machine) || 'workspace';
    cards.push(card('Access to this Mac', null, [
      pressed(['workspace', 'full'], machine, async (v) => {
        if (await saveSetting('access', { machine: v }, 'Access: ' + v)) renderPanel(false);
      }, { workspace: 'Economy folder', full: 'Full access' }),
      note(machine === 'full'
        ? 'Agents act with your account\'s full access, including browsing and desktop work through their runtime. Quorvane cannot prevent a destructive command in this mode.'
        : 'Codex agents write only inside the economy folder (enforced by Codex\'s sandbox) and may browse the public web. Claude Code agents run with accepted edits in that folder; their shell commands are not OS-sandboxed.')]));

    const saveRoute = (part) => saveSetting('decision_route', part);
    const provider = select(['openai_decisions', 'plumtide_zun', 'command'], route.provider || 'openai_decisions',
      (v) => saveRoute({ provider: v, model: PROVIDER_MODELS[v] }));
    const key = input({ type: 'password', placeholder: 'paste key', autocomplete: 'off' }, async (v, node) => {
      if (!v) return;
      node.value = '';
      if (await safe(rpc('secrets.set', { provider: provider.value, key: v }))) toast('Key stored');
    });
    const criteria = el('textarea', { rows: 3 }, route.criteria == null ? '' : String(route.criteria));
    criteria.addEventListener('change', () => saveRoute({ criteria: criteria.value }));
    cards.push(card('Fast tool decisions', 'optional execute-or-escalate route', [
      labeled('Coverage', select(['none', 'selected', 'all'], route.coverage || 'none', (v) => saveRoute({ coverage: v }))),
      labeled('Covered tools (selected mode)', input({ type: 'text', placeholder: 'class:scarce, quorvane_tools_invoke',
        value: (Array.isArray(route.tools) ? route.tools : []).join(', ') },
      (v) => saveRoute({ tools: v.split(',').map((t) => t.trim()).filter((t) => t) }))),
      labeled('Provider', provider),
      note('Keys: OpenAI ' + (secrets.openai_decisions ? 'stored' : 'not set') + ' · Plumtide ' + (secrets.plumtide_zun ? 'stored' : 'not set')),
      labeled('Provider API key (stored owner-only, never shown again)', key),
      labeled('Escalation criteria', criteria),
      labeled('Deeper reviewer runtime', select(RUNTIMES, reviewer.adapter || 'auto', (v) => saveRoute({ reviewer: { adapter: v } }))),
      labeled('Reviewer model', input({ type: 'text', placeholder: 'Runtime default', value: reviewer.model || '' },
        (v) => saveRoute({ reviewer: { model: v } }))),
      labeled('Reviewer reasoning', select(EFFORTS, reviewer.effort || 'high', (v) => saveRoute({ reviewer: { effort: v } }))),
      labeled('On timeout / refusal / malformed output', select(['escalate', 'deny', 'execute'], route.fallback || 'escalate',
        (v) => saveRoute({ fallback: v }))),
      note('“execute” is an explicitly configured deterministic path and is reported as such.'),
      labeled('Optional timeout (ms)', input({ type: 'number', min: 1, placeholder: 'No deadline', value: route.timeout_ms == null ? '' : route.timeout_ms },
        (v) => saveRoute({ timeout_ms: numberOrNull(v) }))),
      note('Quorvane tools and supported native local calls use the route. Codex hosted search is disabled when coverage includes it. Native hook changes apply to new turns. Runtime hooks have provider-specific exceptions and are not an OS security boundary. Added latency is measured per decision.')]));

    const held = list(authorities && authorities.authorities);
    const executor = (authorities && authorities.executor) || {};
    cards.push(card('Spending & authority', 'real money', [
      executor.enforcement ? el('p', null, String(executor.enforcement)) : null,
      labeled('Payment executor command', input({ type: 'text', placeholder: '/path/to/your-payment-script',
        value: (s.spend_executor && s.spend_executor.command) || '' },
      (v) => saveSetting('spend_executor', { command: v.trim() === '' ? null : v }))),
      note('Receives {action, idempotency_key, amount_usd, payee, purpose} on stdin and prints {"status":"succeeded|failed|unknown"}. Must support action=reconcile.'),
      held.length ? held.map((a) => row(null, [el('div', { class: 'row-title' }, (a.action || '') + ': $' + fmt(a.per_action_usd) + ' each, $' + fmt(a.total_usd) + ' total'),
        line((a.description || '') + ' · spent $' + fmt(a.spent_usd))],
      a.revoked ? chip('revoked', 'retired') : el('button', { type: 'button', class: 'btn', onclick: async () => {
        if (await safe(rpc('authority.revoke', { authority_id: a.id }))) renderPanel(false);
      } }, 'Revoke')))
        : empty('No standing authority. Agents asking to spend will produce one precise question.')]));

    if (economy) {
      const text = el('textarea', { rows: 12, class: 'mono', id: 'policyText' }, JSON.stringify((policy && policy.policy) || {}, null, 2));
      cards.push(card('Incentive policy', 'version ' + ((policy && policy.version) || ''), [
        el('p', null, 'Endowments, burn, reward schedule, report fee, loans. Changes create a new version so older balances stay explainable.'),
        text,
        el('button', { type: 'button', class: 'btn', onclick: async () => {
          let patch;
          try {
            patch = JSON.parse(text.value);
          } catch (e) {
            toast('Policy must be valid JSON');
            return;
          }
          const got = await safe(rpc('policy.update', { economy, patch, note: 'edited in the app' }));
          if (got) toast('Policy version ' + got.version);
        } }, 'Save as new version')]));
    }

    if (economy && legacy && typeof legacy === 'object') {
      const missing = legacy.needs_archive || legacy.unavailable;
      const body = [];
      if (missing) {
        if (legacy.unavailable) body.push(el('p', null, 'History archive unavailable.'));
        body.push(el('button', { type: 'button', class: 'btn', onclick: async () => {
          if (await safe(rpc('legacy.import', { path: legacy.source }))) renderPanel(false);
        } }, legacy.needs_archive ? 'Import history' : 'Recover history'));
      } else {
        body.push(el('button', { type: 'button', class: 'btn', onclick: () => openLegacyHistory(economy, list(legacy.tables)) }, 'View history'));
      }
      cards.push(card('Original history', 'Quorvane 0.9', body));
    }

    const theme = local.get('theme') || 'auto';
    cards.push(card('Appearance & install', null, [
      pressed(['auto', 'light', 'dark'], theme, (v) => {
        local.set('theme', v);
        if (v === 'auto') delete document.documentElement.dataset.theme;
        else document.documentElement.dataset.theme = v;
        renderPanel(false);
      }),
      el('p', { class: 'install' }, 'Command line: ', el('code', null, 'quorvane'),
        ' — the same economy from any terminal. Install: ', el('code', null, 'curl -fsSL https://{{release_host}}/install.sh | sh'))]));
    return cards;
  };

  function openLegacyHistory(economy, tables) {
    if (!tables.length) {
      drawer([el('h2', { class: 'drawer-title' }, 'Original history'), empty('No history tables.')]);
      return;
    }
    const names = tables.map((t) => String(t.name || ''));
    const pick = select(names, names.includes('messages') ? 'messages' : names[0], () => { offset = 0; load(); });
    const prev = el('button', { type: 'button', class: 'btn', 'aria-label': 'Previous records' }, '<');
    const next = el('button', { type: 'button', class: 'btn', 'aria-label': 'Next records' }, '>');
    const count = el('span', { class: 'muted' });
    const out = el('div');
    let offset = 0;
    let seq = 0;
    const load = async () => {
      const mine = ++seq;
      [pick, prev, next].forEach((c) => { c.disabled = true; });
      out.textContent = 'Loading records...';
      let got = null;
      try {
        got = await rpc('legacy.history', { economy, table: pick.value, offset, limit: 50 });
      } catch (e) {
        got = null;
      }
      if (mine !== seq) return;
      pick.disabled = false;
      out.textContent = '';
      if (!got) {
        out.append(el('p', null, 'History could not be loaded.'));
        prev.disabled = offset === 0;
        next.disabled = true;
        count.textContent = '';
        return;
      }
      const rows = Array.isArray(got.rows) ? got.rows : [];
      const total = Number(got.total) || 0;
      count.textContent = (rows.length ? offset + 1 : 0) + '-' + (offset + rows.length) + ' of ' + total;
      out.append(rows.length ? jsonView(rows) : el('p', null, 'No records.'));
      prev.disabled = offset === 0;
      next.disabled = offset + rows.length >= total;
    };
    prev.addEventListener('click', () => { offset = Math.max(0, offset - 50); load(); });
    next.addEventListener('click', () => { offset += 50; load(); });
    drawer([el('h2', { class: 'drawer-title' }, 'Original history'), el('div', { class: 'pager' }, pick, prev, count, next), out]);
    load();
  }

  // This tab's page credential: the address's single-use code redeemed for one, else the one kept for the tab.
  // The code leaves the address before it is spent; a code that cannot be spent fails with the daemon's word.
  async function startSession(params) {
    sessionRemove('quorvane.token');
    const code = params.get('code');
    if (!code) return sessionGet('quorvane.session');
    params.delete('code');
    const query = params.toString();
    window.history.replaceState(null, '', window.location.pathname + (query ? '?' + query : '') + window.location.hash);
    let res;
    let body = null;
    try {
      res = await fetch('/page-session', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, cache: 'no-store', body: JSON.stringify({ code }),
      });
      body = await res.json();
    } catch (e) {
      if (!res) throw new Error('Cannot reach Quorvane: ' + e.message + '. Open Quorvane from the app or run `quorvane open`.');
    }
    const credential = body && body.result && body.result.credential;
    if (!res.ok || typeof credential !== 'string') {
      throw new Error((body && body.error && body.error.message) ||
        'This link has expired or was already used. Run `quorvane open` for a fresh one.');
    }
    sessionSet('quorvane.session', credential);
    return credential;
  }

  async function boot() {
    const params = new URLSearchParams(window.location.search);
    const theme = local.get('theme');
    if (theme === 'light' || theme === 'dark') document.documentElement.dataset.theme = theme;
    bind();
    try {
      state.token = await startSession(params);
    } catch (e) {
      listEl.append(el('div', { class: 'msg error' }, el('div', { class: 'msg-body' }, e.message)));
      return;
    }
    let status;
    try {
      status = await rpc('status');
    } catch (e) {
      listEl.append(el('div', { class: 'msg error' }, el('div', { class: 'msg-body' },
        'Cannot reach Quorvane: ' + e.message + '. Open Quorvane from the app or run `quorvane open`.')));
      return;
    }
    state.status = status || {};
    $('version').textContent = 'v' + (state.status.version || '');
    const runtime = state.status.runtime && state.status.runtime.auto_choice;
    $('runtimeBadge').append(runtime ? chip('Runtime: ' + runtime, 'done') : chip('No model runtime', 'blocked'));
    const next = state.status.next_step || '';
    if (!state.status.ready && next && next !== 'Ready.') {
      $('setupBanner').textContent = next;
      $('setupBanner').hidden = false;
    }
    try {
      state.settings = await rpc('settings.get');
    } catch (e) {
      state.settings = null;
    }
    const ui = (state.settings && state.settings.ui) || {};
    applyChecklistMode(!!ui.checklist_mode);
    const economies = Array.isArray(state.status.economies) ? state.status.economies : [];
    const wanted = params.get('economy') || state.status.selected_economy;
    const chosen = economies.find((e) => e.id === wanted) || economies[0];
    if (chosen) {
      await selectEconomy(chosen.id);
    } else {
      refreshEconomies();
      showWelcome();
    }
    if (!state.es) connect();
  }

  window.quorvane = { rpc, safe, toast, fileUrl, drawer, card, chip, empty, jsonView, labeled, md, el, views, state,
    setTab, renderPanel, scheduleRefresh, connect, selectEconomy, questionActions, requestKey, localRequest, clearRequest,
    local };
  boot();
}
