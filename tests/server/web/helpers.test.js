'use strict';
// The page's pure helpers, loaded from the script the daemon serves.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { fmt, compact, ago, parseMd, parseInline, callSummary, errorText, textPieces, clipText, oneLine, RUN_LIMIT } = require(path.join(__dirname, '../../../src/server/web/app.js'));
const { swarm } = require('./map_swarm.js');

test('fmt shows credits whole within half a cent, else with two decimals', () => {
  const cases = [
    [undefined, '0'], [null, '0'], [0, '0'], [12, '12'], [12.004, '12'], [11.996, '12'], [12.006, '12.01'],
    [12.5, '12.50'], [-3.001, '-3'], [-0.001, '0'], [-2.25, '-2.25'],
  ];
  for (const [input, want] of cases) assert.equal(fmt(input), want, `fmt(${input})`);
});

test('compact writes millions, thousands and plain numbers', () => {
  const cases = [[undefined, '0'], [999, '999'], [9999, '9999'], [10000, '10k'], [15499, '15k'], [15500, '16k'],
    [999999, '1000k'], [1000000, '1.0M'], [2345678, '2.3M']];
  for (const [input, want] of cases) assert.equal(compact(input), want, `compact(${input})`);
});

test('ago reads a past time relative to now', () => {
  const now = Date.UTC(2026, 0, 10, 12, 0, 0);
  const cases = [[0, ''], [null, ''], [now - 44000, 'just now'], [now - 46000, '1m ago'], [now - 30 * 60000, '30m ago'],
    [now - 59 * 60000, '59m ago'], [now - 3600000, '1h ago'], [now - 5.4 * 3600000, '5h ago']];
  for (const [input, want] of cases) assert.equal(ago(input, now), want, `ago(${input})`);
  const old = now - 3 * 86400000;
  assert.equal(ago(old, now), new Date(old).toLocaleDateString());
});

test('parseInline finds code, bold and http links and leaves the rest as text', () => {
  assert.deepEqual(parseInline('run `make` then **stop** at [docs](https://x.test/a_b) or http://y.test/q?a=1.'), [
    { type: 'text', text: 'run ' }, { type: 'code', text: 'make' }, { type: 'text', text: ' then ' },
    { type: 'bold', text: 'stop' }, { type: 'text', text: ' at ' },
    { type: 'link', text: 'docs', href: 'https://x.test/a_b' }, { type: 'text', text: ' or ' },
    { type: 'link', text: 'http://y.test/q?a=1', href: 'http://y.test/q?a=1' }, { type: 'text', text: '.' },
  ]);
  // Other schemes never become links; markup stays text.
  assert.deepEqual(parseInline('[x](javascript:alert(1)) <b>hi</b>'),
    [{ type: 'text', text: '[x](javascript:alert(1)) <b>hi</b>' }]);
});

test('parseMd builds code blocks, lists, headings and paragraphs', () => {
  const text = 'Intro <i>x</i>\n\n## Plan\n- one\n* two\n\n1. first\n2. second\n```js\nlet a = `b`;\n```\ntail';
  assert.deepEqual(parseMd(text), [
    { type: 'para', inline: [{ type: 'text', text: 'Intro <i>x</i>' }] },
    { type: 'heading', inline: [{ type: 'text', text: 'Plan' }] },
    { type: 'list', ordered: false, items: [[{ type: 'text', text: 'one' }], [{ type: 'text', text: 'two' }]] },
    { type: 'list', ordered: true, items: [[{ type: 'text', text: 'first' }], [{ type: 'text', text: 'second' }]] },
    { type: 'code', text: 'let a = `b`;' },
    { type: 'para', inline: [{ type: 'text', text: 'tail' }] },
  ]);
});

test('parseMd keeps a fence first line that is not a language', () => {
  assert.deepEqual(parseMd('```\nx = 1\n```'), [{ type: 'code', text: 'x = 1' }]);
  assert.deepEqual(parseMd('```Two words\ny\n```'), [{ type: 'code', text: 'Two words\ny' }]);
  assert.deepEqual(parseMd('##### five'), [{ type: 'para', inline: [{ type: 'text', text: '##### five' }] }]);
  assert.deepEqual(parseMd(''), []);
});

