'use strict';

// The Settings tab and the original history browser.

// Saves one changed part of a setting; the page's copy takes the stored whole value.
async function saveSetting(key, value, confirmation) {
  let got;
  try {
    got = await rpc('settings.set', { key, value });
  } catch (e) {
    toast(e.message);
    return false;
  }
  if (state.settings && got && typeof got === 'object' && 'value' in got) state.settings[key] = got.value;
  toast(confirmation || (got && got.note) || 'Saved');
  return true;
}
function select(choices, current, onchange, labels) {
  const node = el('select', null, choices.map((c) => el('option', { value: c, selected: c === current }, (labels && labels[c]) || c)));
  node.addEventListener('change', () => onchange(node.value));
  return node;
}
function input(attrs, onchange) {
  const node = el('input', attrs);
  node.addEventListener('change', () => onchange(node.value, node));
  return node;
}
function note(text) { return el('p', { class: 'note' }, text); }
function pressed(choices, current, onpick, labels) {
  return el('div', { class: 'segmented' }, choices.map((c) => el('button', {
    type: 'button', class: 'btn', 'aria-pressed': String(c === current), onclick: () => onpick(c),
  }, (labels && labels[c]) || c)));
}
const numberOrNull = (text) => (String(text).trim() === '' ? null : Number(text));
const RUNTIMES = ['auto', 'codex', 'claude'];
const PROVIDER_MODELS = { plumtide_zun: 'zun-latest', openai_decisions: 'gpt-6-luna', command: '' };

