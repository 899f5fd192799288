'use strict';

// The rail, economy selection, live updates and tab navigation.

// ---- Rail ----
// One entry of a rail list: a button, so the keyboard reaches it and Enter or Space opens it.
function railItem(id, current, name, sub, open) {
  return el('li', { class: current ? 'current' : '', 'data-id': id },
    el('button', { type: 'button', class: 'rail-item', 'aria-current': current ? 'true' : null, onclick: open },
      el('span', { class: 'name' }, name), el('span', { class: 'sub' }, sub)));
}
// Refills a rail list; the entry that had the focus keeps it.
function fillRail(list, items) {
  const focused = list.contains(document.activeElement) && document.activeElement.closest('li[data-id]');
  const id = focused ? focused.dataset.id : null;
  list.replaceChildren(...items);
  if (id === null) return;
  const again = Array.from(list.children).find((li) => li.dataset.id === id);
  if (again && again.querySelector('.rail-item')) again.querySelector('.rail-item').focus();
}
async function refreshEconomies() {
  const answer = await safe(rpc('economy.list'));
  if (!answer) return;
  const economies = Array.isArray(answer) ? answer : answer.economies || [];
  fillRail($('economyList'), economies.length ? economies.map((e) => {
    const running = Number(e.running) || 0;
    const sub = (Number(e.workers) || 0) + ' agents' + (running > 0 ? ' · ' + running + ' running' : '') +
      ' · ' + (Number(e.open_goals) || 0) + ' open goals';
    return railItem(e.id, e.id === state.economy, e.name || e.id, sub, () => selectEconomy(e.id));
  }) : [el('li', { class: 'none' }, 'No economies yet.')]);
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
  fillRail(list, conversations.map((c) => railItem(c.id, c.id === state.conversation, c.title || c.id,
    c.last ? String(c.last).slice(0, 80) : ago(c.updated_at), () => openConversation(c.id))));
}
// Marks the entry of a rail list whose id is given (none for null) as the current one.
function markCurrent(list, id) {
  for (const li of list.children) {
    const current = id !== null && li.dataset.id === id;
    li.classList.toggle('current', current);
    const button = li.querySelector('.rail-item');
    if (button && current) button.setAttribute('aria-current', 'true');
    else if (button) button.removeAttribute('aria-current');
  }
}
function openConversation(id) {
  state.conversation = id;
  markCurrent($('conversationList'), id);
  loadChat(true);
  refreshConversations();
  appEl.classList.remove('rail-open');
}

// ---- Economy selection ----
// The page's choice of economy lives in its address's `economy` parameter, so a reload keeps it; the daemon's
// selected economy is the terminal's and the page leaves it alone.
function addressEconomy(id) {
  const params = new URLSearchParams(window.location.search);
  if ((params.get('economy') || null) === (id || null)) return;
  if (id) params.set('economy', id);
  else params.delete('economy');
  const query = params.toString();
  window.history.replaceState(null, '', window.location.pathname + (query ? '?' + query : '') + window.location.hash);
}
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
  addressEconomy(id);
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
  addressEconomy(null);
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
// The running agents, from the overview's active ones (running, queued and wanting a turn), whatever the page.
function runningAgents() {
  const agents = (state.overview && state.overview.active_agents) || [];
  return Array.isArray(agents) ? agents.filter((a) => a && a.status === 'running') : [];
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
  $('panel').setAttribute('aria-label', TAB_LABELS[tab] || tab);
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
