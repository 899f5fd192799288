'use strict';

// The Memory tab.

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
    el('div', { class: 'md' }, clipped(m.body, md)),
    refs.length ? el('p', { class: 'muted' }, 'Evidence: ' + refs.join(', ')) : null]);
}
