'use strict';

// The Jobs tab and its drawers.

let jobTimer = null;
views.jobs = async function panelJobs() {
  const objective = storedField('textarea', 'jobObjective', { rows: 3, required: true, id: 'jobObjective', placeholder: 'Describe the work and the outputs you need' });
  const repository = storedField('input', 'jobRepository', { type: 'text', id: 'jobRepository', placeholder: '/absolute/path/to/repository' });
  const cwd = storedField('input', 'jobCwd', { type: 'text', id: 'jobCwd', placeholder: 'Exact working directory (optional)' });
  const contextText = storedField('textarea', 'jobContext', { rows: 5, class: 'mono', id: 'jobContext' }, '{}');
  const status = el('p', { class: 'status-line', role: 'status' });
  const submit = el('button', { type: 'submit', class: 'btn primary' }, 'Submit job');
  const separate = el('button', { type: 'button', class: 'btn subtle', onclick: () => {
    clearRequest('jobAdmission');
    status.textContent = 'Ready to submit this as a separate job.';
  } }, 'Start a separate job');
  const form = el('form', { class: 'job-form' },
    labeled('Objective', objective), labeled('Repository', repository), labeled('Working directory', cwd),
    fold('Files, instructions and capability references', [labeled('Context JSON', contextText),
      el('p', { class: 'note' }, 'Example: {"files":[{"path":"data.csv","role":"input"}],"instructions":"…"}')]),
    el('div', { class: 'actions' }, submit, separate), status);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    let context;
    try {
      context = JSON.parse(contextText.value);
    } catch (err) {
      context = null;
    }
    if (!context || typeof context !== 'object' || Array.isArray(context)) {
      status.textContent = 'Context must be a JSON object.';
      return;
    }
    if (repository.value.trim()) context.repository = repository.value.trim();
    if (cwd.value.trim()) context.cwd = cwd.value.trim();
    submit.disabled = true;
    status.textContent = 'Admitting job…';
    try {
      const job = await rpc('quorvane_job_submit', { objective: objective.value, context, request_id: localRequest('jobAdmission') });
      const jobId = job && job.job_id;
      local.set('lastJob', jobId || '');
      status.textContent = 'Submitted ' + jobId + '. The job continues while you work elsewhere.';
      openJob(jobId);
      loadJobs(true);
    } catch (err) {
      status.textContent = err.message;
    } finally {
      submit.disabled = false;
    }
  });

  const search = el('input', { type: 'search', id: 'jobQuery', placeholder: 'Find completed or active work…', value: state.jobQuery });
  const stateChoice = el('select', { id: 'jobState', 'aria-label': 'Job state' }, el('option', { value: '' }, 'All states'),
    JOB_STATES.map((s) => el('option', { value: s, selected: s === state.jobState }, s)));
  const refresh = el('button', { type: 'button', class: 'btn' }, 'Refresh');
  const rows = el('div', { class: 'job-rows' }, empty('Loading jobs…'));
  const more = el('button', { type: 'button', class: 'btn', hidden: true }, 'Load more jobs');
  let nextAfter = null;
  const fetchPage = pageLoader(rows, more, 'Could not load jobs', () => loadJobs(true));
  const loadJobs = async (fresh) => {
    const params = { after: fresh ? 0 : nextAfter, limit: 30, query: state.jobQuery };
    if (state.jobState) params.state = state.jobState;
    const got = await fetchPage(fresh, () => rpc('quorvane_job_list', params));
    if (!got) return;
    const jobs = list(got.jobs);
    for (const j of jobs) {
      const binding = j.binding && typeof j.binding === 'object' ? j.binding : {};
      rows.append(row({ onclick: () => openJob(j.job_id), 'data-job': j.job_id || '' },
        [el('div', { class: 'row-title' }, j.objective || 'Tool job ' + j.job_id), line(j.job_id || ''),
          line(binding.repository || binding.cwd || 'No project')], statusChip(j.state)));
    }
    if (fresh && !jobs.length) rows.append(empty('No jobs yet. Submit work above; its durable result will remain here.'));
    nextAfter = present(got.next_after) ? got.next_after : null;
    more.hidden = !(jobs.length && nextAfter !== null);
  };
  search.addEventListener('input', () => {
    state.jobQuery = search.value;
    clearTimeout(jobTimer);
    jobTimer = setTimeout(() => loadJobs(true), 180);
  });
  stateChoice.addEventListener('change', () => {
    state.jobState = stateChoice.value;
    loadJobs(true);
  });
  refresh.addEventListener('click', () => loadJobs(true));
  more.addEventListener('click', () => loadJobs(false));
  loadJobs(true);
  return [card('Delegate work', 'continues in the background', [
    el('p', { class: 'muted small' }, 'The exact project binds this job\'s economy. Selecting another economy does not change its destination.'),
    form]),
  card('Jobs and results', 'all projects', [el('div', { class: 'job-filters' }, search, stateChoice, refresh), rows, more])];
};

