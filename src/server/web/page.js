'use strict';

// The page: its shared state, storage, element builders and calls. Every part below shares these.

const $ = (id) => document.getElementById(id);
const appEl = $('app');
const messagesEl = $('messages');
const listEl = $('messageList');
const inputEl = $('input');

const state = {
  token: '', economy: null, conversation: null, overview: null, status: null, tab: 'overview',
  oldest: null, oldestId: null, seen: new Set(), attachments: [], es: null, trace: [], settings: null,
  toolQuery: '', jobQuery: '', jobState: '', memQuery: '',
  chatGen: 0, loadingOlder: false, refreshTimer: null, renderSeq: 0, dragDepth: 0,
};

// Views of the economy panel by tab; a tab without one shows "Could not load".
const views = {};
const TAB_LABELS = {
  overview: 'Overview', map: 'Map', tools: 'Capabilities', jobs: 'Jobs', board: 'Board',
  memory: 'Memory', ledger: 'Credits', activity: 'Activity', settings: 'Settings',
};
const REFRESH_KINDS = new Set([
  'turn.started', 'turn.completed', 'turn.ended', 'turn.failed', 'turn.queued', 'agent.created', 'agent.status',
  'goal.created', 'goal.updated', 'tool.published', 'ledger.posted', 'review.settled', 'contribution.version',
  'question.answered', 'economy.status',
]);

// ---- Storage ----
const local = {
  get(key) {
    try { return window.localStorage.getItem('quorvane.' + key) || ''; } catch (e) { return ''; }
  },
  set(key, value) {
    try { window.localStorage.setItem('quorvane.' + key, value); } catch (e) { /* storage refused */ }
  },
};
function sessionGet(key) {
  try { return window.sessionStorage.getItem(key) || ''; } catch (e) { return ''; }
}
function sessionSet(key, value) {
  try { window.sessionStorage.setItem(key, value); } catch (e) { /* storage refused */ }
}
function sessionRemove(key) {
  try { window.sessionStorage.removeItem(key); } catch (e) { /* storage refused */ }
}

function requestKey() {
  if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
  return 'ui-' + Date.now() + '-' + Math.random().toString(36).slice(2);
}
function localRequest(name) {
  let key = local.get(name);
  if (!key) {
    key = requestKey();
    local.set(name, key);
  }
  return key;
}
function clearRequest(name) { local.set(name, ''); }

// ---- Elements, built from text nodes only ----
// Text as the page shows it: a text node, or for a text with long unbroken runs its pieces with a <wbr>
// between them (see textPieces).
function textNodes(text) {
  const pieces = textPieces(String(text));
  if (pieces.length === 1) return document.createTextNode(pieces[0]);
  const frag = document.createDocumentFragment();
  pieces.forEach((piece, i) => {
    if (i) frag.append(document.createElement('wbr'));
    frag.append(document.createTextNode(piece));
  });
  return frag;
}
// Form controls take their text whole: a <wbr> would not be part of their value.
const WHOLE_TEXT_TAGS = new Set(['textarea', 'option', 'title']);
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  const text = WHOLE_TEXT_TAGS.has(tag) ? (t) => document.createTextNode(t) : textNodes;
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'text') node.replaceChildren(text(String(v)));
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : text(String(c)));
  }
  return node;
}
// A long text shown by `render` (textNodes, or md for Markdown) up to its clipText start, then "Show all",
// which shows the whole text in its place.
function clipped(text, render = textNodes) {
  const whole = String(text == null ? '' : text);
  const start = clipText(whole);
  if (start === null) return render(whole);
  const box = el('div', { class: 'clipped' });
  const more = el('button', { type: 'button', class: 'btn subtle show-all' }, 'Show all');
  more.addEventListener('click', () => box.replaceChildren(render(whole)));
  box.append(render(start + '…'), more);
  return box;
}
// What an agent wrote in a question to the user, apart from the question's own text: on one line, in an
// element of its own, labelled as that agent's words.
function agentWords(agent, words) {
  if (typeof words !== 'string') return null;
  return el('div', { class: 'agent-words' },
    el('span', { class: 'agent-words-label' }, oneLine(agent || 'The agent') + '\'s words: '),
    el('span', { class: 'agent-words-text' }, clipped(oneLine(words))));
}
function chip(text, cls) { return el('span', { class: 'chip ' + String(cls || text || '') }, text); }
function empty(text) { return el('p', { class: 'empty' }, text); }
function card(title, subtitle, body) {
  return el('section', { class: 'card' },
    el('div', { class: 'card-head' }, el('h3', null, title), subtitle ? el('span', { class: 'sub' }, subtitle) : null),
    body || []);
}
function jsonView(value) { return el('pre', { class: 'json-view' }, JSON.stringify(value, null, 2)); }
function labeled(name, input) { return el('label', { class: 'field' }, el('span', null, name), input); }