views.settings = async function panelSettings() {
  const economy = state.economy;
  const [settings, status, policy] = await Promise.all([rpc('settings.get'), rpc('status'),
    economy ? rpc('policy.get', { economy }) : Promise.resolve(null)]);
  const [authorities, legacy] = await Promise.all([
    rpc('authorities.list', economy ? { economy } : {}).catch(() => null),
    economy ? rpc('legacy.history', { economy }).catch(() => null) : Promise.resolve(null)]);
  state.settings = settings || {};
  const s = state.settings;
  const runtime = s.runtime || {};
  const rt = (status && status.runtime) || {};
  const codex = rt.codex || {};
  const claude = rt.claude || {};
  const limits = s.limits || {};
  const route = s.decision_route || {};
  const reviewer = route.reviewer || {};
  const secrets = s.secrets || {};
  // The daemon's list of reasoning efforts for a native runtime, the one it checks a stored effort against.
  const efforts = (name) => {
    const named = (rt[name] || {}).efforts;
    return Array.isArray(named) ? named.map(String) : [];
  };
  const cards = [];

  cards.push(card('Model runtime', rt.auto_choice ? 'connected: ' + rt.auto_choice : 'not connected', [
    facts([['Codex CLI', codex.path ? codex.path + (codex.signed_in ? ' · signed in' : ' · run codex login') : 'not installed'],
      ['Claude Code', claude.path || 'not installed']]),
    ['worker', 'harness', 'evaluator'].map((role) => labeled(role[0].toUpperCase() + role.slice(1) + ' runtime',
      select([...new Set([...RUNTIMES, (runtime[role] || {}).adapter || 'auto'])], (runtime[role] || {}).adapter || 'auto', (v) => saveSetting('runtime', { [role]: { adapter: v } })))),
    labeled('Codex model for workers', input({ type: 'text', value: (runtime.worker || {}).codex_model || '' },
      (v) => saveSetting('runtime', { worker: { codex_model: v } }))),
    note('Default gpt-6.1-sol at extra-high reasoning.'),
    labeled('Codex reasoning for workers', select(efforts('codex'), (runtime.worker || {}).codex_effort || 'xhigh',
      (v) => saveSetting('runtime', { worker: { codex_effort: v } })))]));

  cards.push(card('Capacity & budgets', 'optional', [
    labeled('Turns running at once', input({ type: 'number', min: 1, value: limits.max_active == null ? '' : limits.max_active },
      (v) => saveSetting('limits', { max_active: Number(v) }))),
    note('A limit of 1 still works: agents take turns and reuse what others left.'),
    labeled('Model token budget (blank = none)', input({ type: 'number', min: 0, placeholder: 'no budget',
      value: limits.model_token_budget == null ? '' : limits.model_token_budget },
    (v) => saveSetting('limits', { model_token_budget: numberOrNull(v) })))]));

  const machine = (s.access && s.access.machine) || 'workspace';
  cards.push(card('Access to this computer', null, [
    pressed(['workspace', 'full'], machine, async (v) => {
      if (await saveSetting('access', { machine: v }, 'Access: ' + v)) renderPanel(false);
    }, { workspace: 'Economy folder', full: 'Full access' }),
    note(machine === 'full'
      ? 'Agents act with your account\'s full access, including browsing and desktop work through their runtime. Quorvane cannot prevent a destructive command in this mode.' +
        ((s.access || {}).root_note ? ' ' + s.access.root_note : '')
      : 'Codex agents write only inside the economy folder (enforced by Codex\'s sandbox) and may browse the public web. Claude Code agents run with accepted edits in that folder; their shell commands are not OS-sandboxed.')]));

  const saveRoute = (part) => saveSetting('decision_route', part);
  const provider = select(['openai_decisions', 'plumtide_zun', 'command'], route.provider || 'openai_decisions',
    (v) => saveRoute({ provider: v, model: PROVIDER_MODELS[v] }));
  const key = input({ type: 'password', placeholder: 'paste key', autocomplete: 'off' }, async (v, node) => {
    if (!v) return;
    node.value = '';
    if (await safe(rpc('secrets.set', { provider: provider.value, key: v }))) toast('Key stored');
  });
  const criteria = el('textarea', { rows: 3 }, route.criteria == null ? '' : String(route.criteria));
  criteria.addEventListener('change', () => saveRoute({ criteria: criteria.value }));
  cards.push(card('Fast tool decisions', 'optional execute-or-escalate route', [
    labeled('Coverage', select(['none', 'selected', 'all'], route.coverage || 'none', (v) => saveRoute({ coverage: v }))),
    labeled('Covered tools (selected mode)', input({ type: 'text', placeholder: 'class:scarce, quorvane_tools_invoke',
      value: (Array.isArray(route.tools) ? route.tools : []).join(', ') },
    (v) => saveRoute({ tools: v.split(',').map((t) => t.trim()).filter((t) => t) }))),
    labeled('Provider', provider),
    note('Keys: OpenAI ' + (secrets.openai_decisions ? 'stored' : 'not set') + ' · Plumtide ' + (secrets.plumtide_zun ? 'stored' : 'not set')),
    labeled('Provider API key (stored owner-only, never shown again)', key),
    labeled('Escalation criteria', criteria),
    labeled('Deeper reviewer runtime', select(RUNTIMES, reviewer.adapter || 'auto', async (v) => {
      if (await saveRoute({ reviewer: { adapter: v } })) renderPanel(false);
    })),
    labeled('Reviewer model', input({ type: 'text', placeholder: 'Runtime default', value: reviewer.model || '' },
      (v) => saveRoute({ reviewer: { model: v } }))),
    labeled('Reviewer reasoning', select(efforts(reviewer.adapter === 'claude' ? 'claude' : 'codex'), reviewer.effort || 'high', (v) => saveRoute({ reviewer: { effort: v } }))),
    labeled('On timeout / refusal / malformed output', select(['escalate', 'deny', 'execute'], route.fallback || 'escalate',
      (v) => saveRoute({ fallback: v }))),
    note('“execute” is an explicitly configured deterministic path and is reported as such.'),
    labeled('Optional timeout (ms)', input({ type: 'number', min: 1, placeholder: 'No deadline', value: route.timeout_ms == null ? '' : route.timeout_ms },
      (v) => saveRoute({ timeout_ms: numberOrNull(v) }))),
    note('Quorvane tools and supported native local calls use the route. Codex hosted search is disabled when coverage includes it. Native hook changes apply to new turns. Runtime hooks have provider-specific exceptions and are not an OS security boundary. Added latency is measured per decision.')]));

  const held = list(authorities && authorities.authorities);
  const executor = (authorities && authorities.executor) || {};
  cards.push(card('Spending & authority', 'real money', [
    executor.enforcement ? el('p', null, String(executor.enforcement)) : null,
    labeled('Payment executor command', input({ type: 'text', placeholder: '/path/to/your-payment-script',
      value: (s.spend_executor && s.spend_executor.command) || '' },
    (v) => saveSetting('spend_executor', { command: v.trim() === '' ? null : v }))),
    note('Receives {action, idempotency_key, amount_usd, payee, purpose} on stdin and prints {"status":"succeeded|failed|unknown"}. Must support action=reconcile.'),
    held.length ? held.map((a) => row(null, [el('div', { class: 'row-title' }, (a.action || '') + ': $' + fmt(a.per_action_usd) + ' each, $' + fmt(a.total_usd) + ' total'),
      line((a.description || '') + ' · spent $' + fmt(a.spent_usd))],
    a.revoked ? chip('revoked', 'retired') : el('button', { type: 'button', class: 'btn', onclick: async () => {
      if (await safe(rpc('authority.revoke', { authority_id: a.id }))) renderPanel(false);
    } }, 'Revoke')))
      : empty('No standing authority. Agents asking to spend will produce one precise question.')]));

  if (economy) {
    const text = el('textarea', { rows: 12, class: 'mono', id: 'policyText', 'aria-label': 'Incentive policy (JSON)' }, JSON.stringify((policy && policy.policy) || {}, null, 2));
    cards.push(card('Incentive policy', 'version ' + ((policy && policy.version) || ''), [
      el('p', null, 'Endowments, burn, reward schedule, report fee, loans. Changes create a new version so older balances stay explainable.'),
      text,
      el('button', { type: 'button', class: 'btn', onclick: async () => {
        let patch;
        try {
          patch = JSON.parse(text.value);
        } catch (e) {
          toast('Policy must be valid JSON');
          return;
        }
        const got = await safe(rpc('policy.update', { economy, patch, note: 'edited in the app' }));
        if (got) toast('Policy version ' + got.version);
      } }, 'Save as new version')]));
  }

  if (economy && legacy && typeof legacy === 'object') {
    const missing = legacy.needs_archive || legacy.unavailable;
    const body = [];
    if (missing) {
      if (legacy.unavailable) body.push(el('p', null, 'History archive unavailable.'));
      body.push(el('button', { type: 'button', class: 'btn', onclick: async () => {
        if (await safe(rpc('legacy.import', { path: legacy.source }))) renderPanel(false);
      } }, legacy.needs_archive ? 'Import history' : 'Recover history'));
    } else {
      body.push(el('button', { type: 'button', class: 'btn', onclick: () => openLegacyHistory(economy, list(legacy.tables)) }, 'View history'));
    }
    cards.push(card('Original history', 'Quorvane 0.9', body));
  }

  const theme = local.get('theme') || 'auto';
  cards.push(card('Appearance & install', null, [
    pressed(['auto', 'light', 'dark'], theme, (v) => {
      local.set('theme', v);
      if (v === 'auto') delete document.documentElement.dataset.theme;
      else document.documentElement.dataset.theme = v;
      renderPanel(false);
    }),
    el('p', { class: 'install' }, 'Command line: ', el('code', null, 'quorvane'),
      ' — the same economy from any terminal. Install: ', el('code', null, 'curl -fsSL https://{{release_host}}/install.sh | sh'))]));
  return cards;
};

