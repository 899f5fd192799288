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

if (typeof module === 'object' && module.exports) {
  module.exports = { fmt, compact, ago, parseInline, parseMd };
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
    for (const c of children.flat()) {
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
  function fileUrl(path) {
    return '/file?path=' + encodeURIComponent(path) + '&token=' + encodeURIComponent(state.token);
  }
  function drawer(nodes) {
    const body = $('drawerBody');
    body.textContent = '';
    for (const n of nodes) if (n) body.append(n);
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
  function connect() {
    if (state.es) state.es.close();
    const query = new URLSearchParams({ token: state.token });
    if (state.economy) query.set('economy', state.economy);
    const es = new EventSource('/events?' + query.toString());
    state.es = es;
    es.onopen = () => { if (state.es === es) $('liveDot').classList.add('on'); };
    es.onerror = () => { if (state.es === es) $('liveDot').classList.remove('on'); };
    es.onmessage = (message) => {
      let event;
      try {
        event = JSON.parse(message.data);
      } catch (e) {
        return;
      }
      if (state.es === es && event && typeof event === 'object') onEvent(event);
    };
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
        addTrace('↳ ' + (d.tool || '') + ' ' + (d.summary || ''));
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
    if (!traceEl) traceEl = el('div', { id: 'liveTrace', class: 'msg progress' });
    traceEl.textContent = '';
    const head = running.length === 1 ? chip(running[0].name + ' working', 'running')
      : running.length > 1 ? chip(running.length + ' agents working', 'running')
        : el('span', { class: 'muted' }, 'Recent activity');
    traceEl.append(el('div', { class: 'msg-head' }, head),
      el('div', { class: 'trace-lines' }, state.trace.slice(-6).map((line) => el('div', null, line))));
    listEl.append(traceEl);
    $('workingIndicator').textContent = running.length ? 'Working: ' + running.map((a) => a.name).join(', ') : '';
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
  function renderMessage(m) {
    const data = m.data && typeof m.data === 'object' ? m.data : {};
    const rich = m.role === 'assistant' || m.role === 'update';
    const body = el('div', { class: 'msg-body' + (rich ? ' md' : '') });
    if (rich) body.append(md(m.body));
    else body.textContent = m.body == null ? '' : String(m.body);
    const node = el('div', { class: 'msg ' + String(m.role || ''), 'data-id': m.id },
      el('div', { class: 'msg-head' }, el('span', { class: 'who' }, senderLabel(m)), el('span', { class: 'muted' }, ago(m.created_at))),
      body);
    for (const a of Array.isArray(data.attachments) ? data.attachments : []) {
      if (!a || typeof a !== 'object') continue;
      if (String(a.mime || '').startsWith('image/')) node.append(el('img', { class: 'msg-img', src: fileUrl(a.path || ''), alt: a.name || '' }));
      else node.append(el('div', null, el('span', { class: 'file-chip' }, el('span', { class: 'file-name' }, a.name || ''))));
    }
    if (m.role === 'question' && data.question_id) node.append(questionActions(data.question_id, data.kind));
    return node;
  }
  function nearEnd(margin) {
    return messagesEl.scrollHeight - messagesEl.scrollTop - messagesEl.clientHeight <= margin;
  }
  function scrollToEnd() { messagesEl.scrollTop = messagesEl.scrollHeight; }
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
    if (m.role === 'assistant' || m.role === 'error') {
      state.trace = [];
      renderTrace();
    }
    if (follow) scrollToEnd();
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

  async function boot() {
    const params = new URLSearchParams(window.location.search);
    const fromAddress = params.get('token');
    if (fromAddress) {
      sessionSet('quorvane.token', fromAddress);
      params.delete('token');
      const query = params.toString();
      window.history.replaceState(null, '', window.location.pathname + (query ? '?' + query : '') + window.location.hash);
    }
    state.token = fromAddress || sessionGet('quorvane.token') || '';
    const theme = local.get('theme');
    if (theme) document.documentElement.dataset.theme = theme;
    bind();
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
