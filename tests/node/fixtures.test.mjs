// The independent parser against our dm2info on the real client recordings
// (skipped, saying why, when the fixtures are not there) and the sample one:
// it must read every block of them in strict mode, and its message counts,
// block count and frame range must equal what dm2info reports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { MESSAGE_NAMES, dm2info, fixturesDir, loadPeer, missingFixtures, parseDemo, readDemo, sampleDir } from './peer.mjs';

const peer = await loadPeer();

// The server's own recording (base1-dm-4p-server.dm2) is left out: the peer
// insists on SVC_PLAYERINFO after every SVC_FRAME, which such recordings lack.
const CLIENT_DEMOS = ['test.dm2', 'testduel.dm2', 'base1-dm-2p-short.dm2', 'base1-dm-4p-60s-Ranger.dm2'];

function agree(file) {
  const theirs = parseDemo(peer, readDemo(file)); // throws on any strict-mode error
  const [ours] = dm2info(file);
  assert.equal(ours.error, null);
  assert.equal(theirs.blocks, ours.header_blocks + ours.frame_blocks);
  for (const m of MESSAGE_NAMES) assert.equal(theirs.counts[m], ours.messages[m], `${m} count`);
  const frames = theirs.events.filter((e) => e.name === 'frame').map((e) => e.frame.serverFrame);
  assert.equal(frames[0], ours.first_frame);
  assert.equal(frames[frames.length - 1], ours.last_frame);
  const sd = theirs.events.find((e) => e.name === 'serverdata');
  assert.equal(sd.protocol, ours.protocol);
  assert.equal(sd.levelName, ours.levelname);
  assert.equal(sd.gameDir, ours.gamedir);
}

for (const name of CLIENT_DEMOS) {
  const skip = missingFixtures([`demos/${name}`]);
  test(`peer and dm2info agree on ${name}`, { skip }, () => agree(join(fixturesDir(), 'demos', name)));
}

// mksample's client recording, which the build writes: runs on a bare clone too.
test('peer and dm2info agree on the sample recording', () => agree(join(sampleDir(), 'demos', 'sample.dm2')));
