'use strict';

// The Credits tab.

views.ledger = async function panelLedger() {
  const s = await rpc('ledger.statement', E()) || {};
  const recent = list(s.recent);
  return [card('Credits', 'internal incentives — not money, not model tokens', [
    list(s.by_kind).map((k) => row({ 'data-kind': k.kind }, [el('div', { class: 'row-title' }, creditLabel(k.kind)), line(counted(k.entries, 'entry', 'entries'))], amount(k.total))),
    s.note ? el('p', { class: 'small muted' }, String(s.note)) : null]),
  card('Recent entries', null, recent.length ? recent.map((r) => row({ onclick: () => openAgent(r.account) },
    [el('div', { class: 'row-title' }, r.name || r.account || ''), line(r.reason || '')], amount(r.amount)))
    : empty('No entries yet.'))];
};