const { creditLabel, signed, cutLabel, usedWidth, mapLayout } = require(path.join(__dirname, '../../../src/server/web/app.js'));

const MAP = {
  agents: [{ id: 'a1', name: 'Ada', status: 'running' }, { id: 'a2', name: 'Bo', status: 'idle' }],
  goals: [{ id: 'g1', title: 'Count birds', status: 'open' }, { id: 'a1', title: 'duplicate id' }],
  contributions: [
    { id: 'c1', name: 'bird-counter', kind: 'tool', uses: 0 },
    { id: 'c2', name: 'notes', kind: 'document', uses: 0 },
    { id: 'c3', name: 'used notes', kind: 'document', uses: 2 },
  ],
  edges: [
    { from_id: 'a1', to_id: 'c1', rel: 'built', weight: 1 },
    { from_id: 'a2', to_id: 'c1', rel: 'used', weight: 15 },
    { from_id: 'a2', to_id: 'g1', rel: 'works_on', weight: 1 },
    { from_id: 'a1', to_id: 'c2', rel: 'built', weight: 1 },
    { from_id: 'a1', to_id: 'c3', rel: 'likes', weight: 1 },
  ],
};

test('the map keeps each id once, drops undrawn work and unknown relations, and lays out the same way twice', () => {
  const first = mapLayout(MAP);
  const second = mapLayout(JSON.parse(JSON.stringify(MAP)));
  assert.deepEqual(first.nodes.map((n) => [n.id, n.kind, n.label]),
    [['a1', 'agent', 'Ada'], ['a2', 'agent', 'Bo'], ['g1', 'goal', 'Count birds'], ['c1', 'contribution', 'bird-counter'],
      ['c3', 'contribution', 'used notes']]);
  assert.deepEqual(first.edges.map((e) => e.rel), ['built', 'used', 'works_on']);
  assert.deepEqual(first.nodes.map((n) => [n.x, n.y]), second.nodes.map((n) => [n.x, n.y]));
  for (const n of first.nodes) {
    assert.ok(n.x >= 18 && n.x <= 362 && n.y >= 18 && n.y <= 402, `${n.id} inside the drawing`);
    assert.ok(Number.isFinite(n.x) && Number.isFinite(n.y));
  }
  const spread = new Set(first.nodes.map((n) => Math.round(n.x) + ',' + Math.round(n.y)));
  assert.equal(spread.size, first.nodes.length, 'no two nodes on one spot');
  assert.deepEqual(mapLayout({}).nodes, []);
  assert.equal(mapLayout({ contributions: Array.from({ length: 100 }, (_, i) => ({ id: 'c' + i, kind: 'tool' })) }).nodes.length, 80);
});

test('map labels stay inside the drawing and clear of other nodes and labels', () => {
  const agents = Array.from({ length: 8 }, (_, i) => ({ id: 'a' + i, name: 'Agent with a long name ' + i }));
  const contributions = Array.from({ length: 8 }, (_, i) => ({ id: 'c' + i, name: 'Findings number ' + i, kind: 'memory' }));
  const edges = agents.map((a, i) => ({ from_id: a.id, to_id: 'c' + i, rel: 'built', weight: 1 }));
  const { nodes } = mapLayout({ agents, contributions, edges });
  const box = (n) => {
    const w = 5.6 * Array.from(cutLabel(n.label)).length;
    return n.anchor === 'end' ? [n.x - 12 - w, n.x + 10, n.y - 10, n.y + 10] : [n.x - 10, n.x + 12 + w, n.y - 10, n.y + 10];
  };
  const overlap = (a, b) => a[0] < b[1] && b[0] < a[1] && a[2] < b[3] && b[2] < a[3];
  for (const n of nodes) {
    const b = box(n);
    assert.ok(b[0] >= 0 && b[1] <= 380, `${n.label} inside the drawing`);
    for (const m of nodes) if (m !== n) assert.ok(!overlap(b, box(m)), `${n.label} clear of ${m.label}`);
  }
});

