'use strict';
// One scenario of the web page in headless Chromium, driven through Playwright against the daemon named by
// QUORVANE_URL and QUORVANE_TOKEN. Usage: node page_browser.js <scenario> <facts as JSON>. Exits 0 when it passes.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');

const { chromium } = require(path.join(process.env.QUORVANE_NODE_MODULES, 'playwright-core'));

const BASE = process.env.QUORVANE_URL;
const TOKEN = process.env.QUORVANE_TOKEN;
const SHOTS = process.env.QUORVANE_SHOTS;
const CHROMIUM = process.env.QUORVANE_CHROMIUM || '/usr/bin/chromium';
const WAIT = 60000;

// A 2 by 2 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGNgYPj/n4GBgYGJgYGBAQAjDAMBqhuQ3QAAAABJRU5ErkJggg==', 'base64');

async function rpc(method, params) {
  const res = await fetch(BASE + '/rpc', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + TOKEN },
    body: JSON.stringify({ method, params: params || {} }),
  });
  const body = await res.json();
  if (body.error) throw new Error(method + ': ' + body.error.message);
  return body.result;
}

function quorvane(args) {
  return new Promise((resolve, reject) => {
    execFile(process.env.QUORVANE_BIN, args, { timeout: WAIT }, (err, stdout, stderr) => {
      if (err) reject(new Error('quorvane ' + args.join(' ') + ': ' + err.message + '\n' + stderr));
      else resolve(stdout);
    });
  });
}

async function until(what, check, timeout = WAIT) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A browser with a fresh profile. The Chromium sandbox is used when it can run here (it cannot as root
// without user namespaces); otherwise the browser runs without it.
async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvane-chromium-'));
  const options = { executablePath: CHROMIUM, headless: true, viewport: { width: 1280, height: 800 }, timeout: WAIT };
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, { ...options, chromiumSandbox: true });
  } catch (e) {
    if (!/sandbox/i.test(e.message)) throw e;
    process.stderr.write('note: the Chromium sandbox cannot run here; running without it\n');
    context = await chromium.launchPersistentContext(profile, { ...options, chromiumSandbox: false });
  }
  context.setDefaultTimeout(WAIT);
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, profile, close };
}

// The page's address with a fresh single-use code from the daemon (as `quorvane open` gets one), and the
// query after it.
async function codeAddress(query) {
  const { code } = await rpc('quorvane_open');
  return BASE + '/?code=' + encodeURIComponent(code) + (query ? '&' + query : '');
}

// The methods the page sends to /rpc, in order, and every /events request.
function watch(page) {
  const seen = { rpc: [], finished: 0, answered: [], events: [], pageErrors: [], requests: [] };
  const done = (r) => { if (new URL(r.url()).pathname === '/rpc') seen.finished++; };
  // `answered` keeps the methods whose answers reached the page, in the order they came.
  page.on('requestfinished', (r) => {
    done(r);
    if (new URL(r.url()).pathname !== '/rpc') return;
    try { seen.answered.push(JSON.parse(r.postData() || '{}').method); } catch (e) { /* not a call of ours */ }
  });
  page.on('requestfailed', done);
  page.on('request', (r) => {
    seen.requests.push(r.url());
    const url = new URL(r.url());
    if (url.pathname === '/rpc') {
      try { seen.rpc.push(JSON.parse(r.postData() || '{}')); } catch (e) { seen.rpc.push({}); }
    }
    if (url.pathname === '/events') seen.events.push(url);
  });
  page.on('pageerror', (e) => seen.pageErrors.push(e.message));
  return seen;
}
const calls = (seen, method) => seen.rpc.filter((c) => c.method === method);

async function shoot(page, name) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: width > 800 ? 800 : 844 });
      await page.screenshot({ path: path.join(SHOTS, `${name}-${width}-${scheme}.png`), animations: 'disabled' });
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize({ width: 1280, height: 800 });
}

// The control of the settings field whose name is exactly `name`.
const field = (panel, name) => panel.locator('label.field').filter({ has: panel.page().locator('span', { hasText: new RegExp('^' + name + '$') }) })
  .locator('input, select, textarea');
// Screenshots of the economy panel, which narrow screens show in place of the conversation.
async function shootPanel(page, name) {
  await page.evaluate(() => { document.getElementById('app').dataset.view = 'economy'; });
  await shoot(page, name);
  await page.evaluate(() => { document.getElementById('app').dataset.view = 'chat'; });
}

// The toast's text, which stays after the page hides the toast 3.5 s later: scenarios wait on the text, never
// on the toast being shown, so a slow machine cannot miss it.
const toastText = async (page) => (await page.locator('#toast').textContent()) || '';

// The longest run of characters the page shows under `locator` with no place to break: no space, line break or
// <wbr>.
const longestRun = (locator) => locator.evaluate((root) => {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
  let run = 0;
  let longest = 0;
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.nodeType === Node.ELEMENT_NODE) {
      if (n.tagName === 'WBR' || getComputedStyle(n).display !== 'inline') run = 0;
      continue;
    }
    for (const c of n.data) {
      run = /\s/.test(c) ? 0 : run + 1;
      longest = Math.max(longest, run);
    }
  }
  return longest;
});

const messages = (page) => page.locator('#messageList .msg:not(#liveTrace)');
const message = (page, who, text) =>
  page.locator('#messageList .msg', { has: page.locator('.who', { hasText: who }) }).filter({ hasText: text });

async function openEconomy(context, economy) {
  const page = context.pages()[0] || await context.newPage();
  const seen = watch(page);
  await page.goto(await codeAddress('economy=' + encodeURIComponent(economy)));
  await page.locator('#liveDot.on').waitFor();
  return { page, seen };
}

// The page opened with the token and no economy chosen; both jobs and capabilities work without one.
async function openPlainPage(context, beforeLoad) {
  const page = context.pages()[0] || await context.newPage();
  if (beforeLoad) await beforeLoad(page);
  const seen = watch(page);
  seen.linkPosts = 0;
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/job-artifact-link') seen.linkPosts++; });
  await page.goto(await codeAddress());
  await page.locator('#runtimeBadge .chip').waitFor();
  await page.evaluate(() => { document.getElementById('app').dataset.view = 'economy'; });
  return { page, seen };
}

// Opens the job of the Jobs tab found by its objective and waits for its drawer.
async function openListedJob(page, objective, jobId) {
  const panel = page.locator('#panel');
  await page.locator('[role="tab"][data-tab="jobs"]').click();
  await panel.locator('#jobQuery').fill(objective);
  // The list is drawn again when the query's answer comes, and a click on the row it replaces opens nothing:
  // click until the drawer shows.
  const title = page.locator('#drawer h2', { hasText: objective });
  await until(objective + '\'s drawer', async () => {
    await panel.locator(`[data-job="${jobId}"]`).click();
    return title.waitFor({ timeout: 3000 }).then(() => true, () => false);
  });
}

// Clicks the link and answers what the new window received; the file's sandbox policy keeps scripts out of it.
async function openedArtifact(context, link) {
  const served = context.waitForEvent('response', (r) => new URL(r.url()).pathname === '/job-artifact');
  const [popup] = await Promise.all([context.waitForEvent('page'), link.click()]);
  const response = await served;
  const text = await response.text();
  const url = new URL(response.url());
  assert.equal(response.status(), 200);
  await popup.close();
  return { text, url };
}

// The same job form twice is the same job and one changed letter a new one; a context that is not an object
// sends nothing; the state choice filters the list; a completed job offers neither wait nor cancel and opens
// its recorded artifact through a link.
async function jobsScenario({ context, facts }) {
  const { page, seen } = await openPlainPage(context);
  const panel = page.locator('#panel');
  await page.locator('[role="tab"][data-tab="jobs"]').click();
  await panel.locator('.card-head h3', { hasText: 'Delegate work' }).waitFor();
  await field(panel, 'Objective').fill('Count the birds');
  await field(panel, 'Repository').fill(facts.repo);
  const status = panel.locator('.job-form .status-line');
  const submit = async (n) => {
    await panel.getByRole('button', { name: 'Submit job' }).click();
    await until('submission ' + n, async () => calls(seen, 'quorvane_job_submit').length === n &&
      (await status.textContent()).startsWith('Submitted '));
    const id = (await status.textContent()).match(/^Submitted (\S+)\. The job continues while you work elsewhere\.$/)[1];
    await page.locator('#drawer h2', { hasText: 'Count the b' }).waitFor();
    await page.locator('#drawerClose').click();
    return id;
  };
  const first = await submit(1);
  assert.equal(await submit(2), first);
  await field(panel, 'Objective').fill('Count the birdz');
  const changed = await submit(3);
  assert.notEqual(changed, first);
  const sent = calls(seen, 'quorvane_job_submit').map((c) => c.params);
  assert.equal(sent[0].request_id, sent[1].request_id);
  assert.notEqual(sent[2].request_id, sent[1].request_id);
  assert.deepEqual(sent[0].context, { repository: facts.repo });
  assert.equal(await page.evaluate(() => localStorage.getItem('quorvane.lastJob')), changed);

  await panel.locator('summary', { hasText: 'Files, instructions and capability references' }).click();
  for (const bad of ['[]', 'null', '{nope']) {
    await field(panel, 'Context JSON').fill(bad);
    await panel.getByRole('button', { name: 'Submit job' }).click();
    await until('the context refusal', async () => (await status.textContent()) === 'Context must be a JSON object.');
  }
  assert.equal(calls(seen, 'quorvane_job_submit').length, 3, 'a refused context sends nothing');
  await field(panel, 'Context JSON').fill('{}');

  const lastList = () => calls(seen, 'quorvane_job_list').at(-1).params;
  await panel.locator('#jobState').selectOption('failed');
  await until('a failed-only list', async () => lastList().state === 'failed');
  await panel.locator('#jobState').selectOption('');
  await until('a list of all states', async () => calls(seen, 'quorvane_job_list').length > 0 && !('state' in lastList()) &&
    (await panel.locator(`[data-job="${changed}"]`).count()) === 1);
  await shootPanel(page, 'tab-jobs');
  await panel.locator('.job-rows').scrollIntoViewIfNeeded();
  await shootPanel(page, 'tab-jobs-list');
  await page.evaluate(() => { document.getElementById('app').dataset.view = 'economy'; });

  await openListedJob(page, facts.completedObjective, facts.completedJob);
  const drawerEl = page.locator('#drawer');
  for (const absent of ['Wait for change', 'Cancel this job'])
    assert.equal(await drawerEl.getByRole('button', { name: absent }).count(), 0, absent);
  await drawerEl.getByRole('button', { name: 'Submit a follow-up' }).waitFor();
  const link = drawerEl.locator('a.artifact-link');
  await until('a prepared artifact link', async () => !!(await link.getAttribute('href')));
  assert.equal(await drawerEl.locator('.artifact-path', { hasText: 'notes.txt' }).count(), 1, 'a text artifact has no link');
  await shoot(page, 'job-drawer');
  const opened = await openedArtifact(context, link);
  assert.equal(opened.text, facts.artifactText);
  assert.ok(opened.url.searchParams.get('capability'), 'opened through a link');
  assert.equal(opened.url.searchParams.get('token'), null);
  assert.deepEqual(seen.pageErrors, []);
}

