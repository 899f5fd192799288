'use strict';

// The Activity tab.

views.activity = async function panelActivity() {
  const got = await rpc('activity.list', Object.assign(E(), { limit: 60 }));
  const calls = list(got && got.activity);
  return [card('Activity', 'executed tool calls', calls.length ? calls.map((c) =>
    row(null, [el('div', { class: 'row-title' }, (c.agent || '—') + ' · ' + (c.tool || '')), line(callSummary('', c.summary).replace(/^ · /, ''))],
      [statusChip(c.status), el('div', { class: 'row-sub' }, ago(c.started_at))]))
    : empty('Tool calls appear here as agents work.'))];
};