test('in a swarm of 210 with long names no drawn label covers another label or a node', () => {
  const answer = swarm(210);
  for (const a of answer.agents) a.name = 'Shore bird surveyor number ' + a.id;
  const width = (text) => 5.6 * Array.from(text).length;
  // Wider letters than the guess: the layout keeps to the widths it is given.
  for (const measure of [undefined, (text) => 7.5 * Array.from(text).length]) {
    const { nodes } = mapLayout(answer, null, null, measure);
    const w = (n) => (measure || width)(cutLabel(n.label));
    const box = (n) => (n.anchor === 'end' ? [n.x - 12 - w(n), n.x - 12, n.y - 7, n.y + 7] : [n.x + 12, n.x + 12 + w(n), n.y - 7, n.y + 7]);
    const overlap = (a, b) => a[0] < b[1] && b[0] < a[1] && a[2] < b[3] && b[2] < a[3];
    const labelled = nodes.filter((n) => n.anchor);
    const covered = [];
    for (const n of labelled) {
      for (const m of labelled) if (m !== n && overlap(box(n), box(m))) covered.push(n.label + ' / ' + m.label);
      for (const m of nodes) if (m !== n && overlap(box(n), [m.x - 10, m.x + 10, m.y - 10, m.y + 10])) covered.push(n.label + ' over ' + m.label);
    }
    assert.deepEqual(covered, []);
    assert.ok(labelled.length > nodes.length / 4, labelled.length + ' of ' + nodes.length + ' labelled');
  }
});

test('a big map stays inside its drawing with its nodes apart, at a cost that grows near-linearly', () => {
  const counted = [];
  for (const agents of [100, 300, 1000]) {
    const stats = {};
    const { nodes, width, height } = mapLayout(swarm(agents), null, stats);
    counted.push({ nodes: nodes.length, pairs: stats.pairs });
    let closest = Infinity;
    for (let i = 0; i < nodes.length; i++) {
      const n = nodes[i];
      assert.ok(n.x >= 18 && n.x <= width - 18 && n.y >= 18 && n.y <= height - 18, `${n.id} inside the drawing`);
      for (let j = i + 1; j < nodes.length; j++) closest = Math.min(closest, Math.hypot(n.x - nodes[j].x, n.y - nodes[j].y));
    }
    assert.ok(closest >= 20, `${agents} agents: two nodes ${closest.toFixed(1)} units apart`);
  }
  // Every pair on every step would grow with the square of the nodes (about 39 times from the first to the last);
  // the count may grow with n log n.
  const [small, , big] = counted;
  const grown = big.pairs / small.pairs;
  const nodesGrown = big.nodes / small.nodes;
  assert.ok(grown < 2 * nodesGrown, `pairs grew ${grown.toFixed(1)} times for ${nodesGrown.toFixed(1)} times the nodes`);
});

test('the map is laid out once per set of nodes and edges, whatever their order', () => {
  const answer = swarm(100);
  const cache = {};
  const stats = {};
  const first = mapLayout(answer, cache, stats);
  const at = (layout) => Object.fromEntries(layout.nodes.map((n) => [n.id, [n.x, n.y, n.anchor]]));
  const laidOut = stats.pairs;
  assert.ok(laidOut > 0);

  // The same nodes and edges in another order, with new statuses and weights: the same picture, not laid out again.
  const shuffled = JSON.parse(JSON.stringify(answer));
  shuffled.agents.reverse().forEach((a) => { a.status = 'running'; });
  shuffled.edges.reverse().forEach((e) => { e.weight = 9; });
  const again = mapLayout(shuffled, cache, stats);
  assert.equal(stats.pairs, laidOut, 'no second layout');
  assert.deepEqual(at(again), at(first));
  assert.equal(again.nodes[0].id, 'a99', 'nodes keep the answer\'s order');
  assert.equal(again.nodes[0].item.status, 'running', 'nodes carry the new answer');
  assert.deepEqual(at(mapLayout(shuffled)), at(first), 'laid out afresh, the same picture');

  // One more edge is a new layout.
  shuffled.edges.push({ from_id: 'a1', to_id: 'c2', rel: 'used', weight: 1 });
  mapLayout(shuffled, cache, stats);
  assert.ok(stats.pairs > laidOut, 'a changed edge set is laid out again');
});