function openLegacyHistory(economy, tables) {
  if (!tables.length) {
    drawer([el('h2', { class: 'drawer-title' }, 'Original history'), empty('No history tables.')]);
    return;
  }
  const names = tables.map((t) => String(t.name || ''));
  const pick = select(names, names.includes('messages') ? 'messages' : names[0], () => { offset = 0; load(); });
  const prev = el('button', { type: 'button', class: 'btn', 'aria-label': 'Previous records' }, '<');
  const next = el('button', { type: 'button', class: 'btn', 'aria-label': 'Next records' }, '>');
  const count = el('span', { class: 'muted' });
  const out = el('div');
  let offset = 0;
  let seq = 0;
  const load = async () => {
    const mine = ++seq;
    [pick, prev, next].forEach((c) => { c.disabled = true; });
    out.textContent = 'Loading records...';
    let got = null;
    try {
      got = await rpc('legacy.history', { economy, table: pick.value, offset, limit: 50 });
    } catch (e) {
      got = null;
    }
    if (mine !== seq) return;
    pick.disabled = false;
    out.textContent = '';
    if (!got) {
      out.append(el('p', null, 'History could not be loaded.'));
      prev.disabled = offset === 0;
      next.disabled = true;
      count.textContent = '';
      return;
    }
    const rows = Array.isArray(got.rows) ? got.rows : [];
    const total = Number(got.total) || 0;
    count.textContent = (rows.length ? offset + 1 : 0) + '-' + (offset + rows.length) + ' of ' + total;
    out.append(rows.length ? jsonView(rows) : el('p', null, 'No records.'));
    prev.disabled = offset === 0;
    next.disabled = offset + rows.length >= total;
  };
  prev.addEventListener('click', () => { offset = Math.max(0, offset - 50); load(); });
  next.addEventListener('click', () => { offset += 50; load(); });
  drawer([el('h2', { class: 'drawer-title' }, 'Original history'), el('div', { class: 'pager' }, pick, prev, count, next), out]);
  load();
}

// This tab's page credential: the address's single-use code redeemed for one, else the one kept for the tab.