// A link clicked after it expired opens nothing, is prepared again and asks for a second click.
async function artifactExpiryScenario({ context, facts }) {
  const { page, seen } = await openPlainPage(context, (p) => p.clock.install());
  await openListedJob(page, facts.completedObjective, facts.completedJob);
  const link = page.locator('#drawer a.artifact-link');
  await until('a prepared artifact link', async () => !!(await link.getAttribute('href')));
  assert.equal(seen.linkPosts, 1);
  await page.clock.fastForward('11:00');
  const pages = context.pages().length;
  await link.click();
  // The toast hides itself after 3.5 s of the page's running clock, so the wait is on what stays: the second
  // link request, the fresh address it brought (the click took the expired one away) and the toast's text.
  await until('the refreshed link', async () => seen.linkPosts === 2 && !!(await link.getAttribute('href')) &&
    (await toastText(page)) === 'Artifact link refreshed. Open it again to view the file.');
  assert.equal(context.pages().length, pages, 'the expired link opened nothing');
  assert.equal(seen.linkPosts, 2);
  // The daemon dates its links by its own clock; the page's clock goes back to it to open the fresh one.
  await page.clock.setSystemTime(Date.now());
  const opened = await openedArtifact(context, link);
  assert.equal(opened.text, facts.artifactText);
  assert.deepEqual(seen.pageErrors, []);
}

// Capability search pages with "Load more capabilities", finds by text, and opens an exact version.
async function capabilitiesScenario({ context, facts }) {
  const { page, seen } = await openPlainPage(context);
  const panel = page.locator('#panel');
  await page.locator('[role="tab"][data-tab="tools"]').click();
  const rows = panel.locator('.tool-results [data-tool]');
  const more = panel.getByRole('button', { name: 'Load more capabilities' });
  await until('the first page', async () => (await rows.count()) === 30 && await more.isVisible());
  await more.click();
  await until('the second page', async () => (await rows.count()) === facts.total && !(await more.isVisible()));
  assert.equal(calls(seen, 'quorvane_tools_search').at(-1).params.cursor !== undefined, true);
  await page.evaluate(() => { document.getElementById('panel').scrollTop = 0; });
  await shootPanel(page, 'tab-tools');
  await page.evaluate(() => { document.getElementById('app').dataset.view = 'economy'; });

  await panel.locator('#toolQuery').fill('zz-no-such-capability');
  await panel.getByText('No matching capability. Submit a job to build what you need.').waitFor();
  await panel.locator('#toolQuery').fill(facts.toolName);
  await until('the one match', async () => (await rows.count()) === 1);
  assert.equal(calls(seen, 'quorvane_tools_search').at(-1).params.query, facts.toolName);
  await rows.first().click();
  const drawerEl = page.locator('#drawer');
  await drawerEl.locator('h2', { hasText: facts.toolName }).waitFor();
  const versions = drawerEl.locator('#pinnedVersion option');
  assert.equal(await versions.count(), facts.versions.length);
  assert.equal(await drawerEl.locator('#pinnedVersion').inputValue(), facts.versions.at(-1));
  await shoot(page, 'capability-drawer');
  await drawerEl.locator('#pinnedVersion').selectOption(facts.versions[0]);
  await until('the older version', async () => calls(seen, 'quorvane_tool_inspect').at(-1).params.version_id === facts.versions[0] &&
    (await drawerEl.locator('#pinnedVersion').inputValue()) === facts.versions[0]);
  await drawerEl.locator('#toolArgs').fill('{nope');
  await drawerEl.getByRole('button', { name: 'Run this version' }).click();
  await until('the argument refusal', async () => (await drawerEl.locator('.status-line').textContent()).length > 0 &&
    !(await drawerEl.locator('.status-line').textContent()).startsWith('Submitting'));
  assert.equal(calls(seen, 'quorvane_tool_run').length, 0, 'arguments that are not JSON send nothing');
  await page.locator('#drawerClose').click();
  await panel.getByRole('button', { name: 'Submit a job' }).click();
  await page.locator('[role="tab"][data-tab="jobs"][aria-selected="true"]').waitFor();
  assert.deepEqual(seen.pageErrors, []);
}

// One economy behind every door of the panel: Map, Board, Memory and Activity with their drawers, the live
// trace and Board as a new worker posts, "Approve once", a standing authority revoked, the original history.
async function doorsScenario({ context, facts }) {
  const { page, seen } = await openEconomy(context, facts.economy);
  const panel = page.locator('#panel');
  const drawer = page.locator('#drawer');
  const closeDrawer = async () => {
    await page.locator('#drawerClose').click();
    await until('the drawer closed', async () => drawer.isHidden());
  };
  // Opens a tab and waits for its read (none for a tab that shows what the page holds).
  const tab = async (name, method) => {
    const before = method ? calls(seen, method).length : 0;
    await page.locator(`[role="tab"][data-tab="${name}"]`).click();
    await until(name, async () => (!method || calls(seen, method).length > before) && seen.finished === seen.rpc.length);
  };

  await tab('map', 'map');
  for (const name of [facts.scout, facts.reader]) await panel.locator('g.node', { hasText: name }).waitFor();
  await shootPanel(page, 'doors-map');
  await panel.locator(`g.node[data-id="${facts.contribution}"]`).click();
  await drawer.locator('.drawer-title', { hasText: facts.memoryTitle }).waitFor();
  await drawer.locator('.row', { hasText: facts.scout + ' (direct)' }).waitFor();
  await drawer.getByText(/^\d+ of \d+ reviewed turns helped/).waitFor();
  await shoot(page, 'doors-contribution-drawer');
  await closeDrawer();

  await tab('board', 'board.list');
  const thread = panel.locator('[data-thread]', { hasText: facts.threadTitle });
  assert.match(await thread.textContent(), /request · Scout · 2 messages/);
  await shootPanel(page, 'doors-board');
  await thread.click();
  await drawer.locator('.card-head', { hasText: '#1 ' + facts.scout }).waitFor();
  await drawer.locator('.card', { hasText: '#2 ' + facts.reader }).getByText(facts.reply).waitFor();
  await shoot(page, 'doors-thread-drawer');
  await closeDrawer();

  await tab('memory', 'memory.search');
  const memory = panel.locator('.row', { hasText: facts.memoryTitle });
  await memory.waitFor();
  await shootPanel(page, 'doors-memory');
  await memory.click();
  await drawer.locator('.md strong', { hasText: 'domed' }).waitFor();
  await shoot(page, 'doors-memory-drawer');
  await closeDrawer();

  await tab('activity', 'activity.list');
  for (const line of [facts.reader + ' · quorvane_spend', facts.reader + ' · quorvane_memory_search', facts.scout + ' · quorvane_memory_record'])
    await panel.locator('.row-title', { hasText: line }).first().waitFor();
  await shootPanel(page, 'doors-activity');

  // A worker started now posts a thread: Board re-renders on the message and the trace shows its tool calls.
  await tab('board', 'board.list');
  const boardReads = calls(seen, 'board.list').length;
  // Every trace line shown, kept: a harness reply clears the trace, so the line may not stay. The lines are
  // read from each change's added nodes: the page handles every event of one read of the stream before the
  // observer runs, so by then a line may have been cleared or pushed out of the last six.
  await page.evaluate(() => {
    window.traceSeen = [];
    new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (node.nodeType !== Node.ELEMENT_NODE) continue;
          const lines = node.matches('.trace-lines') ? node.querySelectorAll(':scope > div')
            : node.querySelectorAll('.trace-lines > div');
          for (const line of lines) window.traceSeen.push(line.textContent);
        }
      }
    }).observe(document.getElementById('messageList'), { childList: true, subtree: true });
  });
  await rpc('agent.spawn', { economy: facts.economy, name: 'Echo', runtime: 'script', script: facts.echoScript,
    endowment: 10, task: 'Tell the board.' });
  await panel.locator('[data-thread]', { hasText: facts.echoTitle }).waitFor();
  assert.ok(calls(seen, 'board.list').length > boardReads);
  await until('the trace line', () => page.evaluate(() => window.traceSeen.some((t) => t.startsWith('↳ quorvane_messages_post '))));
  await shoot(page, 'doors-trace');

  // The open authority question, approved once from the overview.
  await tab('overview', null);
  const question = panel.locator('.question', { hasText: facts.questionText });
  await question.waitFor();
  // The reader's purpose stands apart from the question's own text, labelled as its words.
  assert.equal(await question.locator('.agent-words').textContent(), facts.reader + '\'s words: survey 1');
  assert.doesNotMatch(await question.locator('p').first().textContent(), /survey 1/);
  await shootPanel(page, 'doors-question');
  await question.getByRole('button', { name: 'Approve once' }).click();
  await until('the answer', async () => (await page.locator('#toast').textContent()) === 'Answered: approve once');
  assert.deepEqual(calls(seen, 'question.answer').map((c) => c.params), [{ question_id: facts.question, answer: 'approve_once' }]);
  assert.deepEqual((await rpc('questions.list', { economy: facts.economy })).map((q) => q.id), []);

  // A standing authority shows in Settings with "Revoke", which retires it.
  await rpc('authority.grant', { economy: facts.economy, action: 'spend', per_action_usd: 20, total_usd: 100, description: 'bird surveys' });
  await tab('settings', 'authorities.list');
  const authority = panel.locator('.row', { hasText: 'spend: $20 each, $100 total' });
  await authority.waitFor();
  await authority.scrollIntoViewIfNeeded();
  await shootPanel(page, 'doors-authority');
  await authority.getByRole('button', { name: 'Revoke' }).click();
  await panel.locator('.row', { hasText: 'spend: $20 each, $100 total' }).locator('.chip', { hasText: 'revoked' }).waitFor();
  assert.equal(calls(seen, 'authority.revoke').length, 1);

  // The original history, 50 records a page.
  const history = panel.locator('.card', { has: page.locator('.card-head h3', { hasText: 'Original history' }) });
  await history.getByRole('button', { name: 'View history' }).click();
  const count = drawer.locator('.pager .muted');
  const next = drawer.getByRole('button', { name: 'Next records' });
  const prev = drawer.getByRole('button', { name: 'Previous records' });
  const total = facts.legacyMessages;
  await until('the first page', async () => (await count.textContent()) === `1-50 of ${total}`);
  await shoot(page, 'doors-history');
  await next.click();
  await until('the second page', async () => (await count.textContent()) === `51-100 of ${total}`);
  await next.click();
  await until('the last page', async () => (await count.textContent()) === `101-${total} of ${total}`);
  assert.equal(await next.isDisabled(), true);
  await prev.click();
  await until('back a page', async () => (await count.textContent()) === `51-100 of ${total}`);
  const offsets = calls(seen, 'legacy.history').filter((c) => c.params.table).map((c) => c.params.offset);
  assert.deepEqual(offsets, [0, 50, 100, 50]);
  await closeDrawer();
  assert.deepEqual(seen.pageErrors, []);
}

