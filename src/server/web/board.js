'use strict';

// The Board tab and its threads.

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
      el('div', { class: 'md' }, clipped(m.body, md))))]);
}