async function openJob(jobId) {
  const loading = el('p', { class: 'muted' }, 'Loading job…');
  drawer([loading]);
  let job;
  let results;
  try {
    [job, results] = await Promise.all([rpc('quorvane_job_inspect', { job_id: jobId }), rpc('quorvane_job_results', { job_id: jobId })]);
  } catch (e) {
    if (stillShown(loading)) drawer([failureCard('Could not load job', e.message, () => openJob(jobId))]);
    return;
  }
  job = job || {};
  results = results || {};
  const notice = el('p', { class: 'status-line', role: 'status' });
  const actions = el('div', { class: 'actions' }, el('button', { type: 'button', class: 'btn', onclick: () => openJob(jobId) }, 'Refresh'));
  const terminal = TERMINAL_JOB_STATES.has(job.state);
  if (!terminal) {
    const wait = el('button', { type: 'button', class: 'btn' }, 'Wait for change');
    wait.addEventListener('click', async () => {
      wait.disabled = true;
      notice.textContent = 'Waiting for a meaningful change…';
      try {
        await rpc('quorvane_job_wait', { job_id: jobId, after_revision: job.revision, wait_ms: 25000 });
      } catch (e) {
        notice.textContent = e.message;
        wait.disabled = false;
        return;
      }
      if (stillShown(wait)) openJob(jobId);
    });
    const cancel = el('button', { type: 'button', class: 'btn' }, 'Cancel this job');
    cancel.addEventListener('click', async () => {
      try {
        await rpc('quorvane_job_cancel', { job_id: jobId, request_id: localRequest('cancel.' + jobId), reason: 'Cancelled by the user in Quorvane' });
      } catch (e) {
        notice.textContent = e.message;
        return;
      }
      openJob(jobId);
    });
    actions.append(wait, cancel);
  }
  let additional;
  if (job.kind === 'tool') {
    additional = [el('p', null, 'This code invocation keeps its pinned version and inputs. Submit a new invocation to change them, or ask for follow-up work from its result.')];
  } else if (terminal) {
    additional = [el('p', null, 'This job is historical. Submit a follow-up to continue from its result.')];
  } else {
    const text = el('textarea', { rows: 3, id: 'jobMoreContext', placeholder: 'Add instructions to this job' }, local.get('context.' + jobId));
    text.addEventListener('input', () => {
      local.set('context.' + jobId, text.value);
      clearRequest('contextRequest.' + jobId);
    });
    const sendContext = el('button', { type: 'button', class: 'btn' }, 'Send additional context');
    sendContext.addEventListener('click', async () => {
      try {
        await rpc('quorvane_job_context', { job_id: jobId, text: text.value, request_id: localRequest('contextRequest.' + jobId) });
      } catch (e) {
        notice.textContent = e.message;
        return;
      }
      local.set('context.' + jobId, '');
      clearRequest('contextRequest.' + jobId);
      openJob(jobId);
    });
    additional = [text, el('div', { class: 'actions' }, sendContext)];
  }
  additional.push(el('button', { type: 'button', class: 'btn', onclick: () => followJob(jobId) }, 'Submit a follow-up'));
  let shownResult = null;
  if (present(results.result)) shownResult = results.result;
  else if (present(job.result)) shownResult = job.result;
  else if (Array.isArray(results.artifacts)) shownResult = results;
  const copy = el('button', { type: 'button', class: 'btn subtle' }, 'Copy result manifest');
  copy.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(JSON.stringify(results, null, 2));
      notice.textContent = 'Result manifest copied.';
    } catch (e) {
      notice.textContent = e.message;
    }
  });
  const orUnknown = (v) => (present(v) ? v : 'unknown');
  if (!stillShown(loading)) return;
  if (job.kind === 'tool') {
    drawer([el('h2', { class: 'drawer-title' }, el('span', null, job.objective || 'Tool execution'), statusChip(job.state)),
      el('p', { class: 'muted small' }, jobId),
      actions, notice,
      present(job.error) ? card('Failure', null, el('p', { class: 'pre-line' }, errorText(job.error))) : null,
      toolJobLead(shownResult, jobId, results.result_sha256),
      fold('Full record', [card('Exact binding', null, wrappedJson(job.binding)),
        card('Progress and questions', null, wrappedJson({ progress: job.progress, questions: job.questions })),
        card('Time and model usage', null, wrappedJson({ timing: job.timing, usage: job.usage })),
        card('Result manifest and observed execution', null, wrappedJson(results))]),
      card('Follow-up', null, additional),
      el('div', { class: 'actions' }, copy)]);
    return;
  }
  drawer([el('h2', { class: 'drawer-title' }, el('span', null, job.objective || 'Tool execution'), statusChip(job.state)),
    el('p', { class: 'muted small' }, jobId),
    actions, notice,
    card('Exact binding', null, [wrappedJson(job.binding), el('p', { class: 'small' },
      'Context ' + orUnknown(job.context_revision) + '; acknowledged ' + orUnknown(job.acknowledged_context_revision) + '.')]),
    present(job.error) ? card('Failure or uncertainty', null, el('p', { class: 'pre-line' }, errorText(job.error))) : null,
    card('Result', null, resultNodes(shownResult, jobId, results.result_sha256)),
    card('Progress and questions', null, wrappedJson({ progress: job.progress, questions: job.questions })),
    card('Time and model usage', null, wrappedJson({ timing: job.timing, usage: job.usage, independent_acceptance: job.independent_acceptance })),
    card('Additional context', null, additional),
    fold('Complete result manifest and observed execution', wrappedJson(results)),
    el('div', { class: 'actions' }, copy)]);
}