// "Run this version" twice is the same job, edited arguments a new run, and each pinned version keeps its own
// request key; "Start a separate invocation" asks for a new one.
async function toolRunsScenario({ context, facts }) {
  const { page, seen } = await openPlainPage(context);
  const panel = page.locator('#panel');
  const drawerEl = page.locator('#drawer');
  const [older, newer] = facts.versions;
  await page.locator('[role="tab"][data-tab="tools"]').click();
  await panel.locator('#toolQuery').fill(facts.toolName);
  const row = panel.locator('.tool-results [data-tool]', { hasText: facts.toolName });
  await until('the one match', async () => (await panel.locator('.tool-results [data-tool]').count()) === 1);
  const pinned = drawerEl.locator('#pinnedVersion');
  const openTool = async (version) => {
    await row.click();
    await drawerEl.locator('h2', { hasText: facts.toolName }).waitFor();
    if ((await pinned.inputValue()) !== version) {
      await pinned.selectOption(version);
      await until('version ' + version, async () => calls(seen, 'quorvane_tool_inspect').at(-1).params.version_id === version &&
        (await pinned.inputValue()) === version);
    }
  };
  const run = async (shot) => {
    const before = calls(seen, 'quorvane_tool_run').length;
    await drawerEl.getByRole('button', { name: 'Run this version' }).click();
    await drawerEl.locator('.card-head h3', { hasText: 'Output' }).waitFor();
    assert.equal(calls(seen, 'quorvane_tool_run').length, before + 1);
    if (shot) await shoot(page, shot);
    const id = await page.evaluate(() => localStorage.getItem('quorvane.lastJob'));
    await page.locator('#drawerClose').click();
    return { id, params: calls(seen, 'quorvane_tool_run').at(-1).params };
  };

  await openTool(newer);
  await drawerEl.locator('#toolArgs').fill('{"n":1}');
  const first = await run('tool-job-drawer');
  assert.ok(first.id);
  assert.deepEqual(first.params.args, { n: 1 });
  assert.equal(first.params.version_id, newer);
  await openTool(newer);
  assert.equal(await drawerEl.locator('#toolArgs').inputValue(), '{"n":1}', 'the arguments stay with the tool');
  const again = await run();
  assert.equal(again.id, first.id);
  assert.equal(again.params.request_id, first.params.request_id);

  await openTool(newer);
  await drawerEl.locator('#toolArgs').fill('{"n":2}');
  const edited = await run();
  assert.notEqual(edited.id, first.id);

  await openTool(older);
  const pinnedOlder = await run();
  assert.equal(pinnedOlder.params.version_id, older);
  assert.notEqual(pinnedOlder.params.request_id, edited.params.request_id);
  assert.notEqual(pinnedOlder.id, edited.id);

  await openTool(newer);
  await drawerEl.getByRole('button', { name: 'Start a separate invocation' }).click();
  await drawerEl.getByText('A new invocation will be submitted on Run.').waitFor();
  const separate = await run();
  assert.notEqual(separate.id, edited.id);
  assert.deepEqual(seen.pageErrors, []);
}

// axe-core's findings on the whole page as it stands, once no call is under way and no toast shows: every
// violation of serious or critical impact, and any of heading order.
async function axeFindings(page, seen) {
  await until('a quiet page', async () => seen.finished >= seen.rpc.length && await page.locator('#toast').isHidden());
  if (!await page.evaluate(() => !!window.axe)) {
    await page.evaluate(fs.readFileSync(path.join(process.env.QUORVANE_NODE_MODULES, 'axe-core', 'axe.min.js'), 'utf8'));
  }
  return page.evaluate(async () => {
    const { violations } = await window.axe.run(document, { resultTypes: ['violations'] });
    return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical' || v.id === 'heading-order')
      .map((v) => v.id + ' at ' + v.nodes.slice(0, 4).map((n) => n.target.join(' ') +
        (n.any[0] && n.any[0].message ? ' (' + n.any[0].message + ')' : '')).join('; '));
  });
}

// The outline and shadow an element draws, where it draws one.
const ringOf = (locator) => locator.evaluate((node) => {
  const s = getComputedStyle(node);
  const outline = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0 ? s.outlineStyle + ' ' + s.outlineWidth + ' ' + s.outlineColor : '';
  return [outline, s.boxShadow === 'none' ? '' : s.boxShadow].join('|');
});

// Every tab, in both themes, at a desk's and a phone's width (where the rail slides in and the panel covers the
// conversation), with reduced motion; then the rail from the keyboard alone, and the message box's focus ring.
async function a11yScenario({ context, facts }) {
  const TABS = ['overview', 'map', 'tools', 'jobs', 'board', 'memory', 'ledger', 'activity', 'settings'];
  const { page, seen } = await openEconomy(context, facts.economy);
  const findings = [];
  const check = async (where) => {
    for (const f of await axeFindings(page, seen)) findings.push(where + ': ' + f);
  };
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
    for (const [width, height] of [[1280, 800], [390, 844]]) {
      await page.setViewportSize({ width, height });
      const at = scheme + ' ' + width + ' ';
      if (width < 800) {
        await check(at + 'conversation');
        await page.locator('#railToggle').click();
        await check(at + 'rail');
        await page.evaluate(() => document.getElementById('app').classList.remove('rail-open'));
        await page.locator('#showEconomy').click();
      }
      for (const tab of TABS) {
        await page.locator(`[role="tab"][data-tab="${tab}"]`).click();
        await page.evaluate(() => window.quorvane.renderPanel(false));
        await check(at + tab);
      }
      if (width < 800) await page.locator('#hideEconomy').click();
    }
  }
  assert.equal(findings.length, 0, 'axe-core found:\n' + findings.join('\n'));

  // Tab from the rail's first button reaches every economy and conversation; Enter opens the one it is on.
  await page.emulateMedia({ colorScheme: 'light', reducedMotion: 'reduce' });
  await page.setViewportSize({ width: 1280, height: 800 });
  const listed = await rpc('economy.list');
  const economies = (Array.isArray(listed) ? listed : listed.economies).map((e) => e.id);
  const talked = await rpc('chat.conversations', { economy: facts.economy });
  const conversations = (Array.isArray(talked) ? talked : talked.conversations).map((c) => c.id);
  assert.equal(economies.length, 2);
  assert.ok(conversations.length >= 2, JSON.stringify(talked));
  const focusedItem = () => page.evaluate(() => {
    const li = document.activeElement && document.activeElement.closest('#economyList li[data-id], #conversationList li[data-id]');
    return li ? li.parentElement.id + ' ' + li.dataset.id : '';
  });
  const tabTo = async (wanted) => {
    await page.locator('#newJob').focus();
    const reached = [];
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press('Tab');
      const item = await focusedItem();
      if (item && !reached.includes(item)) reached.push(item);
      if (wanted && item === wanted) return reached;
    }
    return reached;
  };
  const reached = await tabTo('');
  assert.deepEqual(reached.sort(), [...economies.map((id) => 'economyList ' + id),
    ...conversations.map((id) => 'conversationList ' + id)].sort());

  const shown = await page.evaluate(() => window.quorvane.state.conversation);
  const conversation = conversations.find((id) => id !== shown);
  assert.equal((await tabTo('conversationList ' + conversation)).at(-1), 'conversationList ' + conversation);
  await page.keyboard.press('Enter');
  await page.locator(`#conversationList li.current[data-id="${conversation}"]`).waitFor();
  assert.equal(await page.evaluate(() => window.quorvane.state.conversation), conversation);

  const other = economies.find((id) => id !== facts.economy);
  const otherName = (Array.isArray(listed) ? listed : listed.economies).find((e) => e.id === other).name;
  assert.equal((await tabTo('economyList ' + other)).at(-1), 'economyList ' + other);
  await page.keyboard.press('Enter');
  await page.locator(`#economyList li.current[data-id="${other}"]`).waitFor();
  await until('the other economy', async () => (await page.locator('#economyName').textContent()) === otherName);
  assert.equal(await page.evaluate(() => window.quorvane.state.economy), other);

  // The message box shows that it has the focus, on itself or on the row that frames it.
  const box = page.locator('#input');
  const frame = page.locator('#composer .composer-row');
  await page.locator('#newJob').focus();
  const idle = [await ringOf(box), await ringOf(frame)];
  await box.focus();
  const focused = [await ringOf(box), await ringOf(frame)];
  assert.notDeepEqual(focused, idle, 'the message box looks the same with and without the focus');
  assert.ok(focused.some((ring, i) => ring !== idle[i] && ring !== '|'), 'no outline or shadow on focus: ' + focused);
  await shoot(page, 'focused-message-box');
  assert.deepEqual(seen.pageErrors, []);
}

