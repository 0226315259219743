// Loads cinehall's front page in the system's chromium (headless, through
// playwright-core) and reports what it rendered once its script had run:
// the spectators and whom they follow, the scoreboard, and the radar's
// points read twice, a second and a half apart. Used by the C++ browser
// test (tests/e2e/test_web_browser_e2e.cpp), which checks the report.
//
//   node page_probe.mjs URL [CHROMIUM]
// Prints one line "PROBE <json>"; exit status 1 when the page did not come
// to life.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const [url, executable = '/usr/bin/chromium'] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), 'cinehall-chromium-'));
const root = process.getuid && process.getuid() === 0;
const context = await chromium.launchPersistentContext(profile, {
  executablePath: executable,
  headless: true,
  // The sandbox needs an unprivileged user: off only when running as root.
  chromiumSandbox: !root,
  args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync'],
});
const report = { errors: [] };
try {
  const page = await context.newPage();
  page.on('pageerror', (e) => report.errors.push(String(e.message)));
  await page.goto(url);
  // The script has run once places and a status came over the event stream.
  await page.waitForFunction(() => Number(document.body.dataset.updates || 0) >= 3 &&
    Number(document.body.dataset.statuses || 0) >= 1, null, { timeout: 20000 });
  const read = () => page.evaluate(() => ({
    updates: Number(document.body.dataset.updates || 0),
    clock: document.getElementById('clock')?.textContent ?? '',
    spectators: [...document.querySelectorAll('#spectators tr')].map((tr) => ({
      name: tr.cells[0].textContent, following: tr.cells[1].textContent })),
    players: [...document.querySelectorAll('#players tr')].map((tr) => ({
      num: Number(tr.dataset.num), name: tr.cells[1].textContent, frags: Number(tr.cells[2].textContent) })),
    radar: [...document.querySelectorAll('#dots g.dot')].map((g) => ({
      num: Number(g.dataset.num), x: Number(g.dataset.x), y: Number(g.dataset.y),
      transform: g.getAttribute('transform'), name: g.querySelector('text')?.textContent ?? '' })),
    copyShown: !document.getElementById('copy').hidden,
  }));
  report.first = await read();
  await page.waitForTimeout(1500);
  report.second = await read();
} catch (e) {
  report.errors.push(String(e.message || e));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(`PROBE ${JSON.stringify(report)}`);
process.exit(report.second ? 0 : 1);
