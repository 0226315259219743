// A demo written with our codec's writers (cine_gen_demo), read back by the
// independent parser in strict mode: frame numbers, player origins, entity
// origins and every event must be what our own decoder (dm2info) reports.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { MESSAGE_NAMES, dm2info, loadPeer, parseDemo, readDemo, runTool } from './peer.mjs';

const peer = await loadPeer();
const { U_ORIGIN1, U_ORIGIN2, U_ORIGIN3 } = await import('@quake2ts/shared');

const dir = mkdtempSync(join(tmpdir(), 'cine-node-'));
after(() => rmSync(dir, { recursive: true, force: true }));
const file = join(dir, 'generated.dm2');
const gen = runTool('cine_gen_demo', [file]);
assert.equal(gen.status, 0, `cine_gen_demo failed: ${gen.stderr}`);

const theirs = parseDemo(peer, readDemo(file));
const lines = dm2info(file, true);
const summary = lines[lines.length - 1];
const ours = lines.slice(0, -1);
const oursFrame = ours.filter((m) => m.block > summary.header_blocks);
const oursOf = (name) => oursFrame.filter((m) => m.name === name);
const theirsOf = (name) => theirs.events.filter((e) => e.name === name);
const close = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-3, `${what}: ${a} vs ${b}`);
const vec = (v) => [v.x, v.y, v.z];

test('the written demo decodes without error on both sides', () => {
  assert.equal(summary.error, null);
  assert.equal(summary.frame_blocks, 40);
  for (const m of MESSAGE_NAMES) assert.equal(theirs.counts[m], summary.messages[m], `${m} count`);
});

test('frame numbers and delta frames agree', () => {
  const a = oursOf('frame');
  const b = theirsOf('frame');
  assert.equal(b.length, a.length);
  a.forEach((m, i) => {
    assert.equal(b[i].frame.serverFrame, m.frame);
    assert.equal(b[i].frame.deltaFrame, m.delta);
  });
  assert.ok(a.some((m) => m.delta === -1 && m.frame !== a[0].frame), 'a non-delta frame mid-stream');
});

test('player origins and view angles agree', () => {
  const a = oursOf('playerinfo');
  const b = theirsOf('frame');
  assert.equal(b.length, a.length);
  a.forEach((m, i) => {
    const ps = b[i].frame.playerState;
    assert.deepEqual(vec(ps.origin), m.origin, `frame ${m.frame} origin`);
    vec(ps.viewangles).forEach((v, k) => close(v, m.viewangles[k], `frame ${m.frame} viewangles[${k}]`));
  });
});

test('entity numbers and origins agree frame by frame', () => {
  // The peer reports each entity's delta against an empty state; origins are
  // composed here from the delta frame (or the baseline for entities that
  // enter), the way a client applies them.
  const baseline = new Map();
  for (const e of theirsOf('spawnbaseline')) baseline.set(e.entity.number, vec(e.entity.origin));
  const composed = new Map();
  const a = oursOf('packetentities');
  const b = theirsOf('frame');
  assert.equal(b.length, a.length);
  let moved = 0;
  a.forEach((m, i) => {
    const f = b[i].frame;
    const from = f.deltaFrame >= 0 ? composed.get(f.deltaFrame) : new Map();
    assert.ok(from, `frame ${f.serverFrame}: delta frame ${f.deltaFrame} known`);
    const now = new Map(from);
    const listed = [];
    for (const e of f.packetEntities.entities) {
      const prev = from.get(e.number) ?? baseline.get(e.number) ?? [0, 0, 0];
      const o = [e.bits & U_ORIGIN1 ? e.origin.x : prev[0], e.bits & U_ORIGIN2 ? e.origin.y : prev[1],
                 e.bits & U_ORIGIN3 ? e.origin.z : prev[2]];
      now.set(e.number, o);
      listed.push({ number: e.number, origin: o });
    }
    composed.set(f.serverFrame, now);
    const want = m.entities.filter((e) => !e.removed).map((e) => ({ number: e.number, origin: e.origin }));
    assert.deepEqual(listed, want, `frame ${m.frame}`);
    moved += want.length;
  });
  assert.ok(moved > 100);
  assert.ok(a.some((m) => m.entities.some((e) => e.number >= 256)), 'a 16-bit entity number');
  assert.ok(a.some((m) => m.entities.some((e) => e.removed)), 'a removal');
});

test('sounds agree', () => {
  const a = oursOf('sound');
  const b = theirsOf('sound');
  assert.equal(b.length, a.length);
  assert.ok(a.length > 5);
  a.forEach((m, i) => {
    const s = b[i];
    assert.equal(s.sound, m.sound);
    assert.equal(s.ent === undefined ? 0 : s.ent >> 3, m.entity);
    assert.equal(s.ent === undefined ? 0 : s.ent & 7, m.channel);
    assert.deepEqual(s.pos === undefined ? null : vec(s.pos), m.origin);
    close((s.volume ?? 255) / 255, m.volume, 'volume');
    close((s.attenuation ?? 64) / 64, m.attenuation, 'attenuation');
    close((s.offset ?? 0) / 1000, m.time_offset, 'time offset');
  });
});

test('temp entities, prints and muzzle flashes agree', () => {
  const te = oursOf('temp_entity');
  const bte = theirsOf('temp_entity');
  assert.equal(bte.length, te.length);
  te.forEach((m, i) => {
    assert.equal(bte[i].type, m.type);
    assert.deepEqual(vec(bte[i].pos), m.pos, `temp entity type ${m.type}`);
  });
  const pr = oursOf('print');
  const bpr = theirsOf('print');
  assert.deepEqual(bpr.map((e) => [e.level, e.text]), pr.map((m) => [m.level, m.text]));
  for (const name of ['muzzleflash', 'muzzleflash2']) {
    assert.deepEqual(theirsOf(name).map((e) => [e.ent, e.weapon]), oursOf(name).map((m) => [m.entity, m.flash]));
  }
  assert.deepEqual(theirsOf('layout').map((e) => e.text), oursOf('layout').map((m) => m.text));
  assert.deepEqual(theirsOf('centerprint').map((e) => e.text), oursOf('centerprint').map((m) => m.text));
});