const scenarios = {
  // The address's code becomes the tab's own credential and leaves the address; the welcome starts an economy.
  async session({ context }) {
    const page = context.pages()[0] || await context.newPage();
    const seen = watch(page);
    const address = await codeAddress('x=1');
    await page.goto(address + '#top');
    await page.locator('#runtimeBadge .chip').waitFor();
    const credential = await page.evaluate(() => window.quorvane.state.token);
    assert.match(credential, /^[0-9a-f]{64}$/);
    assert.notEqual(credential, TOKEN);
    assert.equal(await page.evaluate(() => sessionStorage.length), 0, 'nothing in the tab\'s storage while it is open');
    assert.equal(new URL(page.url()).search, '?x=1');
    assert.equal(new URL(page.url()).hash, '#top');
    assert.equal(await page.locator('#version').textContent(), 'v1.0.4');

    // No economy: the welcome card, and tabs that need one say so.
    await page.getByText('What should this economy accomplish?').waitFor();
    assert.equal(await page.locator('#economyName').textContent(), 'Start an economy');
    assert.equal(await page.locator('#pauseBtn').isHidden(), true);
    await page.locator('#panel').getByText('No economy selected').waitFor();
    await page.locator('#liveDot.on').waitFor();
    await page.locator('[data-tab="settings"]').click();
    await page.locator('#panel .card-head h3', { hasText: 'Model runtime' }).waitFor();
    assert.equal(await page.locator('#panel .card-head h3', { hasText: 'Incentive policy' }).count(), 0);
    await shoot(page, 'welcome');

    // The page refreshes its ticket by itself; a reload in the same tab carries the session on through it.
    // The refresh's answer has reached the page, so the reload carries the ticket the daemon holds live.
    await until('a refreshed ticket', () => seen.answered.includes('page.ticket'));
    await page.reload();
    await page.getByText('What should this economy accomplish?').waitFor();
    assert.notEqual(await page.evaluate(() => window.quorvane.state.token), credential);
    assert.equal(await page.evaluate(() => sessionStorage.length), 0);

    // A reload while a refresh's answer is on its way: the daemon has made the new ticket, the page still
    // holds the one before, which carries the session on.
    let held;
    const reached = new Promise((resolve) => { held = resolve; });
    await page.route('**/rpc', async (route) => {
      let method = '';
      try { method = JSON.parse(route.request().postData() || '{}').method; } catch (e) { /* not a call of ours */ }
      if (method !== 'page.ticket') return route.continue();
      await route.fetch().catch(() => null);
      held();
      await route.abort().catch(() => null);
    });
    const beforeHeld = await page.evaluate(() => window.quorvane.state.token);
    await reached;
    await page.reload();
    await page.unroute('**/rpc');
    await page.locator('#runtimeBadge .chip, #messageList .msg.error').first().waitFor();
    assert.equal(await page.locator('#messageList .msg.error').count(), 0, await page.locator('#messageList').textContent());
    const carried = await page.evaluate(() => window.quorvane.state.token);
    assert.match(carried, /^[0-9a-f]{64}$/, 'the reload carried the session on');
    assert.notEqual(carried, beforeHeld);

    // A reload that finds no valid ticket (here one the daemon never made) says how to open the page again.
    await page.evaluate(() => window.addEventListener('pagehide',
      () => sessionStorage.setItem('quorvane.ticket', 'f'.repeat(64))));
    await page.reload();
    await page.getByText('This page\'s session has ended. Run `quorvane open` in a terminal and open the link it prints.').waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.length), 0);
    await page.goto(await codeAddress('x=1'));
    await page.getByText('What should this economy accomplish?').waitFor();

    // A new tab has no credential and cannot call the daemon; the spent code gives it none either.
    const other = await context.newPage();
    const otherSeen = watch(other);
    await other.goto(BASE + '/');
    await other.getByText(/^Cannot reach Quorvane: /).waitFor();
    await other.goto(address);
    await other.getByText('This link has expired or was already used. Run `quorvane open` for a fresh one.').waitFor();
    assert.equal(otherSeen.events.length, 0);
    assert.deepEqual(otherSeen.rpc.map((c) => c.method), ['status']);
    await other.close();

    // An example fills the composer; sending it creates an economy and opens its conversation.
    await page.getByRole('button', { name: 'Automate our weekly sales report from the CRM export' }).click();
    assert.equal(await page.locator('#input').inputValue(), 'Automate our weekly sales report from the CRM export');
    await page.locator('#input').press('Enter');
    await message(page, 'You', 'Automate our weekly sales report').waitFor();
    assert.equal(calls(seen, 'economy.create').length, 1);
    assert.equal(calls(seen, 'economy.create')[0].params.outcome, 'Automate our weekly sales report from the CRM export');
    const list = await rpc('economy.list');
    const economies = Array.isArray(list) ? list : list.economies;
    assert.equal(economies.length, 1);
    await page.locator('#economyList li.current').filter({ hasText: economies[0].name }).waitFor();
    assert.equal(await page.locator('#economyName').textContent(), economies[0].name);
    assert.equal(await page.locator('#pauseBtn').textContent(), 'Pause');
    await page.locator('#liveDot.on').waitFor();
    const last = seen.events[seen.events.length - 1];
    assert.equal(last.searchParams.get('economy'), economies[0].id);
    assert.equal(last.searchParams.has('after'), false);
    await page.locator('[data-tab="overview"]').click();
    await page.locator('#panel').getByText('running / slots').waitFor();
    assert.deepEqual(seen.pageErrors, []);
  },

  // An address with the owner token is not read, and a code nobody handed out is refused: neither reaches the
  // daemon's methods or opens a stream.
  async 'refused-address'({ context }) {
    const page = context.pages()[0] || await context.newPage();
    const seen = watch(page);
    await page.goto(BASE + '/?token=' + encodeURIComponent(TOKEN));
    const refusal = page.getByText(/^Cannot reach Quorvane: .+\. Run `quorvane open` in a terminal and open the link it prints\.$/);
    await refusal.waitFor();
    assert.equal(await page.locator('#runtimeBadge').textContent(), '');
    assert.equal(await page.locator('#liveDot.on').count(), 0);
    assert.deepEqual(seen.rpc.map((c) => c.method), ['status']);
    assert.equal(await page.evaluate(() => sessionStorage.length), 0);

    await page.goto(BASE + '/?code=0123456789abcdef0123456789abcdef');
    await page.getByText('This link has expired or was already used. Run `quorvane open` for a fresh one.').waitFor();
    assert.equal(new URL(page.url()).search, '', 'the code leaves the address');
    assert.deepEqual(seen.rpc.map((c) => c.method), ['status']);
    assert.equal(seen.events.length, 0);
    assert.deepEqual(seen.pageErrors, []);
  },

  // The link `quorvane open` printed, with no opener to take the other code, opens the page once; the same
  // link again, and the bare address, say what to do.
  async 'printed-link'({ context, facts }) {
    const page = context.pages()[0] || await context.newPage();
    const seen = watch(page);
    await page.goto(facts.link);
    await page.getByText('What should this economy accomplish?').waitFor();
    await page.locator('#liveDot.on').waitFor();
    assert.equal(new URL(page.url()).search, '', 'the code leaves the address');
    assert.match(await page.evaluate(() => window.quorvane.state.token), /^[0-9a-f]{64}$/);

    const again = await context.newPage();
    await again.goto(facts.link);
    await again.getByText('This link has expired or was already used. Run `quorvane open` for a fresh one.').waitFor();
    await again.goto(BASE + '/');
    await again.getByText(/^Cannot reach Quorvane: .+\. Run `quorvane open` in a terminal and open the link it prints\.$/).waitFor();
    await again.close();
    assert.deepEqual(seen.pageErrors, []);
  },

  // A message sent from the command line and the harness's reply arrive through the event stream.
  async live({ context, facts }) {
    const { page, seen } = await openEconomy(context, facts.economy);
    const pagesRead = calls(seen, 'chat.page').length;
    await quorvane(['ask', 'hi', '--no-wait']);
    await message(page, 'You', /^You.*hi$/s).waitFor();
    await message(page, 'Harness', 'Hello from the script harness.').waitFor();
    assert.equal(calls(seen, 'chat.page').length, pagesRead, 'live messages need no page read');
    assert.equal(await message(page, 'You', /^You.*hi$/s).count(), 1);

    // A message of another conversation of the economy is not shown in this one.
    const other = await rpc('chat.new', { economy: facts.economy });
    await rpc('chat.send', { economy: facts.economy, conversation: other.conversation_id, text: 'elsewhere' });
    const open = await page.evaluate(() => window.quorvane.state.conversation);
    await rpc('chat.send', { economy: facts.economy, conversation: open, text: 'after' });
    await message(page, 'You', /^You.*after$/s).waitFor();
    assert.equal(await page.locator('#messageList').getByText('elsewhere').count(), 0);
    await shoot(page, 'live');

    // On a narrow screen the rail slides in and closes once an economy is chosen; the panel covers the page.
    await page.setViewportSize({ width: 390, height: 844 });
    const app = page.locator('#app');
    await page.locator('#railToggle').click();
    await page.locator('#app.rail-open').waitFor();
    await page.screenshot({ path: path.join(SHOTS, 'rail-390-light.png'), animations: 'disabled' });
    await page.locator('#economyList li').first().click();
    await until('the rail closed', async () => !(await app.getAttribute('class')).includes('rail-open'));
    await page.locator('#showEconomy').click();
    assert.equal(await app.getAttribute('data-view'), 'economy');
    await page.locator('#panel').getByText('running / slots').waitFor();
    await page.screenshot({ path: path.join(SHOTS, 'panel-390-light.png'), animations: 'disabled' });
    await page.locator('#hideEconomy').click();
    assert.equal(await app.getAttribute('data-view'), 'chat');
    assert.equal(await page.locator('#input').isVisible(), true);
    assert.deepEqual(seen.pageErrors, []);
  },

  // With the page's clock held, ten ledger events schedule a single overview read once 350 ms pass.
  async refresh({ context, facts }) {
    const page = context.pages()[0] || await context.newPage();
    await page.clock.install();
    // The ledger events the page's stream delivers, counted as they pass.
    await page.addInitScript(() => {
      const native = window.fetch;
      window.ledgerEvents = 0;
      window.fetch = async (...args) => {
        const res = await native(...args);
        if (!String(args[0]).startsWith('/events') || !res.body) return res;
        let rest = '';
        const decoder = new TextDecoder();
        const count = new TransformStream({
          transform(chunk, out) {
            rest += decoder.decode(chunk, { stream: true });
            const frames = rest.split('\n\n');
            rest = frames.pop();
            for (const frame of frames) if (frame.includes('"kind":"ledger.posted"')) window.ledgerEvents++;
            out.enqueue(chunk);
          },
        });
        return new Response(res.body.pipeThrough(count), { status: res.status, headers: res.headers });
      };
    });
    const seen = watch(page);
    await page.goto(await codeAddress('economy=' + encodeURIComponent(facts.economy)));
    await page.locator('#liveDot.on').waitFor();
    // Hold the page's time; a refresh already scheduled by the economy's first turn runs out first.
    await page.clock.pauseAt(Date.now() + 1000);
    await until('no refresh pending', () => page.evaluate(() => window.quorvane.state.refreshTimer === null));
    await until('overview reads answered', () => seen.finished === seen.rpc.length);
    const overview = await rpc('economy.get', { economy: facts.economy });
    const agent = overview.agents[0];
    const before = calls(seen, 'economy.get').length;
    for (let i = 0; i < 10; ++i) await rpc('agent.grant', { economy: facts.economy, agent: agent.id, credits: 1, reason: 'test ' + i });
    await until('ten ledger events in the page', () => page.evaluate(() => window.ledgerEvents === 10));
    assert.equal(calls(seen, 'economy.get').length, before, 'nothing read before the timer runs');
    const read = page.waitForRequest((r) => r.url().endsWith('/rpc') && (r.postData() || '').includes('"economy.get"'));
    await page.clock.runFor(350);
    await read;
    await page.clock.runFor(2000);
    await until('the read answered', () => seen.finished === seen.rpc.length);
    assert.equal(calls(seen, 'economy.get').length, before + 1);
    assert.deepEqual(seen.pageErrors, []);
  },

  // Older pages load 40 at a time without moving the view; markup stays text; a failed answer is a toast.
  async conversation({ context }) {
    const page = context.pages()[0] || await context.newPage();
    const seen = watch(page);
    await page.goto(await codeAddress());
    await page.locator('#liveDot.on').waitFor();
    const count = () => messages(page).count();
    await until('the newest page', async () => (await count()) === 40);
    assert.equal(await page.locator('#loadOlder').isVisible(), true);

    // The markup arrives as text and as plain Markdown only.
    const markup = message(page, 'Harness', 'plan');
    assert.equal(await markup.locator('script, img, b').count(), 0);
    assert.match(await markup.locator('.msg-body').textContent(), /<script>window\.pwned=1<\/script><img src=x/);
    assert.equal(await markup.locator('strong').textContent(), 'plan');
    assert.deepEqual(await markup.locator('a').evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href'), a.target, a.rel])),
      [['docs', 'https://example.test/docs', '_blank', 'noopener noreferrer']]);
    assert.equal(await page.evaluate(() => window.pwned), undefined);

    // The question's answer fails (no such question): a toast, and the buttons come back.
    const question = message(page, 'Needs your decision', 'Which colour');
    await question.locator('input').fill('Blue');
    const earlierToast = await toastText(page);
    await question.getByRole('button', { name: 'Answer' }).click();
    await until('the failure toast', async () => {
      const text = await toastText(page);
      return text.trim() !== '' && text !== earlierToast;
    });
    await until('the answer button back', async () => question.getByRole('button', { name: 'Answer' }).isEnabled());
    assert.equal(calls(seen, 'question.answer')[0].params.question_id, 'q-none');

    await shoot(page, 'conversation');
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.locator('#messageList .msg').last().scrollIntoViewIfNeeded();

    for (const want of [80, 104]) {
      const anchor = messages(page).first();
      const anchorId = await anchor.getAttribute('data-id');
      await page.locator('#messages').evaluate((m) => { m.scrollTop = 0; });
      await until(want + ' messages', async () => (await count()) === want);
      const box = await page.locator(`#messageList [data-id="${anchorId}"]`).boundingBox();
      const view = await page.locator('#messages').boundingBox();
      assert.ok(box.y >= view.y - 1 && box.y < view.y + view.height, 'the message at the top stays in view');
    }
    await until('no more pages', async () => page.locator('#loadOlder').isHidden());
    const pages = calls(seen, 'chat.page');
    assert.equal(pages.length, 3);
    assert.ok(pages.every((c) => c.params.limit === 40));
    assert.equal(await messages(page).first().locator('.msg-body').textContent(), 'Message 1');
    const ids = await messages(page).evaluateAll((ms) => ms.map((m) => m.dataset.id));
    assert.equal(new Set(ids).size, ids.length);
    assert.deepEqual(seen.pageErrors, []);
  },

  // Picked, pasted and dropped files become chips sent with the next message; images show through /file.
  async files({ context, facts }) {
    const { page, seen } = await openEconomy(context, facts.economy);
    const chips = page.locator('#attachments .file-chip');
    await page.locator('#fileInput').setInputFiles([{ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('birds\n') }]);
    await until('the picked chip', async () => (await chips.count()) === 1);

    await page.locator('#input').evaluate((input, bytes) => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(bytes)], 'image.png', { type: 'image/png' }));
      input.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, [...PNG]);
    await until('the pasted chip', async () => (await chips.count()) === 2);

    await page.locator('#messageList').evaluate((target) => {
      const data = new DataTransfer();
      data.items.add(new File(['x'], 'extra.txt', { type: 'text/plain' }));
      target.dispatchEvent(new DragEvent('dragenter', { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    await page.locator('#dropzone').waitFor();
    await page.locator('#messageList').evaluate((target) => {
      const data = new DataTransfer();
      data.items.add(new File(['x'], 'extra.txt', { type: 'text/plain' }));
      target.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    await page.locator('#dropzone').waitFor({ state: 'hidden' });
    await until('the dropped chip', async () => (await chips.count()) === 3);
    await shoot(page, 'attachments');
    await chips.filter({ hasText: 'extra.txt' }).getByRole('button').click();
    assert.equal(await chips.count(), 2);

    const text = '<b>not bold</b> & <i>not italic</i>';
    await page.locator('#input').fill(text);
    await page.locator('#send').click();
    const sent = message(page, 'You', 'not bold');
    await sent.waitFor();
    assert.equal(await chips.count(), 0);
    assert.equal(await sent.locator('.msg-body').textContent(), text);
    assert.equal(await sent.locator('b, i').count(), 0);
    const image = sent.locator('img.msg-img');
    assert.equal(await image.getAttribute('alt'), 'image.png');
    // The source is set once the file has been fetched with the page's credential.
    await until('the image loaded', () => image.evaluate((img) => img.complete && img.naturalWidth === 2));
    assert.match(await image.getAttribute('src'), /^blob:/);
    await sent.locator('.file-chip', { hasText: 'notes.txt' }).waitFor();
    await shoot(page, 'sent-attachments');
    const sendCall = calls(seen, 'chat.send')[0];
    assert.deepEqual(sendCall.params.attachments.map((a) => a.name).sort(), ['image.png', 'notes.txt']);
    assert.deepEqual(seen.pageErrors, []);
  },

  async checklist({ context, facts }) {
    const { page, seen } = await openEconomy(context, facts.economy);
    assert.equal(await page.locator('#checklist').isHidden(), true);
    await page.locator('#checklistMode').check();
    await page.getByText('No items yet. Add steps here, or ask the harness to propose a checklist.').waitFor();
    await until('the stored mode', async () => ((await rpc('settings.get')).ui || {}).checklist_mode === true);

    await page.locator('#checklistInput').fill('  Count the birds  ');
    await page.locator('#checklistForm').getByRole('button', { name: 'Add' }).click();
    const item = page.locator('#checklistItems li', { hasText: 'Count the birds' });
    await item.waitFor();
    await item.locator('input').check();
    await until('the ticked item', async () => (await item.locator('input:checked:disabled').count()) === 1);
    const items = await rpc('checklist.list', { economy: facts.economy });
    assert.deepEqual(items.map((i) => [i.text, i.state]), [['Count the birds', 'done']]);
    await shoot(page, 'checklist');

    // The mode survives a reload through the stored setting.
    await page.reload();
    await page.locator('#checklistItems li', { hasText: 'Count the birds' }).waitFor();
    assert.equal(await page.locator('#checklistMode').isChecked(), true);

    const pause = page.locator('#pauseBtn');
    assert.equal(await pause.getAttribute('title'), 'Pause worker execution; harness replies remain available');
    await pause.click();
    await until('Resume', async () => (await pause.textContent()) === 'Resume');
    assert.equal(await pause.getAttribute('title'), 'Resume worker execution');
    await until('the pause note', async () => (await toastText(page)).startsWith('Worker execution and automatic follow-ups are paused.'));
    assert.equal((await rpc('economy.get', { economy: facts.economy })).economy.status, 'paused');
    await pause.click();
    await until('Pause', async () => (await pause.textContent()) === 'Pause');
    assert.equal((await rpc('economy.get', { economy: facts.economy })).economy.status, 'active');
    assert.deepEqual(seen.pageErrors, []);
  },

  // Each thing said once: an agent's question shows as its message with the answer box, check-ins with nothing
  // new fold into one line; the view follows the end unless the person scrolled up; a narrow screen keeps half
  // its height for the conversation.
  async tidy({ context, facts }) {
    const { page, seen } = await openEconomy(context, facts.economy);
    const asked = message(page, 'Scout → you', 'Which region should the survey cover?');
    await asked.waitFor();
    assert.equal(await page.locator('#messageList').getByText('Which region should the survey cover?').count(), 1);
    assert.equal(await asked.locator('.question-actions input').count(), 1, 'the answer box moved to the message');
    assert.equal(await page.locator('#messageList .msg.question').count(), 0);
    // Unchanged check-ins, one right after the update and one after a message of the person's, fold into the
    // update card: no line of their own.
    const update = message(page, 'Harness update', 'Work update: 1 worker(s) running');
    assert.equal(await update.count(), 1);
    await update.locator('.checkin-note').waitFor();
    assert.equal(await page.locator('#messageList .checkin-fold').count(), 0);
    assert.match(await update.locator('.checkin-note').textContent(), /^No change since · 3 more check-ins, the latest /);
    for (const id of facts.unchanged) assert.equal(await page.locator(`#messageList [data-id="${id}"]`).count(), 0, id);

    // The person's own message brings the view to the end, wherever it was.
    await page.locator('#messages').evaluate((m) => { m.scrollTop = 0; });
    await quorvane(['ask', 'are you there', '--no-wait']);
    await message(page, 'You', 'are you there').waitFor();
    await until('at the end', () => page.locator('#messages').evaluate((m) => m.scrollHeight - m.scrollTop - m.clientHeight <= 120));

    await rpc('checklist.add', { economy: facts.economy, text: 'Survey the north shore' });
    await page.locator('#checklistMode').check();
    await page.locator('#checklistItems li', { hasText: 'Survey the north shore' }).waitFor();
    await page.setViewportSize({ width: 390, height: 844 });
    const share = await page.evaluate(() => document.getElementById('messages').getBoundingClientRect().height / window.innerHeight);
    assert.ok(share >= 0.5, 'the conversation keeps ' + share.toFixed(2) + ' of the height');
    await shoot(page, 'tidy');
    assert.deepEqual(seen.pageErrors, []);
  },

  // Overview with its figures, goal and agent drawers; Credits; live refresh leaves Settings alone.
  async panel({ context, facts }) {
    const { page, seen } = await openEconomy(context, facts.economy);
    const panel = page.locator('#panel');
    await panel.locator('.figure').nth(5).waitFor();
    assert.deepEqual(await panel.locator('.figure span').allTextContents(),
      ['running / slots', 'agents · 0 retired', 'shared work', 'credits issued', 'reviews pending · 0 done', 'model tokens']);
    await panel.locator('.row', { hasText: facts.goalLine }).waitFor();
    await panel.locator('.card-head', { hasText: 'Agents' }).filter({ hasText: 'click for life record' }).waitFor();
    await panel.locator('.card-head h3', { hasText: 'Harness' }).waitFor();
    assert.equal(await panel.locator('.card-head h3', { hasText: 'Waiting on you' }).count(), 0);
    await shootPanel(page, 'overview');

    await panel.locator('[data-agent]', { hasText: facts.worker }).click();
    const drawer = page.locator('#drawer');
    await drawer.locator('dt').first().waitFor();
    assert.deepEqual(await drawer.locator('dt').allTextContents(),
      ['Role', 'Area', 'Direction', 'Balance', 'Active time', 'Waiting', 'Workspace']);
    await drawer.getByText('Nothing published yet.').waitFor();
    // A failed turn says its error, not the output it left before failing.
    await drawer.locator('.row-sub', { hasText: facts.failedTurnError }).waitFor();
    assert.equal(await drawer.getByText('Counting the birds').count(), 0);
    await shoot(page, 'agent-drawer');
    await drawer.getByRole('button', { name: 'Talk directly' }).click();
    await until('the drawer closes', async () => await drawer.isHidden());
    const made = calls(seen, 'chat.new');
    assert.equal(made.length, 1);
    assert.equal(made[0].params.agent, facts.workerId);
    await until('the composer has the focus', () => page.evaluate(() => document.activeElement && document.activeElement.id === 'input'));
    await until('the new conversation is current', async () =>
      (await page.locator('#conversationList li.current').count()) === 1 &&
      (await page.locator('#conversationList li').count()) >= 2);

    await panel.locator('[data-agent]', { hasText: facts.worker }).click();
    await drawer.getByRole('button', { name: 'Retire' }).click();
    await drawer.getByRole('button', { name: 'Reawaken' }).click();
    await until('Scheduled', async () => (await page.locator('#toast').textContent()) === 'Scheduled');
    assert.deepEqual(calls(seen, 'agent.retire').map((c) => c.params.reason), ['retired by the user']);
    assert.deepEqual(calls(seen, 'agent.wake').map((c) => c.params.text), ['Continue your work.']);
    await page.locator('#drawerClose').click();

    await panel.locator('[data-goal]').first().click();
    await drawer.locator('.card-head h3', { hasText: 'History' }).waitFor();
    await drawer.locator('.row-title', { hasText: /^rev1: / }).waitFor();
    await shoot(page, 'goal-drawer');
    await page.locator('#drawerClose').click();

    await page.locator('[role="tab"][data-tab="ledger"]').click();
    const runway = panel.locator('[data-kind="issue_endowment"]');
    await runway.waitFor();
    assert.match(await runway.textContent(), /^Initial runway1 entry\+100$/);
    // Every kind of the statement reads its count with the noun's own number, and its label or kind whole.
    const statement = await rpc('ledger.statement', { economy: facts.economy });
    const counts = new Set();
    for (const k of statement.by_kind) {
      const n = Number(k.entries);
      counts.add(n === 1 ? 'one' : 'many');
      const shown = panel.locator(`[data-kind="${k.kind}"]`);
      assert.equal(await shown.locator('.row-sub').first().textContent(), n + (n === 1 ? ' entry' : ' entries'), k.kind);
      const title = await shown.locator('.row-title').textContent();
      assert.ok(title && !title.includes('…'), k.kind + ' reads ' + title);
    }
    assert.deepEqual([...counts].sort(), ['many', 'one'], 'the statement has kinds of one and of several entries');
    const odd = panel.locator('[data-kind="mystery_kind"]');
    assert.equal(await odd.locator('.row-title').textContent(), 'mystery_kind');
    assert.equal(await odd.locator('.row-side span').textContent(), '0');
    assert.equal(await odd.locator('.row-side span').getAttribute('class'), 'pos');
    await shootPanel(page, 'credits');

    // A ledger event re-renders Credits; the same event leaves a Settings field being typed in alone.
    await page.locator('[role="tab"][data-tab="settings"]').click();
    const turns = page.getByLabel('Turns running at once');
    await turns.fill('7');
    const reads = calls(seen, 'economy.get').length;
    await rpc('agent.spawn', { economy: facts.economy, name: 'Late', runtime: 'script', script: 'true', endowment: 1 });
    await until('the refresh', async () => calls(seen, 'economy.get').length > reads);
    assert.equal(await turns.inputValue(), '7');
    assert.deepEqual(seen.pageErrors, []);
  },

  // Every settings field saves only its own member.
  async settings({ context, facts }) {
    const { page, seen } = await openEconomy(context, facts.economy);
    await page.locator('[role="tab"][data-tab="settings"]').click();
    const panel = page.locator('#panel');
    await panel.getByLabel('Turns running at once').waitFor();
    await shootPanel(page, 'settings');
    const toastIs = (text) => until('toast ' + text, async () => (await page.locator('#toast').textContent()) === text);
    const lastSet = () => calls(seen, 'settings.set').at(-1);
    const sets = () => calls(seen, 'settings.set').length;
    // A save's toast comes with its answer: wait for the answer before a step whose own toast it could overwrite.
    const answered = () => until('every call answered', async () => seen.finished === seen.rpc.length);

    await panel.getByLabel('Turns running at once').fill('3');
    await panel.getByLabel('Turns running at once').press('Tab');
    await until('limits saved', async () => sets() === 1);
    assert.deepEqual(lastSet().params, { key: 'limits', value: { max_active: 3 } });
    await toastIs('Saved');

    const budget = panel.getByLabel('Model token budget (blank = none)');
    await budget.fill('5000');
    await budget.press('Tab');
    await until('budget saved', async () => sets() === 2);
    await budget.fill('');
    await budget.press('Tab');
    await until('budget cleared', async () => sets() === 3);
    assert.deepEqual(lastSet().params, { key: 'limits', value: { model_token_budget: null } });
    await until('null stored', async () => (await rpc('settings.get')).limits.model_token_budget == null);
    assert.equal((await rpc('settings.get')).limits.max_active, 3);

    const tools = panel.getByLabel('Covered tools (selected mode)');
    await tools.fill('a, ,b');
    await tools.press('Tab');
    await until('tools saved', async () => sets() === 4);
    assert.deepEqual(lastSet().params, { key: 'decision_route', value: { tools: ['a', 'b'] } });
    const note = (await rpc('settings.set', { key: 'decision_route', value: {} })).note;
    await toastIs(note);

    await field(panel, 'Provider').selectOption('plumtide_zun');
    await until('provider saved', async () => sets() === 5);
    await answered();
    assert.deepEqual(lastSet().params, { key: 'decision_route', value: { provider: 'plumtide_zun', model: 'zun-latest' } });

    const key = panel.getByLabel('Provider API key (stored owner-only, never shown again)');
    await key.fill('sk-test-1');
    await key.press('Tab');
    await toastIs('Key stored');
    assert.equal(await key.inputValue(), '');
    assert.deepEqual(calls(seen, 'secrets.set').at(-1).params, { provider: 'plumtide_zun', key: 'sk-test-1' });
    await field(panel, 'Provider').selectOption('command');
    await until('provider saved', async () => sets() === 6);
    await answered();
    await key.fill('sk-test-2');
    await key.press('Tab');
    await toastIs('provider must be openai_decisions or plumtide_zun');
    assert.equal(await key.inputValue(), '');

    await panel.getByRole('button', { name: 'Full access' }).click();
    await toastIs('Access: full');
    await panel.getByText('Quorvane cannot prevent a destructive command in this mode.', { exact: false }).waitFor();
    assert.deepEqual(lastSet().params, { key: 'access', value: { machine: 'full' } });

    await panel.getByText('No standing authority. Agents asking to spend will produce one precise question.').waitFor();
    await panel.getByLabel('Payment executor command').waitFor();

    const policy = panel.locator('#policyText');
    const before = await policy.inputValue();
    const updates = calls(seen, 'policy.update').length;
    await policy.fill(before.replace(/\n}$/, ',\n}'));
    await panel.getByRole('button', { name: 'Save as new version' }).click();
    await toastIs('Policy must be valid JSON');
    assert.equal(calls(seen, 'policy.update').length, updates);
    await policy.fill(before);
    await panel.getByRole('button', { name: 'Save as new version' }).click();
    await until('policy saved', async () => /^Policy version \d+$/.test(await page.locator('#toast').textContent()));
    assert.equal(calls(seen, 'policy.update').at(-1).params.note, 'edited in the app');

    const install = await panel.locator('.install code').nth(1).textContent();
    assert.equal(install, 'curl -fsSL https://' + facts.releaseHost + '/install.sh | sh');

    await panel.getByRole('button', { name: 'dark' }).click();
    await until('dark', () => page.evaluate(() => document.documentElement.dataset.theme === 'dark'));
    assert.equal(await page.evaluate(() => localStorage.getItem('quorvane.theme')), 'dark');
    await panel.getByRole('button', { name: 'dark', pressed: true }).waitFor();
    await shootPanel(page, 'settings-dark');
    await panel.getByRole('button', { name: 'auto' }).click();
    await until('auto', () => page.evaluate(() => !document.documentElement.hasAttribute('data-theme')));
    assert.equal(await page.evaluate(() => localStorage.getItem('quorvane.theme')), 'auto');
    assert.deepEqual(seen.pageErrors, []);
  },

  doors: doorsScenario,

  // An economy of more agents than a page: the figure counts them all, the Agents card shows the first page and
  // the rest as it scrolls, each once, through the listing's pages.
  async agentPages({ context, facts }) {
    const { page, seen } = await openEconomy(context, facts.economy);
    const panel = page.locator('#panel');
    await panel.locator('.figure').nth(5).waitFor();
    assert.equal(await panel.locator('.figure', { hasText: 'agents · ' + facts.retired + ' retired' }).locator('strong').textContent(),
      String(facts.workers));
    const rows = panel.locator('[data-agent]');
    await until('the first page', async () => (await rows.count()) > 0);
    const first = await rows.count();
    assert.ok(first < facts.workers, first + ' rows on the first page');
    const more = panel.locator('[data-more="agents"]');
    for (let scrolls = 0; (await more.count()) > 0 && scrolls < 20; ++scrolls) {
      const before = await rows.count();
      await more.scrollIntoViewIfNeeded();
      await until('another page', async () => (await rows.count()) > before || (await more.count()) === 0);
    }
    assert.equal(await more.count(), 0);
    const ids = await rows.evaluateAll((nodes) => nodes.map((n) => n.dataset.agent));
    assert.equal(ids.length, facts.workers);
    assert.equal(new Set(ids).size, facts.workers);
    const pages = calls(seen, 'agents.list');
    assert.ok(pages.length >= 1 && pages.every((c) => c.params.after && c.params.limit === 200), JSON.stringify(pages.map((c) => c.params)));
    assert.deepEqual(seen.pageErrors, []);
  },

  // Board, Activity, Map and Memory with the answers this build gives.
  async tabs({ context, facts }) {
    const { page, seen } = await openEconomy(context, facts.economy);
    const panel = page.locator('#panel');
    for (const tab of ['board', 'activity', 'map', 'memory']) {
      await page.locator(`[role="tab"][data-tab="${tab}"]`).click();
      await until(tab, async () => (await panel.locator('.card').count()) > 0 &&
        (await page.locator(`[role="tab"][data-tab="${tab}"]`).getAttribute('aria-selected')) === 'true' &&
        calls(seen, { board: 'board.list', activity: 'activity.list', map: 'map', memory: 'memory.search' }[tab]).length > 0);
      await shootPanel(page, 'tab-' + tab);
    }
    await page.locator('[role="tab"][data-tab="board"]').click();
    await panel.locator('[data-thread]', { hasText: 'Need a bird list' }).click();
    await page.locator('#drawer').getByText('Which birds?').waitFor();
    await shoot(page, 'thread-drawer');
    await page.locator('#drawerClose').click();
    await page.locator('[role="tab"][data-tab="map"]').click();
    await panel.locator('.card-head h3', { hasText: 'Economy map' }).waitFor();
    await page.locator('[role="tab"][data-tab="memory"]').click();
    await panel.locator('.card-head h3', { hasText: 'Shared memory' }).waitFor();
    assert.deepEqual(seen.pageErrors, []);
  },
  // A worker's one-word contact message and board post of 256 KiB. Chromium lays out one unbroken run in worse
  // than linear time, and a run of "A" is among its slowest (64 KiB of it take 5 s here, and the whole word far
  // longer); broken every few dozen characters the page lays it out in 0.1 to 0.3 s. The bound, the page
  // answering a script within 2 s of each step, is ten times that. Each text shows its start and "Show all"; an
  // agent's words in a question stand apart on one line.
  // Files a worker made open from their contributions' drawers through /file: a page as text with no script run,
  // a one-line script of 1 MiB as its first 64 KiB (all the daemon sends) with places to break, a PNG as an image,
  // other bytes as a download.
  async 'open-file'({ context, facts }) {
    const { page, seen } = await openEconomy(context, facts.economy);
    const fileReads = [];
    page.on('response', (r) => { if (new URL(r.url()).pathname === '/file') fileReads.push(r); });
    const panel = page.locator('#panel');
    const drawer = page.locator('#drawer');
    const view = drawer.locator('.file-view');
    // Workspace files are listed in their author's drawer (the Overview lists shared work only).
    const open = async (name) => {
      await panel.locator('[data-agent]', { hasText: facts.worker }).click();
      await drawer.locator('.drawer-title', { hasText: facts.worker }).waitFor();
      await drawer.locator('.row.clickable', { hasText: name }).click();
      await drawer.locator('.drawer-title', { hasText: name }).waitFor();
      await drawer.getByRole('button', { name: 'Open file' }).click();
    };

    await open('a.html');
    await view.locator('pre.file-text').waitFor();
    assert.equal(await view.textContent(), '<!doctype html><p id="made">made by an agent</p><script>window.pwned = 1;</script>\n');
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.locator('#made, #drawer script').count(), 0);
    await page.locator('#drawerClose').click();

    await open('b.js');
    const text = view.locator('pre.file-text');
    await text.waitFor();
    const shown = await text.textContent();
    assert.equal(shown.length, 65536);
    assert.ok(shown.startsWith('var s = "xxxx') && /^x+$/.test(shown.slice(9)));
    await view.getByText('Showing the first 64 KiB of 1048576 bytes.').waitFor();
    assert.ok(await longestRun(text) <= 64, 'long runs have places to break');
    const cut = fileReads[fileReads.length - 1];
    assert.equal(cut.status(), 206);
    assert.equal(cut.headers()['content-range'], 'bytes 0-65535/1048576');
    assert.equal((await cut.body()).length, 65536, 'the daemon sends only the start');
    await shoot(page, 'open-file');
    // The page still answers: the drawer closes and another tab draws.
    await page.locator('#drawerClose').click();
    await page.locator('[role="tab"][data-tab="map"]').click();
    await panel.locator('.card-head h3', { hasText: 'Economy map' }).waitFor();
    await page.locator('[role="tab"][data-tab="overview"]').click();

    await open('c.png');
    const img = view.locator('img.file-image');
    await until('the image is drawn', () => img.evaluate((i) => i.complete && i.naturalWidth === 2));
    await page.locator('#drawerClose').click();

    // Bytes that are not text are saved, whole.
    const saved = page.waitForEvent('download');
    await open('d.bin');
    const download = await saved;
    assert.equal(download.suggestedFilename(), 'd.bin');
    assert.deepEqual(fs.readFileSync(await download.path()), Buffer.from('bytes\x00\x01\x02\xff', 'latin1'));
    await view.getByRole('link', { name: 'Download d.bin' }).waitFor();
    await page.locator('#drawerClose').click();

    // Nothing the page did counts as a use.
    assert.deepEqual(seen.rpc.filter((c) => /artifact/.test(c.method || '')), []);
    for (const name of ['a.html', 'b.js', 'c.png', 'd.bin']) {
      assert.equal((await rpc('contribution.get', { id: facts[name] })).evidence.uses, 0, name);
    }
    assert.deepEqual(seen.pageErrors, []);

    // The page opened as an address of the daemon (with the owner's credential) is shown as text and runs nothing.
    const other = await context.newPage();
    await other.setExtraHTTPHeaders({ Authorization: 'Bearer ' + TOKEN });
    const shownPage = await other.goto(BASE + '/file?path=' + encodeURIComponent(facts.pagePath));
    assert.equal(shownPage.status(), 200);
    await other.getByText('<script>window.pwned = 1;</script>').waitFor();
    assert.equal(await other.evaluate(() => window.pwned), undefined);
    assert.equal(await other.locator('#made').count(), 0);
    await other.close();

    // A stored object that no longer holds what its name says is refused, and the page says so in the daemon's words.
    fs.chmodSync(facts.damagedObject, 0o600);
    fs.writeFileSync(facts.damagedObject, 'changed on disk');
    await open('a.html');
    const toastShown = page.locator('#toast');
    await toastShown.getByText('does not match its recorded content hash').waitFor();
    assert.ok((await toastShown.textContent()).includes(facts.damagedObject));
    assert.equal(fileReads[fileReads.length - 1].status(), 500);
    assert.equal(await view.locator('pre.file-text').count(), 0);
    await page.locator('#drawerClose').click();
  },

  async 'long-text'({ context, facts }) {
    const word = 'A'.repeat(facts.wordBytes);
    await rpc('board.post', { economy: facts.economy, title: 'One long word', text: word, kind: 'finding' });
    const { page, seen } = await openEconomy(context, facts.economy);
    // The step, then a layout of the whole page: it returns once the page has drawn what the step showed.
    const answers = async (step) => {
      await step();
      await page.evaluate(() => document.body.getBoundingClientRect().height);
    };
    const shownLength = (locator) => locator.evaluate((n) => n.textContent.replace(/Show all$/, '').length);

    const contact = message(page, 'Wren → you', 'AAAA');
    await answers(async () => {
      await page.locator(`#conversationList li[data-id="${facts.conversation}"]`).click();
      await contact.waitFor({ state: 'attached' });
    });
    const contactBody = contact.locator('.msg-body');
    assert.equal(await shownLength(contactBody), 4001, 'the first 4000 characters and "…"');
    assert.ok(await longestRun(contactBody) <= 64);
    await answers(() => contactBody.getByRole('button', { name: 'Show all' }).click());
    assert.equal(await shownLength(contactBody), facts.wordBytes);
    assert.ok(await longestRun(contactBody) <= 64);

    await page.locator('[role="tab"][data-tab="board"]').click();
    const thread = page.locator('#panel [data-thread]', { hasText: 'One long word' });
    await thread.waitFor();
    const post = page.locator('#drawer .card .md');
    await answers(async () => {
      await thread.click();
      await post.waitFor({ state: 'attached' });
    });
    assert.equal(await shownLength(post), 4001);
    await answers(() => post.getByRole('button', { name: 'Show all' }).click());
    assert.equal(await shownLength(post), facts.wordBytes);
    assert.ok(await longestRun(post) <= 64);
    await page.locator('#drawerClose').click();

    // The question is the system's words alone; the agent's follow on one line in an element of their own,
    // labelled, before the answer buttons.
    const question = message(page, 'Needs your decision', facts.questionText);
    assert.equal(await question.locator('.msg-body').textContent(), facts.questionText);
    assert.equal(await question.locator('.agent-words').textContent(), facts.agentWords);
    assert.equal(await question.locator('.agent-words').evaluate((n) => n.nextElementSibling.className), 'question-actions');
    await question.scrollIntoViewIfNeeded();
    await shoot(page, 'question-agent-words');
    await page.locator('[role="tab"][data-tab="overview"]').click();
    const waiting = page.locator('#panel .question', { hasText: facts.questionText });
    await waiting.waitFor();
    assert.equal(await waiting.locator('p').first().textContent(), facts.questionText);
    assert.equal(await waiting.locator('.agent-words').textContent(), facts.agentWords);
    await waiting.getByRole('button', { name: 'Approve once' }).waitFor();
    await shootPanel(page, 'question-agent-words-overview');
    assert.deepEqual(seen.pageErrors, []);
  },
  // For bench/server/show_all_bench.cpp, not a test: each run opens the conversation afresh and times "Show all"
  // on the short body, then on the long one, from the click to the next layout of the whole page; prints
  // {"short": [ms...], "long": [ms...]}.
  async 'show-all-times'({ context, facts }) {
    const times = { short: [], long: [] };
    for (let run = 0; run < facts.runs; run++) {
      const { page } = await openEconomy(context, facts.economy);
      await page.locator(`#conversationList li[data-id="${facts.conversation}"]`).click();
      for (const [which, letter] of [['short', 'B'], ['long', 'A']]) {
        const body = page.locator('#messageList .msg .msg-body', { hasText: letter.repeat(64) });
        const button = body.getByRole('button', { name: 'Show all' });
        await button.waitFor();
        const started = performance.now();
        await button.click();
        await page.evaluate(() => document.body.getBoundingClientRect().height);
        times[which].push(performance.now() - started);
      }
    }
    process.stdout.write(JSON.stringify(times) + '\n');
  },
  // `quorvane open` handed the browser its forwarding page. While the page is open, no storage of the browser
  // holds its credential; a reload carries the session on and ends the old credential; after the tab and then
  // the browser close as a person closes them, no file of the profile holds the owner token, and no hex run in
  // any of them works as a credential, nor as a code or ticket once their lifetimes have passed.
  async profile({ context, profile, facts }) {
    const page = context.pages()[0] || await context.newPage();
    const seen = watch(page);
    await page.goto('file://' + facts.openPage);
    await page.waitForURL((url) => url.protocol === 'http:');
    await page.locator('#liveDot.on').waitFor();
    // The code leaves the address; the economy the page shows is named there.
    assert.deepEqual([...new URL(page.url()).searchParams.keys()], ['economy'], 'the code leaves the address');
    const credential = await page.evaluate(() => window.quorvane.state.token);
    assert.match(credential, /^[0-9a-f]{64}$/);
    const cookieValues = [];
    const nothingStored = async (secret) => {
      const stored = await page.evaluate(async () => {
        const entries = (storage) => Object.keys(storage).map((k) => k + '=' + storage.getItem(k));
        return { session: entries(sessionStorage), local: entries(localStorage),
          indexed: (await indexedDB.databases()).map((d) => d.name) };
      });
      assert.deepEqual(stored.session, [], 'session storage while the page is open');
      assert.deepEqual(stored.local.filter((e) => e.includes(secret)), [], 'local storage');
      assert.deepEqual(stored.indexed, [], 'IndexedDB databases');
      const cookies = await context.cookies();
      for (const c of cookies) cookieValues.push(c.value);
      assert.deepEqual(cookies.map((c) => c.name), [], 'cookies');
    };
    await nothingStored(credential);

    await page.locator('#fileInput').setInputFiles([
      { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('birds\n') },
      { name: 'image.png', mimeType: 'image/png', buffer: PNG },
    ]);
    await until('two chips', async () => (await page.locator('#attachments .file-chip').count()) === 2);
    await page.locator('#input').fill('Two files');
    await page.locator('#send').click();
    const sent = message(page, 'You', 'Two files');
    const image = sent.locator('img.msg-img');
    await until('the image loaded', () => image.evaluate((img) => img.complete && img.naturalWidth === 2));
    const notes = calls(seen, 'chat.send')[0].params.attachments.find((a) => a.name === 'notes.txt');
    const served = page.waitForResponse((r) => new URL(r.url()).pathname === '/file' &&
      new URL(r.url()).searchParams.get('path') === notes.path);
    assert.match(await page.evaluate((p) => window.quorvane.fileUrl(p), notes.path), /^blob:/);
    const file = await served;
    assert.equal(file.status(), 200);
    assert.equal(file.headers()['content-length'], '6');
    assert.equal(file.request().headers().authorization, 'Bearer ' + credential);

    // A reload carries the session on with a new credential, shows the image again and ends the old one.
    await page.reload();
    await until('the image after a reload', () => message(page, 'You', 'Two files').locator('img.msg-img')
      .evaluate((img) => img.complete && img.naturalWidth === 2));
    await page.locator('#liveDot.on').waitFor();
    const carried = await page.evaluate(() => window.quorvane.state.token);
    assert.match(carried, /^[0-9a-f]{64}$/);
    assert.notEqual(carried, credential);
    const asBearer = async (secret) => (await fetch(BASE + '/rpc', {
      method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + secret },
      body: JSON.stringify({ method: 'status', params: {} }),
    })).status;
    assert.equal(await asBearer(credential), 401, 'the credential before the reload');
    assert.equal(await asBearer(carried), 200);
    await nothingStored(carried);
    assert.deepEqual(seen.pageErrors, []);
    const sentAddresses = seen.requests.filter((url) => url.includes(TOKEN) || url.includes('token='));
    assert.deepEqual(sentAddresses, []);

    const closed = page.waitForEvent('close');
    await page.close({ runBeforeUnload: true });
    await closed;
    await context.close();
    assert.ok(fs.existsSync(path.join(profile, 'Default', 'History')), 'the profile was written');

    const spellings = [
      Buffer.from(TOKEN), Buffer.from(TOKEN, 'utf16le'),
      Buffer.from([...Buffer.from(TOKEN)].map((b) => '%' + b.toString(16).toUpperCase().padStart(2, '0')).join('')),
      Buffer.from([...Buffer.from(TOKEN)].map((b) => '%' + b.toString(16).padStart(2, '0')).join('')),
    ];
    // Every 32- and 64-character hex run, also inside a longer one, of the texts a file may hold.
    const runs = new Set();
    const collect = (text) => {
      for (const [run] of text.matchAll(/[0-9a-fA-F]{32,}/g)) {
        for (const size of [32, 64]) {
          for (let i = 0; i + size <= run.length; i++) runs.add(run.slice(i, i + size).toLowerCase());
        }
      }
    };
    const percentDecoded = (text) => text.replace(/%([0-9a-fA-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16)));
    const holding = [];
    const visit = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const name = path.join(dir, entry.name);
        if (entry.isDirectory()) {
          visit(name);
        } else if (entry.isFile()) {
          const bytes = fs.readFileSync(name);
          if (spellings.some((sp) => bytes.includes(sp))) holding.push(name);
          const plain = bytes.toString('latin1');
          collect(plain);
          collect(percentDecoded(plain));
          collect(bytes.toString('utf16le'));
          collect(bytes.subarray(1).toString('utf16le'));
        }
      }
    };
    visit(profile);
    for (const value of cookieValues) collect(value);
    assert.deepEqual(holding, [], 'profile files that hold the owner token');
    assert.ok(!runs.has(credential) && !runs.has(carried), 'a page credential in a profile file');

    const refusedAsBearer = [];
    for (const run of runs) if (await asBearer(run) !== 401) refusedAsBearer.push(run);
    assert.deepEqual(refusedAsBearer, [], 'hex runs of the profile that the daemon takes as a credential');
    // Past the lifetime of a code and of a ticket on the daemon's clock, none opens a session either.
    fs.writeFileSync(facts.clockFile, String(facts.spentAfterMs));
    const opened = [];
    for (const run of runs) {
      for (const field of ['code', 'ticket']) {
        const res = await fetch(BASE + '/page-session', {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ [field]: run }),
        });
        if (res.status !== 401) opened.push(field + ' ' + run + ': ' + res.status);
      }
    }
    assert.deepEqual(opened, [], 'hex runs of the profile that open a page session');
    process.stderr.write(`note: ${runs.size} hex runs of the profile presented to the daemon\n`);
  },
  // The page's choice of economy is its address's: a click in the rail changes the address, never the economy the
  // terminal's one-shot commands act on, and a reload keeps it.
  async 'own-choice'({ context, facts }) {
    const page = context.pages()[0] || await context.newPage();
    const seen = watch(page);
    await page.goto(await codeAddress());
    await page.locator('#liveDot.on').waitFor();
    const current = () => page.locator('#economyList li.current').getAttribute('data-id');
    await until('the terminal\'s economy first', async () => (await current()) === facts.a);
    for (const pick of [facts.b, facts.a, facts.b]) {
      await page.locator(`#economyList li[data-id="${pick}"] .rail-item`).click();
      await until('the address names ' + pick, async () => new URL(page.url()).searchParams.get('economy') === pick);
      await until('the rail marks ' + pick, async () => (await current()) === pick);
      assert.equal((await rpc('settings.get')).selected_economy, facts.a, 'settings.get after picking ' + pick);
      assert.equal((await rpc('status')).selected_economy, facts.a, 'status after picking ' + pick);
    }
    assert.deepEqual(calls(seen, 'economy.select'), []);
    // The refresh's answer has reached the page, so the reload carries the ticket the daemon holds live.
    await until('a refreshed ticket', () => seen.answered.includes('page.ticket'));
    await page.reload();
    await until('the reload keeps B', async () => (await current()) === facts.b);
    assert.equal(new URL(page.url()).searchParams.get('economy'), facts.b);
    assert.equal((await rpc('settings.get')).selected_economy, facts.a);
    assert.deepEqual(seen.pageErrors, []);
  },

  // The Overview's "Waiting on you" lists every approved action whose outcome is unknown, in the terminal's words.
  async 'unknown-actions'({ context, facts }) {
    const { page, seen } = await openEconomy(context, facts.economy);
    const panel = page.locator('#panel');
    const waiting = panel.locator('.card', { has: page.locator('.card-head h3', { hasText: 'Waiting on you' }) });
    await waiting.waitFor();
    const shown = await waiting.locator('.unknown-action').evaluateAll((rows) =>
      rows.map((r) => [r.dataset.action, ...Array.from(r.querySelectorAll('p')).map((p) => p.textContent)]));
    assert.deepEqual(shown, facts.actions.map((a) => [a.id, a.text, a.next]));
    await shootPanel(page, 'unknown-actions');
    assert.deepEqual(seen.pageErrors, []);
  },

  // Each effort choice offers exactly the daemon's list for its runtime.
  async efforts({ context, facts }) {
    const { page, seen } = await openEconomy(context, facts.economy);
    await page.locator('[role="tab"][data-tab="settings"]').click();
    const panel = page.locator('#panel');
    const lists = (await rpc('status')).runtime;
    assert.notDeepEqual(lists.codex.efforts, lists.claude.efforts);
    const options = (name) => field(panel, name).evaluate((s) => Array.from(s.options).map((o) => o.value));
    const rows = [
      { name: 'Codex reasoning for workers', runtime: 'codex' },
      { name: 'Reviewer reasoning', reviewer: 'codex', runtime: 'codex' },
      { name: 'Reviewer reasoning', reviewer: 'claude', runtime: 'claude' },
      { name: 'Reviewer reasoning', reviewer: 'auto', runtime: 'codex' },
    ];
    for (const row of rows) {
      await field(panel, row.name).waitFor();
      if (row.reviewer) {
        const adapter = field(panel, 'Deeper reviewer runtime');
        if (await adapter.inputValue() !== row.reviewer) {
          const sets = calls(seen, 'settings.set').length;
          await adapter.selectOption(row.reviewer);
          await until('the reviewer runtime saved', async () => calls(seen, 'settings.set').length > sets);
        }
      }
      await until(row.name + ' offers the ' + row.runtime + ' list',
        async () => JSON.stringify(await options(row.name)) === JSON.stringify(lists[row.runtime].efforts));
    }
    assert.deepEqual(seen.pageErrors, []);
  },

  // A swarm of 210 agents with long names: no drawn label covers another or a node, every node names itself whole
  // in its tooltip, and the scratch copy an agent published from names what it became.
  async 'big-map'({ context, facts }) {
    for (let i = 0; i < facts.agents; i++) {
      await rpc('agent.spawn', { economy: facts.economy, name: 'Shore bird surveyor number ' + String(i).padStart(3, '0'),
        runtime: 'script', script: 'true' });
    }
    const { page, seen } = await openEconomy(context, facts.economy);
    await page.locator('[role="tab"][data-tab="map"]').click();
    const map = page.locator('#panel svg.map');
    await map.waitFor();
    const drawn = await map.evaluate((svg) => Array.from(svg.querySelectorAll('g.node')).map((g) => {
      const text = g.querySelector('text');
      const shape = g.querySelector('.node-shape').getBBox();
      const b = text ? text.getBBox() : null;
      return { tip: g.querySelector('title').textContent, label: text ? text.textContent : null,
        box: b && [b.x, b.x + b.width, b.y, b.y + b.height], shape: [shape.x, shape.x + shape.width, shape.y, shape.y + shape.height] };
    }));
    const answer = await rpc('map', { economy: facts.economy });
    assert.ok(answer.agents.length >= 200, answer.agents.length + ' agents in the map');
    assert.equal(drawn.filter((d) => d.tip.startsWith('agent: ')).length, answer.agents.length);
    for (const a of answer.agents) assert.ok(drawn.some((d) => d.tip === 'agent: ' + a.name), a.name + ' whole in a tooltip');
    const overlap = (a, b) => a[0] < b[1] - 0.5 && b[0] < a[1] - 0.5 && a[2] < b[3] - 0.5 && b[2] < a[3] - 0.5;
    const covered = [];
    const labelled = drawn.filter((d) => d.box);
    for (let i = 0; i < labelled.length; i++) {
      for (let j = i + 1; j < labelled.length; j++) {
        if (overlap(labelled[i].box, labelled[j].box)) covered.push(labelled[i].label + ' / ' + labelled[j].label);
      }
      for (const d of drawn) if (d !== labelled[i] && overlap(labelled[i].box, d.shape)) covered.push(labelled[i].label + ' over ' + d.tip);
    }
    assert.deepEqual(covered, [], covered.length + ' labels cover another');
    assert.ok(labelled.length > 0);
    process.stderr.write(`note: ${labelled.length} of ${drawn.length} nodes labelled\n`);
    const scratch = drawn.find((d) => d.tip.startsWith('contribution: ' + facts.scratchName + ' ·'));
    assert.ok(scratch, 'the scratch copy is drawn');
    assert.equal(scratch.tip, 'contribution: ' + facts.scratchName + ' · 0 uses · 0 credits earned for builders · published as ' +
      facts.toolName + ': 3 uses · 180 credits earned');
    await shootPanel(page, 'big-map');
    assert.deepEqual(seen.pageErrors, []);
  },
  jobs: jobsScenario,
  'artifact-expiry': artifactExpiryScenario,
  capabilities: capabilitiesScenario,
  'tool-runs': toolRunsScenario,
  a11y: a11yScenario,
};

async function main() {
  const [name, factsText] = process.argv.slice(2);
  const scenario = scenarios[name];
  if (!scenario) throw new Error('no scenario ' + name);
  const facts = JSON.parse(factsText || '{}');
  const browser = await launch();
  try {
    await scenario({ context: browser.context, profile: browser.profile, facts });
  } finally {
    await browser.close();
  }
}

const limit = setTimeout(() => {
  process.stderr.write('scenario timed out\n');
  process.exit(3);
}, 240000);
main().then(() => {
  clearTimeout(limit);
  process.exit(0);
}, (e) => {
  process.stderr.write((e && e.stack) || String(e));
  process.stderr.write('\n');
  process.exit(1);
});
