'use strict';

// The Overview tab and the agent, goal and contribution drawers.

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

// An approved action whose outcome is unknown, as the terminal's status says it: what it is, and what the
// executor answered.
function unknownActionText(a) {
  const usd = Number(a.usd);
  let what = a.action === 'spend' ? 'a payment of $' + (Number.isFinite(usd) ? usd.toFixed(2) : String(a.usd || ''))
    : String(a.action || '');
  if (a.payee) what += ' to ' + a.payee;
  if (a.agent) what += ' (' + a.agent + ')';
  return a.id + '  ' + what + ': approved, its outcome is unknown; the executor answered: ' + String(a.executor_answer || '');
}

views.overview = async function panelOverview() {
  if (!state.overview) state.overview = await rpc('economy.get', E());
  const o = state.overview || {};
  // The first page of agents; the figures come from the counts of them all.
  const agents = list(o.agents);
  const workers = agents.filter((a) => a.role === 'worker');
  const counted = list(o.agent_counts && o.agent_counts.by_role_status);
  const countOf = (role, status) => counted.filter((r) => r.role === role && (!status || r.status === status))
    .reduce((n, r) => n + (Number(r.n) || 0), 0);
  const workerTotal = countOf('worker');
  const retired = countOf('worker', 'retired');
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
    figure(workerTotal, 'agents · ' + retired + ' retired'),
    figure(contributions.length, 'shared work'),
    figure(fmt(o.ledger && o.ledger.issued_total), 'credits issued'),
    figure(reviewCount('pending') + reviewCount('running'), 'reviews pending · ' + reviewCount('done') + ' done'),
    figure(compact((Number(tokens.input) || 0) + (Number(tokens.output) || 0)), 'model tokens'))];
  const unknown = list(o.unknown_actions);
  if (questions.length || unknown.length) {
    cards.push(card('Waiting on you', null, [
      unknown.map((a) => el('div', { class: 'question unknown-action', 'data-action': a.id },
        el('p', null, unknownActionText(a)), el('p', { class: 'small muted' }, String(a.next_step || '')))),
      questions.map((q) =>
        el('div', { class: 'question' }, el('p', null, clipped(q.text || '')), agentWords(q.agent_name || q.agent_id, q.agent_words),
          questionActions(q.id, q.kind)))]));
  }
  const done = goals.filter((g) => g.status === 'done').length;
  cards.push(card('Goals', goals.length ? done + ' of ' + goals.length + ' done' : null,
    goals.length ? goals.map((g) => row({ 'data-goal': g.id, onclick: () => openGoal(g.id) }, [
      title(g.title || g.id, g.status),
      line((g.kind || '') + ' · reward ' + fmt(g.reward) + ' credits · ' + (Number(g.agents) || 0) + ' ' +
        (Number(g.agents) === 1 ? 'agent' : 'agents') + ' · ' + (Number(g.completed_turns) || 0) + ' completed turns')]))
      : empty('The harness creates goals from your outcome.')));
  cards.push(card('Agents', 'click for life record', workers.length
    ? agentPages(workers, agents.length ? agents[agents.length - 1].id : null, workerTotal - workers.length)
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

function agentRow(a) {
  return row({ 'data-agent': a.id, onclick: () => openAgent(a.id) },
    [title(a.name || a.id, a.status), line(a.wait_reason || a.area || a.direction || '')],
    [el('strong', null, fmt(a.balance)), Number(a.reuse_income) > 0 ? el('div', { class: 'row-sub' }, '+' + fmt(a.reuse_income) + ' reuse') : null]);
}

// The workers of the overview's first page, then the next pages of the same listing as the list scrolls to
// its end (or its button is pressed): `after` is the first page's last agent, `left` how many workers follow.
const AGENT_PAGE = 200;
function agentPages(workers, after, left) {
  const rows = el('div', { class: 'agent-rows' }, workers.map(agentRow));
  if (!after || left <= 0) return rows;
  const economy = state.economy;
  const more = el('button', { type: 'button', class: 'btn subtle', 'data-more': 'agents' }, left + ' more agents');
  let loading = false;
  const load = async () => {
    if (loading || !after || economy !== state.economy) return;
    loading = true;
    const page = await safe(rpc('agents.list', { economy, include_system: true, after, limit: AGENT_PAGE }));
    loading = false;
    if (!Array.isArray(page) || economy !== state.economy) return;
    const shown = page.filter((a) => a && typeof a === 'object' && a.role === 'worker');
    rows.append(...shown.map(agentRow));
    left -= shown.length;
    after = page.length === AGENT_PAGE && page[page.length - 1] ? page[page.length - 1].id : null;
    if (!after || left <= 0) {
      more.remove();
      if (watch) watch.disconnect();
    } else {
      more.textContent = left + ' more agents';
    }
  };
  more.addEventListener('click', load);
  const watch = typeof IntersectionObserver === 'function'
    ? new IntersectionObserver((seen) => { if (seen.some((e) => e.isIntersecting)) load(); }) : null;
  if (watch) watch.observe(more);
  return [rows, more];
}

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
  // Three lines of each show; the rest is cut before it is laid out. A turn that did not complete says its error.
  const said = (t) => {
    const text = String((t.status !== 'completed' && t.error) || t.result || t.error || t.progress || '');
    const start = clipText(text, 1000, 3);
    return start === null ? text : start + '…';
  };
  nodes.push(card('Recent turns', null, turns.length ? turns.map((t) =>
    row(null, el('div', { class: 'row-sub clamp' }, said(t)), statusChip(t.status)))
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
    goal.description ? el('p', null, clipped(goal.description)) : null,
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
    el('p', null, c.description ? clipped(c.description) : 'No description.'),
    c.usage ? el('pre', null, clipped(c.usage)) : null,
    facts([['Kind', c.kind], ['Path', c.path], ['Origin', c.origin ? c.origin + (c.forked_from ? ' from ' + c.forked_from : '') : null],
      ['Popularity', (Number(ev.uses) || 0) + ' uses · ' + (Number(ev.successful_uses) || 0) + ' successful · ' + (Number(ev.distinct_consumers) || 0) + ' consumers'],
      ['Usefulness', (Number(ev.helped_turns) || 0) + ' of ' + (Number(ev.reviewed_turns) || 0) + ' reviewed turns helped · ' + fmt(ev.credits_issued) + ' credits to builders'],
      ['Sharing', typeof c.sharing === 'object' && c.sharing ? JSON.stringify(c.sharing) : c.sharing]]),
    typeof c.file === 'string' && c.file ? fileOpener(c) : null,
    card('Versions & authors', null, list(c.versions).map((v) => {
      const authors = list(v.authors).map((x) => (x.name || x.agent_id || '') + ' (' + (x.kind || '') + ')').join(', ');
      return row(null, [el('div', { class: 'row-title' }, 'v' + v.seq + ' · ' + (v.change_kind || '')), line(authors || 'unresolved'),
        line(String(v.content_hash || '').slice(0, 10) + ' ' + ago(v.created_at))]);
    }))]);
}

// "Open file" for a contribution whose current version is one file, read through /file, which records no use: an
// image by its name, else its first FILE_TEXT_BYTES (the daemon sends no more) as plain text when they are text,
// else the whole file as a download. Nothing of the file becomes markup of the page.
function fileOpener(c) {
  const name = String(c.path || c.name || 'file').split('/').pop() || 'file';
  const view = el('div', { class: 'file-view' });
  const read = async (start) => {
    const headers = { Authorization: 'Bearer ' + state.token };
    if (start) headers.Range = 'bytes=0-' + (FILE_TEXT_BYTES - 1);
    const res = await fetch('/file?path=' + encodeURIComponent(c.file), { headers, cache: 'no-store' });
    if (!res.ok) throw new Error(await fileRefusal(res, 'Could not open ' + name));
    return res;
  };
  // A blob: address carries the page's origin, so it lives only until its image has loaded.
  const blobUrl = (blob, type) => URL.createObjectURL(new Blob([blob], { type }));
  const open = async () => {
    const type = imageType(name);
    if (type) {
      const url = blobUrl(await (await read(false)).blob(), type);
      const img = el('img', { class: 'file-image', alt: name });
      const release = () => URL.revokeObjectURL(url);
      img.addEventListener('load', release, { once: true });
      img.addEventListener('error', release, { once: true });
      img.src = url;
      view.replaceChildren(img);
      return;
    }
    const res = await read(true);
    const bytes = new Uint8Array(await res.arrayBuffer());
    const total = rangeTotal(res.headers.get('Content-Range'), bytes.length);
    const text = fileText(bytes, total > bytes.length);
    if (text !== null) {
      view.replaceChildren();
      if (total > bytes.length) view.append(el('p', { class: 'empty' }, 'Showing the first 64 KiB of ' + total + ' bytes.'));
      view.append(el('pre', { class: 'file-text' }, text));
      return;
    }
    // Typed as bytes, so that the address opened in a tab is saved, never shown.
    const url = blobUrl(await (await read(false)).blob(), 'application/octet-stream');
    const link = el('a', { href: url, download: name }, 'Download ' + name);
    view.replaceChildren(link);
    link.click();
  };
  const button = el('button', { type: 'button', class: 'btn', onclick: async () => {
    button.disabled = true;
    try {
      await open();
    } catch (e) {
      toast(e.message);
    } finally {
      button.disabled = false;
    }
  } }, 'Open file');
  return [el('div', { class: 'actions' }, button), view];
}
