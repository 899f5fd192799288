'use strict';

// The Capabilities tab and its drawers.

// ---- Capabilities and jobs (all economies) ----
const TERMINAL_JOB_STATES = new Set(['completed', 'failed', 'cancelled', 'uncertain']);
const JOB_STATES = ['queued', 'running', 'waiting', 'completed', 'failed', 'cancelled', 'uncertain'];
const present = (v) => v !== undefined && v !== null;
// JSON that wraps inside its card rather than scrolling sideways.
function wrappedJson(v) {
  const node = jsonView(v);
  node.classList.add('wrap');
  return node;
}
const shown = (v) => (typeof v === 'string' ? el('p', { class: 'pre-line' }, clipped(v)) : wrappedJson(v));
function fold(label, nodes) { return el('details', { class: 'fold' }, el('summary', null, label), nodes); }
function failureCard(heading, message, retry) {
  return card(heading, null, [el('p', null, message), el('button', { type: 'button', class: 'btn', onclick: retry }, 'Retry')]);
}
// Whether the drawer still shows the node, so a late answer does not replace what the user opened since.
function stillShown(node) { return node.isConnected && !$('drawer').hidden; }

// Loads one page of a list into `box`: an answer to a load older than the newest is dropped, and a failure
// replaces the rows with its card. Answers the page, or null when there is nothing to write.
function pageLoader(box, more, failureTitle, reload) {
  let newest = 0;
  return async (fresh, call) => {
    const gen = ++newest;
    let got;
    try {
      got = await call();
    } catch (e) {
      if (gen !== newest) return null;
      box.textContent = '';
      box.append(failureCard(failureTitle, e.message, reload));
      more.hidden = true;
      return null;
    }
    if (gen !== newest) return null;
    if (fresh) box.textContent = '';
    return got || {};
  };
}

let toolTimer = null;
views.tools = async function panelTools() {
  const field = el('input', { type: 'search', id: 'toolQuery', placeholder: 'Find a validator, checker, collector…', value: state.toolQuery });
  const results = el('div', { class: 'tool-results' });
  const more = el('button', { type: 'button', class: 'btn', hidden: true }, 'Load more capabilities');
  let cursor = null;
  const fetchPage = pageLoader(results, more, 'Could not find capabilities', () => load(true));
  const load = async (fresh) => {
    const query = state.toolQuery;
    if (fresh) {
      cursor = null;
      results.textContent = '';
      results.append(empty('Finding capabilities…'));
    }
    const params = { query, limit: 30 };
    if (!fresh && cursor) params.cursor = cursor;
    const got = await fetchPage(fresh, () => rpc('quorvane_tools_search', params));
    if (!got) return;
    const tools = list(got.tools);
    for (const t of tools) {
      const evidence = (Number(t.successful_executions) || 0) + ' successful executions · ' +
        (t.recommended_tested_version ? 'external check recorded' : 'independent acceptance unknown');
      results.append(row({ onclick: () => openCapability(t.tool_id, t.version_id), 'data-tool': t.tool_id || '' },
        [el('div', { class: 'row-title' }, t.name || t.tool_id || ''), line(t.description || 'No description'),
          line((t.economy_id || '') + ' · v' + (t.version == null ? '' : t.version) + ' · ' + (t.version_id || '')), line(evidence)],
        chip(String(t.claimed_status || 'unknown'), String(t.claimed_status || ''))));
    }
    if (fresh && !tools.length) {
      results.append(empty(query ? 'No matching capability. Submit a job to build what you need.'
        : 'No reusable tools yet. Completed jobs can publish versioned capabilities here.'));
    }
    cursor = present(got.next_cursor) ? got.next_cursor : null;
    more.hidden = !cursor;
  };
  field.addEventListener('input', () => {
    state.toolQuery = field.value;
    clearTimeout(toolTimer);
    toolTimer = setTimeout(() => load(true), 180);
  });
  more.addEventListener('click', () => load(false));
  load(true);
  return [card('Reusable capabilities', 'all economies', [
    el('p', { class: 'muted small' }, 'Inspect an exact version, then call its code directly. A direct call starts no Quorvane model conversation.'),
    field, results, more]),
  card('Need new work?', null, el('button', { type: 'button', class: 'btn', onclick: () => setTab('jobs') }, 'Submit a job'))];
};

