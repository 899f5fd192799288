'use strict';

// Starting the page: the session, the first load, and the handle the browser tests use.

// The page's credential lives only in state.token, never in storage. A reload carries it on through a
// single-use ticket that lives a few seconds: the page keeps its latest ticket in memory, refreshes it every
// 5 s and whenever it is shown, puts it in the tab's session storage only on pagehide, and takes it out again
// on load and on pageshow.
const session = { ticket: '', timer: null };
const TICKET_KEY = 'quorvane.ticket';

async function pageSession(body) {
  let res;
  let answer = null;
  try {
    res = await fetch('/page-session', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, cache: 'no-store', body: JSON.stringify(body),
    });
    answer = await res.json();
  } catch (e) {
    if (!res) throw new Error('Cannot reach Quorvane: ' + e.message + '. Run `quorvane open` in a terminal and open the link it prints.');
  }
  const result = answer && answer.result;
  if (!res.ok || !result || typeof result.credential !== 'string') {
    throw new Error((answer && answer.error && answer.error.message) || (body.code
      ? 'This link has expired or was already used. Run `quorvane open` for a fresh one.'
      : 'This page\'s session has ended. Run `quorvane open` in a terminal and open the link it prints.'));
  }
  session.ticket = typeof result.ticket === 'string' ? result.ticket : '';
  return result.credential;
}

// The address's code, else the ticket the page left on its way out, becomes the credential. The code leaves
// the address before it is spent; one that cannot be spent fails with the daemon's word.
async function startSession(params) {
  const ticket = sessionGet(TICKET_KEY);
  for (const key of [TICKET_KEY, 'quorvane.session', 'quorvane.token']) sessionRemove(key);
  const code = params.get('code');
  if (code) {
    params.delete('code');
    const query = params.toString();
    window.history.replaceState(null, '', window.location.pathname + (query ? '?' + query : '') + window.location.hash);
    return pageSession({ code });
  }
  return ticket ? pageSession({ ticket }) : '';
}

async function refreshTicket() {
  if (!state.token) return;
  try {
    const next = await rpc('page.ticket');
    if (next && typeof next.ticket === 'string') session.ticket = next.ticket;
  } catch (e) {
    /* the next refresh tries again */
  }
}

function keepTicket() {
  if (session.timer) return;
  session.timer = setInterval(refreshTicket, 5000);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') refreshTicket();
  });
}

window.addEventListener('pagehide', () => {
  if (session.ticket) sessionSet(TICKET_KEY, session.ticket);
});
window.addEventListener('pageshow', (e) => {
  sessionRemove(TICKET_KEY);
  if (e.persisted) refreshTicket();
});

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
      'Cannot reach Quorvane: ' + e.message + '. Run `quorvane open` in a terminal and open the link it prints.')));
    return;
  }
  keepTicket();
  state.status = status || {};
  $('version').textContent = 'v' + (state.status.version || '');
  const runtime = state.status.runtime && state.status.runtime.auto_choice;
  $('runtimeBadge').append(runtime ? chip('Runtime: ' + runtime, 'done') : chip('No model runtime', 'blocked'));
  const next = state.status.next_step || '';
  const disk = state.status.disk || {};
  if (disk.low && disk.reason) {
    $('setupBanner').textContent = 'Agents are waiting: ' + disk.reason.replace(/^waiting for disk room: /, '') + '.';
    $('setupBanner').hidden = false;
  } else if (!state.status.ready && next && next !== 'Ready.') {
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