function followJob(parentId) {
  let key = requestKey();
  const objective = el('textarea', { rows: 3, required: true, id: 'followObjective' });
  objective.addEventListener('input', () => { key = requestKey(); });
  const status = el('p', { class: 'status-line', role: 'status' });
  const form = el('form', null, labeled('Objective', objective),
    el('div', { class: 'actions' }, el('button', { type: 'submit', class: 'btn primary' }, 'Submit follow-up')), status);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    try {
      const job = await rpc('quorvane_job_submit', { objective: objective.value, parent_job_id: parentId, request_id: key });
      openJob(job && job.job_id);
    } catch (err) {
      status.textContent = err.message;
    }
  });
  drawer([el('h2', { class: 'drawer-title' }, 'Follow-up job'), el('p', { class: 'muted small' }, 'Parent: ' + parentId), form]);
}

function resultNodes(result, jobId, manifest) {
  if (!present(result)) return [empty('No result yet. Partial execution evidence is available in the job manifest.')];
  const r = typeof result === 'object' ? result : {};
  const observed = r.observed && typeof r.observed === 'object' ? r.observed : {};
  const fromObserved = Array.isArray(observed.artifacts);
  const artifacts = fromObserved ? observed.artifacts : Array.isArray(r.artifacts) ? r.artifacts : [];
  const claim = r.claimed && typeof r.claimed === 'object' && present(r.claimed.result) ? r.claimed.result : result;
  const c = claim && typeof claim === 'object' ? claim : {};
  const nodes = [];
  if (present(c.summary)) nodes.push(shown(c.summary));
  if (present(c.remaining)) nodes.push(card('Remaining failures or uncertainty', 'model reported', shown(c.remaining)));
  if (present(observed.tool_result)) nodes.push(card('Direct execution result', 'recorded', shown(observed.tool_result)));
  if (present(observed.checks)) nodes.push(card('Checks', 'receipt evidence shown separately', shown(observed.checks)));
  nodes.push(...artifactLines(artifacts, fromObserved, jobId, manifest));
  nodes.push(fold('Complete structured result', wrappedJson(result)));
  return nodes;
}
function artifactLines(artifacts, fromObserved, jobId, manifest) {
  return artifacts.map((a, index) => {
    const isObject = a && typeof a === 'object';
    const path = typeof a === 'string' ? a : isObject ? a.path : null;
    if (!path) return wrappedJson(a);
    const linkable = jobId && manifest && fromObserved && isObject && a.status === 'file' && a.sha256;
    return el('div', { class: 'artifact-line' },
      linkable ? jobArtifactLink(jobId, index, String(path), manifest) : el('span', { class: 'artifact-path' }, String(path)),
      isObject ? el('span', { class: 'row-sub' }, a.sha256 || a.observed_sha256 || 'Hash unknown') : null);
  });
}
// A tool job leads with what the run produced: its output value and its files.
function toolJobLead(result, jobId, manifest) {
  const r = result && typeof result === 'object' ? result : {};
  const observed = r.observed && typeof r.observed === 'object' ? r.observed : {};
  const run = observed.tool_result && typeof observed.tool_result === 'object' ? observed.tool_result : null;
  if (!run) return [card('Output', null, empty('No output yet.'))];
  const output = present(run.output) ? shown(run.output) : empty('The program printed no output.');
  const files = Array.isArray(observed.artifacts) ? artifactLines(observed.artifacts, true, jobId, manifest) : [];
  return [card('Output', run.status ? String(run.status) : null, output),
    files.length ? card('Files', null, files) : null];
}

