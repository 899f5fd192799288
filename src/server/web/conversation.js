'use strict';

// The conversation with the harness, attachments, the checklist and the page's handlers.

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
  const body = el('div', { class: 'msg-body md' }, clipped(m.body, md));
  return el('details', { class: 'msg checkin-fold', 'data-id': m.id, 'data-count': '1', 'data-at': Number(m.created_at) || 0 },
    el('summary', { class: 'muted small' }, 'No change since the previous update · ' + ago(m.created_at)), body);
}
function renderMessage(m) {
  const data = m.data && typeof m.data === 'object' ? m.data : {};
  if (m.role === 'update' && data.kind === 'runtime_status' && data.unchanged === true) return renderUnchangedCheckIn(m);
  const rich = m.role === 'assistant' || m.role === 'update';
  const body = el('div', { class: 'msg-body' + (rich ? ' md' : '') }, clipped(m.body, rich ? md : textNodes));
  const node = el('div', { class: 'msg ' + String(m.role || ''), 'data-id': m.id,
    'data-status-update': m.role === 'update' && data.kind === 'runtime_status' ? '' : null,
    'data-action': data.scarce_action || null, 'data-ref': m.role === 'question' && data.kind === 'agent_question' ? data.ref : null },
    el('div', { class: 'msg-head' }, el('span', { class: 'who' }, senderLabel(m)), el('span', { class: 'muted' }, ago(m.created_at))),
    body, m.role === 'question' ? agentWords(data.agent, data.agent_words) : null);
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
    let card = fold.previousElementSibling;
    while (card && !card.hasAttribute('data-status-update') && !card.classList.contains('checkin-fold')) card = card.previousElementSibling;
    if (card && card.hasAttribute('data-status-update')) {
      foldIntoCard(card, fold);
      continue;
    }
    const prev = fold.previousElementSibling;
    if (!prev || !prev.classList.contains('checkin-fold') || !fold.isConnected) continue;
    const count = Number(prev.dataset.count || 1) + Number(fold.dataset.count || 1);
    fold.dataset.count = String(count);
    fold.querySelector('summary').textContent = 'No change since the previous update · ' + count + ' check-ins';
    prev.remove();
  }
}
// An unchanged check-in joins the last work update on the page, which counts the check-ins that said the same
// since and when the latest came.
function foldIntoCard(card, fold) {
  const count = Number(card.dataset.checkins || 0) + Number(fold.dataset.count || 1);
  const latest = Math.max(Number(card.dataset.latestCheckin || 0), Number(fold.dataset.at || 0));
  card.dataset.checkins = String(count);
  card.dataset.latestCheckin = String(latest);
  let noteEl = card.querySelector(':scope > .checkin-note');
  if (!noteEl) {
    noteEl = el('p', { class: 'checkin-note muted small' });
    card.append(noteEl);
  }
  noteEl.textContent = 'No change since · ' + (count === 1 ? '1 more check-in' : count + ' more check-ins') +
    (latest ? ', the latest ' + ago(latest) : '');
  fold.remove();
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
  $('attach').addEventListener('click', () => $('fileInput').click());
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
    markCurrent($('economyList'), null);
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
