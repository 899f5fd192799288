'use strict';

// The rail, economy selection, live updates and tab navigation.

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
  $('economyName').replaceChildren(textNodes(record.name || 'Quorvane'));
  $('economyOutcome').replaceChildren(textNodes(record.outcome || ''));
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
