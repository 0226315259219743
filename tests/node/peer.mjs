// The independent parser, driven block by block over a whole demo file.
//
// @quake2ts/engine's NetworkMessageParser maps protocol-34 command ids through
// a table of an older ordering; protocol 34's ids 1..20 are the package's own
// ServerCommand numbers, so every protocol handler the parser installs is
// given an identity translation for them. The package itself is not touched.
import { existsSync, readFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export async function loadPeer() {
  if (!existsSync(join(here, 'node_modules', '@quake2ts', 'engine'))) {
    throw new Error(`@quake2ts/engine is not installed: run "npm ci" in ${here}`);
  }
  const engine = await import('@quake2ts/engine');
  const shared = await import('@quake2ts/shared');
  return { NetworkMessageParser: engine.NetworkMessageParser, BinaryStream: shared.BinaryStream,
           ServerCommand: shared.ServerCommand };
}

// The real fixtures: $CINE_FIXTURES, else the directory CMake was given (ctest
// passes it as CINE_FIXTURES_DEFAULT), else ../shared/fixtures beside the project.
export function fixturesDir() {
  return process.env.CINE_FIXTURES || process.env.CINE_FIXTURES_DEFAULT || join(here, '..', '..', '..', 'shared', 'fixtures');
}

// Why a test that needs these fixture files cannot run, or false when they are all there.
export function missingFixtures(rels) {
  const gone = rels.filter((rel) => !existsSync(join(fixturesDir(), rel)));
  if (gone.length === 0) return false;
  return `needs the real fixture ${gone.join(', ')}, not found in ${fixturesDir()} ` +
    '(set CINE_FIXTURES=DIR when running the tests, or configure with -DCINE_FIXTURES=DIR)';
}

// The sample tree the build writes with mksample (its baseq2 directory).
export function sampleDir() {
  const dir = process.env.CINE_SAMPLE_DIR;
  if (!dir) throw new Error('CINE_SAMPLE_DIR is not set (ctest sets it)');
  return join(dir, 'baseq2');
}

export function binDir() {
  const dir = process.env.CINE_BIN_DIR;
  if (!dir) throw new Error('CINE_BIN_DIR is not set (ctest sets it)');
  return dir;
}

// Runs a tool of ours from CINE_BIN_DIR; returns { status, stdout, stderr }.
export function runTool(name, args) {
  const r = spawnSync(join(binDir(), name), args, { encoding: 'utf8', maxBuffer: 1 << 30, timeout: 120000 });
  if (r.error) throw r.error;
  return r;
}

// dm2info --json [--messages]: the parsed lines.
export function dm2info(file, messages = false) {
  const r = runTool('dm2info', messages ? ['--messages', '--json', file] : ['--json', file]);
  if (r.status !== 0) throw new Error(`dm2info failed on ${file}: ${r.stderr}`);
  return r.stdout.trim().split('\n').map((l) => JSON.parse(l));
}

// The blocks of a demo file, as Uint8Array views.
export function demoBlocks(bytes) {
  const blocks = [];
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let pos = 0;
  while (pos + 4 <= bytes.length) {
    const len = view.getUint32(pos, true);
    if (len === 0xffffffff) break;
    if (pos + 4 + len > bytes.length) throw new Error(`block ${blocks.length + 1} runs past the end of the file`);
    blocks.push(bytes.subarray(pos + 4, pos + 4 + len));
    pos += 4 + len;
  }
  return blocks;
}

const NAMES = {
  1: 'muzzleflash', 2: 'muzzleflash2', 3: 'temp_entity', 4: 'layout', 5: 'inventory', 6: 'nop',
  7: 'disconnect', 8: 'reconnect', 9: 'sound', 10: 'print', 11: 'stufftext', 12: 'serverdata',
  13: 'configstring', 14: 'spawnbaseline', 15: 'centerprint', 17: 'playerinfo', 18: 'packetentities', 20: 'frame',
};
export const MESSAGE_NAMES = Object.values(NAMES);

// Parses every block of a demo in strict mode. Returns the message counts
// (lower-case names as dm2info spells them) and the decoded events in file
// order. Throws with the block number on any parse error, and when a block is
// not consumed to its last byte (the parser stops quietly on an id 0 or a
// buffer underflow, so that is checked here).
export function parseDemo(peer, bytes) {
  const { NetworkMessageParser, BinaryStream, ServerCommand } = peer;
  const counts = Object.fromEntries(MESSAGE_NAMES.map((n) => [n, 0]));
  const events = [];
  let protocol = 0;
  let attract = 1;
  const handler = {
    onServerData(p, count, attractLoop, gameDir, playerNum, levelName) {
      counts.serverdata++;
      protocol = p;
      attract = attractLoop;
      events.push({ name: 'serverdata', protocol: p, attract: attractLoop, gameDir, playerNum, levelName });
    },
    onConfigString(index, text) { counts.configstring++; events.push({ name: 'configstring', index, text }); },
    onSpawnBaseline(e) { counts.spawnbaseline++; events.push({ name: 'spawnbaseline', entity: e }); },
    // The parser reads SVC_FRAME together with the SVC_PLAYERINFO and
    // SVC_PACKETENTITIES that must follow it, and reports the three at once.
    onFrame(f) {
      counts.frame++;
      counts.playerinfo++;
      counts.packetentities++;
      events.push({ name: 'frame', frame: f });
    },
    onCenterPrint(text) { counts.centerprint++; events.push({ name: 'centerprint', text }); },
    onStuffText(text) { counts.stufftext++; events.push({ name: 'stufftext', text }); },
    onPrint(level, text) { counts.print++; events.push({ name: 'print', level, text }); },
    onSound(flags, sound, volume, attenuation, offset, ent, pos) {
      counts.sound++;
      events.push({ name: 'sound', flags, sound, volume, attenuation, offset, ent, pos });
    },
    onTempEntity(type, pos, pos2, dir, cnt, color, ent) {
      counts.temp_entity++;
      events.push({ name: 'temp_entity', type, pos: { ...pos }, pos2: { ...pos2 }, ent });
    },
    onLayout(text) { counts.layout++; events.push({ name: 'layout', text }); },
    onInventory() { counts.inventory++; events.push({ name: 'inventory' }); },
    onMuzzleFlash(ent, weapon) { counts.muzzleflash++; events.push({ name: 'muzzleflash', ent, weapon }); },
    onMuzzleFlash2(ent, weapon) { counts.muzzleflash2++; events.push({ name: 'muzzleflash2', ent, weapon }); },
    onDisconnect() { counts.disconnect++; },
    onReconnect() { counts.reconnect++; },
    onDownload() { throw new Error('download message in a demo'); },
  };
  const identity = (cmd) => (cmd >= 1 && cmd <= 20 ? cmd : ServerCommand.bad);
  const blocks = demoBlocks(bytes);
  blocks.forEach((block, i) => {
    const stream = new BinaryStream(block);
    const parser = new NetworkMessageParser(stream, handler, true);
    const install = parser.setProtocolVersion;
    parser.setProtocolVersion = function (version) {
      install.call(this, version);
      if (this.protocolHandler.protocolVersion === 34) this.protocolHandler.translateCommand = identity;
    };
    if (protocol) {
      parser.setProtocolVersion(protocol);
      parser.isDemo = attract;
    }
    try {
      parser.parseMessage();
    } catch (e) {
      throw new Error(`block ${i + 1}: ${e.message}`);
    }
    if (parser.getErrorCount() !== 0) throw new Error(`block ${i + 1}: ${parser.getErrorCount()} parse errors`);
    if (stream.getPosition() !== block.length) {
      throw new Error(`block ${i + 1}: parser stopped at byte ${stream.getPosition()} of ${block.length}`);
    }
  });
  return { counts, events, blocks: blocks.length };
}

export function readDemo(path) {
  return new Uint8Array(readFileSync(path));
}