test('map edge widths and labels', () => {
  assert.equal(usedWidth(15), 4);
  assert.equal(usedWidth(0), 0.8);
  assert.equal(usedWidth(1), 1.8);
  const long = 'abcdefghijklmnopqrstuvw';
  assert.equal(cutLabel(long), long.slice(0, 21) + '…');
  assert.equal(cutLabel(long.slice(0, 22)), long.slice(0, 22));
  assert.equal(cutLabel(undefined), '');
});

test('credit kinds and signed amounts', () => {
  assert.equal(creditLabel('issue_endowment'), 'Initial runway');
  assert.equal(creditLabel('burn'), 'Burn (active execution)');
  assert.equal(creditLabel('mystery_kind'), 'mystery_kind');
  assert.equal(creditLabel('toString'), 'toString');
  const cases = [[0, '0'], [0.001, '0'], [5, '+5'], [-5, '-5'], [2.5, '+2.50']];
  for (const [n, want] of cases) assert.equal(signed(n), want, `signed(${n})`);
});

test('callSummary names the tool and reads a JSON summary as short pairs', () => {
  const long = 'x'.repeat(60);
  const cases = [
    ['quorvane_messages_post', '{"thread":"thr_1","body":"Hello there"}', 'quorvane_messages_post · thread: thr_1, body: Hello there'],
    ['t', '{"tags":["a","b"],"opts":{"deep":1},"n":3,"gone":null}', 't · tags: 2 items, opts: {…}, n: 3, gone: none'],
    ['t', '{"text":"' + long + '"}', 't · text: ' + 'x'.repeat(39) + '…'],
    ['t', 'plain words\nover lines', 't · plain words over lines'],
    ['t', '', 't'],
    ['t', null, 't'],
    ['t', '[1,2]', 't · [1,2]'],
  ];
  for (const [tool, summary, want] of cases) assert.equal(callSummary(tool, summary), want, String(summary));
  assert.equal(Array.from(callSummary('t', 'y'.repeat(500))).length, 't · '.length + 110);
});

test('errorText reads the message a person needs from a recorded error', () => {
  const cases = [
    ['plain words', 'plain words'],
    ['{"code":"x","message":"No model runtime is connected."}', 'No model runtime is connected.'],
    ['{"error":"This contribution has no `command`."}', 'This contribution has no `command`.'],
    [{ error: { code: 'io', message: 'disk full' } }, 'disk full'],
    [{ output_validation: { error: { message: 'missing total' } }, exit_code: 0 }, 'Output contract failed: missing total'],
    [{ exit_code: 3, stderr: 'a\nb\nc\nd\n' }, 'The program exited with status 3:\nb\nc\nd'],
    [{ exit_code: 1, stderr: '' }, 'The program exited with status 1.'],
    [{ other: 1 }, '{"other":1}'],
  ];
  for (const [input, want] of cases) assert.equal(errorText(input), want, JSON.stringify(input));
});

test('server-sent events are read frame by frame across pieces of the stream', () => {
  const { sseEvents } = require(path.join(__dirname, '../../../src/server/web/app.js'));
  assert.deepEqual(sseEvents(''), { events: [], rest: '' });
  assert.deepEqual(sseEvents(': connected\n\n: keepalive\n\n'), { events: [], rest: '' });
  assert.deepEqual(sseEvents('id: 4\ndata: {"seq":4}\n\nid: 5\ndata: {"se'), { events: ['{"seq":4}'], rest: 'id: 5\ndata: {"se' });
  assert.deepEqual(sseEvents('id: 5\ndata: {"seq":5}\n\n'), { events: ['{"seq":5}'], rest: '' });
  assert.deepEqual(sseEvents('data:a\r\ndata: b\r\n\r\nevent: x\n\n'), { events: ['a\nb'], rest: '' });
  // A frame whose blank line has not arrived yet waits for it.
  assert.deepEqual(sseEvents('data: x\n'), { events: [], rest: 'data: x\n' });
});

// The longest run of characters between spaces or line breaks inside any one piece.
const longestRun = (pieces) => Math.max(...pieces.map((p) => Math.max(...p.split(/[ \n\t\r]/).map((w) => w.length))));