function jobArtifactLink(jobId, index, path, manifest) {
  const link = el('a', { class: 'artifact-link', target: '_blank', rel: 'noopener noreferrer', 'aria-disabled': 'true' }, path);
  const status = el('span', { class: 'row-sub' });
  const retry = el('button', { type: 'button', class: 'btn subtle', hidden: true }, 'Retry artifact link');
  let expiresAt = 0;
  let preparing = null;
  const prepare = () => {
    if (preparing) return preparing;
    link.removeAttribute('href');
    link.setAttribute('aria-disabled', 'true');
    status.textContent = ' Preparing artifact link…';
    retry.hidden = true;
    preparing = (async () => {
      try {
        const res = await fetch('/job-artifact-link?job_id=' + encodeURIComponent(jobId) + '&index=' + index, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + state.token, 'X-Quorvane-Origin': 'app' },
          body: JSON.stringify({ manifest_sha256: manifest }),
        });
        let body = null;
        try { body = await res.json(); } catch (e) { body = null; }
        if (!res.ok || !body || body.error) {
          throw new Error((body && body.error && body.error.message) || 'Could not prepare artifact link.');
        }
        link.setAttribute('href', body.url);
        link.removeAttribute('aria-disabled');
        status.textContent = '';
        expiresAt = Number(body.expires_at) || 0;
      } catch (e) {
        status.textContent = ' ' + e.message;
        retry.hidden = false;
      } finally {
        preparing = null;
      }
    })();
    return preparing;
  };
  link.addEventListener('click', (e) => {
    if (link.getAttribute('href') && expiresAt > Date.now()) return;
    e.preventDefault();
    prepare().then(() => {
      if (link.getAttribute('href')) toast('Artifact link refreshed. Open it again to view the file.');
    });
  });
  retry.addEventListener('click', prepare);
  prepare();
  return el('span', { class: 'artifact' }, link, status, retry);
}