function inlineNodes(pieces) {
  return pieces.map((p) => {
    if (p.type === 'code') return el('code', null, p.text);
    if (p.type === 'bold') return el('strong', null, p.text);
    if (p.type === 'link') return el('a', { href: p.href, target: '_blank', rel: 'noopener noreferrer' }, p.text);
    return textNodes(p.text);
  });
}
function md(text) {
  const frag = document.createDocumentFragment();
  for (const b of parseMd(text)) {
    if (b.type === 'code') frag.append(el('pre', null, el('code', null, b.text)));
    else if (b.type === 'list') frag.append(el(b.ordered ? 'ol' : 'ul', null, b.items.map((i) => el('li', null, inlineNodes(i)))));
    else if (b.type === 'heading') frag.append(el('h3', null, inlineNodes(b.inline)));
    else frag.append(el('p', null, inlineNodes(b.inline)));
  }
  return frag;
}

// ---- Calls ----
async function rpc(method, params) {
  const res = await fetch('/rpc', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + state.token, 'X-Quorvane-Origin': 'app' },
    body: JSON.stringify({ method, params: params || {} }),
  });
  let body;
  try {
    body = await res.json();
  } catch (e) {
    throw new Error('The Quorvane service returned an unreadable response.');
  }
  if (body && typeof body === 'object' && body.error) throw new Error(body.error.message || body.error.code);
  return body && typeof body === 'object' ? body.result : undefined;
}
async function safe(call) {
  try {
    return await call;
  } catch (e) {
    toast(e.message);
    return null;
  }
}
let toastTimer = null;
function toast(text) {
  const t = $('toast');
  t.textContent = text;
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, 3500);
}
// What the daemon said when it refused a file (a damaged object is named), else the fallback.
async function fileRefusal(res, fallback) {
  try {
    const body = await res.json();
    if (body && body.error && typeof body.error.message === 'string' && body.error.message) return body.error.message;
  } catch (e) {
    /* not the daemon's JSON: the fallback stands */
  }
  return fallback;
}
// A data-folder file as a blob: address, read with the credential in a header (never in an address).
async function fileUrl(path) {
  const res = await fetch('/file?path=' + encodeURIComponent(path), {
    headers: { Authorization: 'Bearer ' + state.token }, cache: 'no-store',
  });
  if (!res.ok) throw new Error(await fileRefusal(res, 'Could not load ' + path));
  return URL.createObjectURL(await res.blob());
}
function showImage(img, path) {
  fileUrl(path).then((url) => {
    const release = () => URL.revokeObjectURL(url);
    img.addEventListener('load', release, { once: true });
    img.addEventListener('error', release, { once: true });
    img.src = url;
  }, () => { /* the alternative text stands for it */ });
  return img;
}
function drawer(nodes) {
  const body = $('drawerBody');
  body.textContent = '';
  for (const n of nodes.flat(Infinity)) if (n) body.append(n);
  $('drawer').hidden = false;
  $('drawerClose').focus();
}
function closeDrawer() { $('drawer').hidden = true; }