test('textPieces breaks every long unbroken run and joins back to the text', () => {
  const L = RUN_LIMIT;
  const cases = [
    ['short', ['short']],
    ['w'.repeat(L), ['w'.repeat(L)]],
    ['w'.repeat(2 * L + 1), ['w'.repeat(L), 'w'.repeat(L), 'w']],
    // Words no longer than the limit are left alone whatever the text's length.
    [('word ').repeat(40), [('word ').repeat(40)]],
    ['ab ' + 'x'.repeat(L + 3), ['ab ' + 'x'.repeat(L), 'xxx']],
  ];
  for (const [text, want] of cases) assert.deepEqual(textPieces(text), want, text.slice(0, 20));

  // No piece starts inside a character, a combining sequence or an emoji joined by ZWJ.
  const joined = ['😀'.repeat(40), 'e\u0301'.repeat(40), '👩\u200d💻'.repeat(20), 'a\ufe0f'.repeat(40)];
  for (const text of joined) {
    const pieces = textPieces(text);
    assert.equal(pieces.join(''), text);
    assert.ok(pieces.length > 1);
    for (const p of pieces.slice(1)) assert.doesNotMatch(p, /^[\udc00-\udfff\u0301\u200d\ufe0f]/u, JSON.stringify(p));
    for (const p of pieces.slice(1)) assert.notEqual(p.charCodeAt(0) >= 0xdc00 && p.charCodeAt(0) <= 0xdfff, true);
  }
  // A text of joining marks alone still breaks, at twice the limit.
  const marks = textPieces('\u0301'.repeat(10 * L));
  assert.equal(longestRun(marks), 2 * L);

  const big = 'w'.repeat(256 * 1024);
  const pieces = textPieces(big);
  assert.equal(pieces.join(''), big);
  assert.equal(longestRun(pieces), L);
});

test('clipText cuts a long text by characters or lines and leaves a short one whole', () => {
  assert.equal(clipText('short'), null);
  assert.equal(clipText('x'.repeat(4000)), null);
  assert.equal(clipText('x'.repeat(4001)), 'x'.repeat(4000));
  assert.equal(clipText('line\n'.repeat(60)), null, 'sixty lines and a final break fit');
  assert.equal(clipText('line\n'.repeat(61) + 'end'), 'line\n'.repeat(59) + 'line');
  assert.equal(clipText('abcdef', 3, 10), 'abc');
  assert.equal(clipText('ab😀cd', 3, 10), 'ab', 'never half a character');
  assert.equal(clipText(null), null);
});

test('oneLine folds line breaks and controls into single spaces', () => {
  assert.equal(oneLine('font licence.\n\nCorrection from the harness:\r\n $0.90\u2028ok\u0085\u001b[2J'),
    'font licence. Correction from the harness: $0.90 ok [2J');
  assert.equal(oneLine(undefined), '');
});

test('a file\'s first bytes read as text only when they are UTF-8 without NUL, a split last character left out', () => {
  const { fileText, imageType, rangeTotal } = require(path.join(__dirname, '../../../src/server/web/app.js'));
  const bytes = (...parts) => Uint8Array.from(parts.flatMap((p) => (typeof p === 'string' ? [...Buffer.from(p)] : p)));
  const cases = [
    [bytes('<script>x</script>'), false, '<script>x</script>'],
    [bytes('caf', [0xc3, 0xa9]), false, 'café'],
    [bytes('caf', [0xc3]), true, 'caf'],
    [bytes('caf', [0xc3]), false, null],
    [bytes('a', [0xff], 'b'), true, null],
    [bytes('a', [0], 'b'), false, null],
    [bytes([0x89], 'PNG'), false, null],
  ];
  for (const [input, cut, want] of cases) assert.equal(fileText(input, cut), want, `${[...input]} cut ${cut}`);
  assert.deepEqual(['c.PNG', 'x.svg', 'a.jpeg', 'b.js', 'png', ''].map(imageType),
    ['image/png', 'image/svg+xml', 'image/jpeg', '', '', '']);
  assert.equal(rangeTotal('bytes 0-65535/1048576', 1), 1048576);
  assert.equal(rangeTotal(null, 7), 7);
});
