'use strict';

// Starting the page: the session, the first load, and the handle the browser tests use.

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