async function openCapability(toolId, versionId) {
  const loading = el('p', { class: 'muted' }, 'Loading capability…');
  drawer([loading]);
  let c;
  try {
    c = await rpc('quorvane_tool_inspect', versionId ? { tool_id: toolId, version_id: versionId } : { tool_id: toolId });
  } catch (e) {
    if (stillShown(loading)) drawer([failureCard('Could not inspect capability', e.message, () => openCapability(toolId, versionId))]);
    return;
  }
  c = c || {};
  const ref = c.version_ref && typeof c.version_ref === 'object' ? c.version_ref : {};
  const manifest = c.manifest && typeof c.manifest === 'object' ? c.manifest : {};
  const name = c.name || manifest.name || toolId;
  const description = c.description || manifest.description;
  const pinned = c.version_id || ref.version_id || versionId || '';
  const runKey = 'run.' + toolId + '.' + pinned;
  const versions = list(c.versions);
  const choice = el('select', { id: 'pinnedVersion' }, versions.map((v) => el('option', { value: v.version_id, selected: v.version_id === pinned },
    'v' + (v.version == null ? '' : v.version) + ' · ' + (v.version_id || ''))));
  choice.addEventListener('change', () => openCapability(toolId, choice.value));
  const contract = c.contract && typeof c.contract === 'object' ? c.contract : null;
  const schema = contract && contract.input_schema;
  const args = el('textarea', { rows: 7, class: 'mono', id: 'toolArgs' }, local.get('args.' + toolId) || '{}');
  args.addEventListener('input', () => {
    local.set('args.' + toolId, args.value);
    clearRequest(runKey);
  });
  const status = el('p', { class: 'status-line', role: 'status' });
  const run = el('button', { type: 'button', class: 'btn primary' }, 'Run this version');
  run.addEventListener('click', async () => {
    run.disabled = true;
    status.textContent = 'Submitting this exact version…';
    try {
      let parsed;
      try {
        parsed = JSON.parse(args.value);
      } catch (e) {
        status.textContent = e.message;
        return;
      }
      const job = await rpc('quorvane_tool_run', { tool_id: toolId, version_id: pinned, args: parsed, request_id: localRequest(runKey) });
      const jobId = job && job.job_id;
      local.set('lastJob', jobId || '');
      openJob(jobId);
    } catch (e) {
      status.textContent = e.message;
    } finally {
      run.disabled = false;
    }
  });
  const separate = el('button', { type: 'button', class: 'btn subtle', onclick: () => {
    clearRequest(runKey);
    status.textContent = 'A new invocation will be submitted on Run.';
  } }, 'Start a separate invocation');
  if (!stillShown(loading)) return;
  drawer([el('h2', { class: 'drawer-title' }, el('span', null, name)),
    el('p', null, description || 'No description'),
    labeled('Pinned version', choice),
    el('p', { class: 'muted small' }, (c.economy_id || ref.economy_id || '') + ' / ' + toolId),
    card('Contract', null, [schema ? wrappedJson(schema) : el('p', null, 'Input schema unknown. Consult the recorded usage before running.'),
      fold('Inputs, outputs, dependencies, limitations and checks', wrappedJson(contract))]),
    labeled('JSON arguments', args),
    el('div', { class: 'actions' }, run, separate),
    status,
    card('Test and execution evidence', 'claims remain distinct', facts([
      ['Claimed status', c.claimed_status], ['Recommended tested version', c.recommended_tested_version],
      ['Acceptance evidence', present(c.acceptance_evidence) ? shown(c.acceptance_evidence) : null],
      ['Execution evidence', present(c.execution_evidence) ? shown(c.execution_evidence) : null],
      ['Review evidence', present(c.review_evidence) ? shown(c.review_evidence) : null]])),
    fold('Identity, hashes, authors and lineage', wrappedJson(c))]);
}

// A text field that starts with its stored value and stores every change, forgetting the job request key.
function storedField(tag, key, attrs, fallback) {
  const node = el(tag, attrs, tag === 'textarea' ? (local.get(key) || fallback || '') : null);
  if (tag !== 'textarea') node.value = local.get(key) || fallback || '';
  node.addEventListener('input', () => {
    local.set(key, node.value);
    clearRequest('jobAdmission');
  });
  return node;
}
