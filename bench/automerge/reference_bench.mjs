// The reference implementation's side of the document benchmark.
//   node reference_bench.mjs <reference project dir> build <day.bin> <plus-one.bin>
//   node reference_bench.mjs <reference project dir> measure <day.bin> <plus-one.bin>
// "build" makes a day of a 10-node mesh: every minute each node writes its heartbeat entry into
// "nodes" and receives the other nine nodes' changes; 200 targets are edited 20 times each over
// the day. "plus-one" is the same document after one more heartbeat. "measure" prints the
// reference's times (ms) for save, load, the merge of a whole document it already holds, and the
// take-in of one received publish that carries one new change, and the saved size.
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [dir, cmd, dayPath, plusPath] = process.argv.slice(2);
const A = createRequire(join(dir, 'package.json'))('@automerge/automerge');
const S = (s) => new A.ImmutableString(s);
const NODES = 10, MINUTES = 1440, TARGETS = 200, EDITS = 20;
const actor = (i) => (i + 1).toString(16).padStart(2, '0').repeat(16);
const nodeId = (i) => 'a1b2c3d4-e5f6-4711-8899-aabbccdd00' + String(i).padStart(2, '0') + '-' + (0x1000 + i).toString(16);
const entry = (i, ts) => JSON.stringify({ name: 'brantover-' + String(i + 1).padStart(2, '0'), operator: 'ОПЕРАТОР-' + i, ts });
const target = (k, e, ts) => JSON.stringify({
  id: 'target-' + k.toString(36).padStart(5, '0'), name: 'ЦЕЛЬ-' + String(k + 1).padStart(2, '0'),
  target_type: 'КРЫЛО', status: e === EDITS - 1 ? 'LOST' : 'TRACKING', lat: 55.75 + k * 0.001 + e * 0.0001,
  lon: 37.61 + k * 0.001 - e * 0.0001, altitude: 120 + e, speed: 80.5, heading: (k * 7 + e * 3) % 360,
  last_seen_time: new Date(ts).toISOString(), kalman: { cov_matrix: [0.001, 0, 0, 0.001], delta_speed: 5,
  delta_heading: 10, delta_pos: 50 + e, delta_alt: 10 }, start_lat: 55.75 + k * 0.001, start_lon: 37.61 + k * 0.001,
  start_altitude: 120, start_time: new Date(ts - e * 60000).toISOString(), author_id: 'operator', assigned_uav_id: null });

function build() {
  const start = 1767225600000;  // 2026-01-01T00:00:00Z
  let first = A.change(A.init({ actor: actor(0) }), { time: start / 1000 }, (d) => { d.nodes = {}; });
  const docs = [first];
  for (let i = 1; i < NODES; i++) docs.push(A.load(A.save(first), { actor: actor(i) }));
  // Target edits spread evenly over the day, each made by one node.
  const edits = [];
  for (let e = 0; e < EDITS; e++) for (let k = 0; k < TARGETS; k++) edits.push({ k, e, minute: Math.floor(((e * TARGETS + k) * MINUTES) / (TARGETS * EDITS)) });
  let next = 0;
  for (let m = 0; m < MINUTES; m++) {
    const ts = start + m * 60000;
    const fresh = [];
    for (let i = 0; i < NODES; i++) {
      docs[i] = A.change(docs[i], { time: ts / 1000 }, (d) => { d.nodes[nodeId(i)] = S(entry(i, ts)); });
      fresh.push([A.getLastLocalChange(docs[i])]);
    }
    while (next < edits.length && edits[next].minute === m) {
      const { k, e } = edits[next++];
      const i = k % NODES;
      docs[i] = A.change(docs[i], { time: ts / 1000 }, (d) => {
        if (!d.targets) d.targets = {};
        d.targets['target-' + k.toString(36).padStart(5, '0')] = S(target(k, e, ts));
      });
      fresh[i].push(A.getLastLocalChange(docs[i]));
    }
    // Every node receives the other nodes' changes of this minute.
    for (let i = 0; i < NODES; i++) {
      const others = [];
      for (let j = 0; j < NODES; j++) if (i !== j) others.push(...fresh[j]);
      [docs[i]] = A.applyChanges(docs[i], others);
    }
  }
  writeFileSync(dayPath, A.save(docs[0]));
  const ts = start + MINUTES * 60000;
  const plus = A.change(docs[3], { time: ts / 1000 }, (d) => { d.nodes[nodeId(3)] = S(entry(3, ts)); });
  writeFileSync(plusPath, A.save(plus));
}

function time(n, f, setup = () => undefined) {
  const runs = [];
  for (let i = 0; i < n; i++) {
    const input = setup();
    const t0 = process.hrtime.bigint();
    f(input);
    runs.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  runs.sort((a, b) => a - b);
  return runs[Math.floor(runs.length / 2)];
}

function measure() {
  const day = readFileSync(dayPath), plus = readFileSync(plusPath);
  const doc = A.load(day);
  const out = {
    changes: A.getAllChanges(doc).length,
    saved_bytes: A.save(doc).length,
    save_ms: time(7, () => A.save(doc)),
    load_ms: time(5, () => A.load(day)),
    merge_ms: time(5, (d) => A.merge(d, A.load(day)), () => A.clone(doc)),
    receive_ms: time(5, (d) => A.merge(d, A.load(plus)), () => A.clone(doc)),
  };
  console.log(JSON.stringify(out));
}

if (cmd === 'build') build();
else if (cmd === 'measure') measure();
else { console.error('usage: reference_bench.mjs <dir> build|measure <day.bin> <plus-one.bin>'); process.exit(2); }
