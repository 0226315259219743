// The front page's style sheet and script, served from the binary.
#include "server/web/page.h"

// Colours and lays out the front page and the recordings list from one raw string. The classes c0
// to c11 pair with the script's p.num % 12, so player 14 gets c2; changing their number means
// changing both. Each sets fill, stroke and background together, because the same class colours an
// SVG dot, whose circle and line inherit from the group, and an HTML swatch, which shows only the
// background. Sizes under #radar are in the drawing's own units, the same as player coordinates,
// so they scale with the viewBox. The text must not contain the closing delimiter of the literal.
const char* const kPageStyle = R"css(
:root { color-scheme: dark; --bg: #101317; --panel: #181c22; --line: #2c323a; --text: #e8eaed; --dim: #9aa0a6; --accent: #f0b429; }
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--text); font: 15px/1.45 "DejaVu Sans", Verdana, sans-serif; }
header, main, footer { max-width: 1200px; margin: 0 auto; padding: 0 16px; }
header { display: flex; flex-wrap: wrap; align-items: baseline; justify-content: space-between; gap: 8px 24px; padding-top: 12px; }
h1 { font-size: 26px; margin: 8px 0; }
h2 { font-size: 15px; text-transform: uppercase; letter-spacing: .06em; color: var(--dim); margin: 0 0 8px; }
a { color: var(--accent); }
code { background: var(--panel); border: 1px solid var(--line); padding: 2px 6px; border-radius: 4px; }
button { background: var(--panel); color: var(--text); border: 1px solid var(--line); border-radius: 4px; padding: 2px 10px; cursor: pointer; }
main { display: grid; grid-template-columns: minmax(0, 3fr) minmax(0, 2fr); gap: 16px; padding-top: 8px; }
section { background: var(--panel); border: 1px solid var(--line); border-radius: 6px; padding: 12px 14px; }
main.wide { grid-template-columns: 1fr; }
#now { grid-row: span 3; }
@media (max-width: 800px) { main { grid-template-columns: 1fr; } #now { grid-row: auto; } }
table { width: 100%; border-collapse: collapse; }
th { text-align: left; color: var(--dim); font-weight: normal; border-bottom: 1px solid var(--line); }
td, th { padding: 3px 6px; }
td:nth-child(n+3), th:nth-child(n+3) { text-align: right; }
#recordings td, #recordings th { text-align: left; }
tr.gone { color: var(--dim); }
tr.current, li.current { color: var(--accent); }
progress { width: 60%; vertical-align: middle; accent-color: var(--accent); }
#radar { display: block; width: 100%; height: auto; max-height: 70vh; background: #1b1f25; border-radius: 4px; margin-top: 8px; }
#radar .dot circle { stroke: #fff; stroke-width: 4; }
#radar .dot line { stroke-width: 10; stroke-linecap: round; }
#radar .dot text { font-size: 48px; fill: #fff; paint-order: stroke; stroke: #000; stroke-width: 8; }
#radar .mark line { stroke: #fff; stroke-width: 10; }
#frags { padding-left: 0; list-style: none; margin: 0; }
#frags .when, #frags .mod, #chat .who { color: var(--dim); }
#chat { padding-left: 0; list-style: none; margin: 0; overflow-wrap: anywhere; }
.swatch { display: inline-block; width: 12px; height: 12px; border-radius: 2px; }
footer { color: var(--dim); padding: 16px; font-size: 13px; }
.c0 { fill: #e6194b; stroke: #e6194b; background: #e6194b; } .c1 { fill: #3cb44b; stroke: #3cb44b; background: #3cb44b; }
.c2 { fill: #ffe119; stroke: #ffe119; background: #ffe119; } .c3 { fill: #4363d8; stroke: #4363d8; background: #4363d8; }
.c4 { fill: #f58231; stroke: #f58231; background: #f58231; } .c5 { fill: #911eb4; stroke: #911eb4; background: #911eb4; }
.c6 { fill: #46f0f0; stroke: #46f0f0; background: #46f0f0; } .c7 { fill: #f032e6; stroke: #f032e6; background: #f032e6; }
.c8 { fill: #bcf60c; stroke: #bcf60c; background: #bcf60c; } .c9 { fill: #fabebe; stroke: #fabebe; background: #fabebe; }
.c10 { fill: #008080; stroke: #008080; background: #008080; } .c11 { fill: #e6beff; stroke: #e6beff; background: #e6beff; }
)css";

// Each event handler redraws from its message alone, and missing elements are mostly skipped, so
// pages may omit parts. Dots are matched by data-num: new ones are added, known ones moved, absent
// ones removed. SVG's y axis points down, hence the negated y and yaw; the label turns back by the
// yaw to stay level. A player within 256 units of an edge pushes it 768 beyond them: at x 1000
// with the right edge at 1200, 1256 exceeds 1200, so the edge becomes 1768, then is cut to the
// map. Both feeds keep ten lines, newest first.
const char* const kPageScript = R"js(
// cinehall's front page: the snapshot the server rendered, kept up to date
// from /events (status once a second, the players' places every frame,
// frags as they happen). Names are set as text, never as markup.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const SVG = 'http://www.w3.org/2000/svg';
  const radar = $('radar');
  const unit = radar ? Number(radar.dataset.unit) || 30 : 30;
  const bar = $('bar');
  let duration = bar ? Number(bar.max) : 0;
  let updates = 0;
  let statuses = 0;

  const two = (n) => String(n).padStart(2, '0');
  const clock = (t) => {
    t = Math.max(0, Math.floor(t));
    const h = Math.floor(t / 3600), m = Math.floor(t / 60) % 60, s = t % 60;
    return h ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
  };
  const el = (name, text, cls) => {
    const e = document.createElement(name);
    if (text !== undefined) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  };
  const svg = (name, attrs) => {
    const e = document.createElementNS(SVG, name);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    return e;
  };
  const row = (cells, cls) => {
    const tr = el('tr', undefined, cls);
    for (const c of cells) tr.appendChild(c instanceof Node ? c : el('td', c));
    return tr;
  };

  function position(t) {
    if (bar) {
      bar.max = duration > 0 ? duration : 1;
      bar.value = Math.min(t, bar.max);
    }
    const c = $('clock');
    if (c) c.textContent = `${clock(t)} / ${clock(duration)}`;
  }

  function status(s) {
    duration = s.duration;
    position(s.position);
    const state = $('state');
    if (state) state.textContent = s.paused ? 'paused' : s.live ? 'live' : 'playing';
    const players = $('players');
    if (players) {
      const sorted = [...s.players].sort((a, b) => b.frags - a.frags);
      players.replaceChildren(...sorted.map((p) => {
        const swatch = el('td');
        swatch.appendChild(el('span', undefined, `swatch c${p.num % 12}`));
        const tr = row([swatch, p.name, String(p.frags), String(p.deaths)], p.connected ? '' : 'gone');
        tr.dataset.num = p.num;
        return tr;
      }));
    }
    const watchers = $('spectators');
    if (watchers) {
      watchers.replaceChildren(...s.spectators.map((w) =>
        row([w.name, w.following === null ? '\u2014' : w.following, String(w.ping), clock(w.seconds)])));
      $('count').textContent = String(s.spectators.length);
    }
    const list = $('playlist');
    if (list) list.replaceChildren(...s.playlist.map((e) => el('li', e.name, e.current ? 'current' : '')));
    statuses += 1;
    document.body.dataset.statuses = String(statuses);
  }

  function dot(p) {
    const g = svg('g', { class: `dot c${p.num % 12}` });
    g.dataset.num = String(p.num);
    const label = svg('text', { x: unit * 1.4, y: -unit * 1.4 });
    label.textContent = p.name;
    g.append(svg('line', { x1: 0, y1: 0, x2: unit * 3, y2: 0 }), svg('circle', { r: unit }), label);
    return g;
  }

  // The radar's view widens (never narrows) to keep every player in sight
  // with room around, within the map.
  const map = radar ? radar.dataset.map.split(' ').map(Number) : null;
  function widen(players) {
    const edge = 256, room = 768;
    const v = radar.getAttribute('viewBox').split(' ').map(Number);
    let [x0, y0, x1, y1] = [v[0], v[1], v[0] + v[2], v[1] + v[3]];
    let grew = false;
    for (const p of players) {
      const x = p.x, y = -p.y;
      if (x - edge < x0) { x0 = x - room; grew = true; }
      if (y - edge < y0) { y0 = y - room; grew = true; }
      if (x + edge > x1) { x1 = x + room; grew = true; }
      if (y + edge > y1) { y1 = y + room; grew = true; }
    }
    if (!grew || !map || map.length !== 4) return;
    x0 = Math.max(x0, map[0]); y0 = Math.max(y0, map[1]);
    x1 = Math.min(x1, map[0] + map[2]); y1 = Math.min(y1, map[1] + map[3]);
    radar.setAttribute('viewBox', `${Math.round(x0)} ${Math.round(y0)} ${Math.round(x1 - x0)} ${Math.round(y1 - y0)}`);
  }

  function places(r) {
    if (!radar) return;
    widen(r.players);
    const dots = $('dots');
    const seen = new Set();
    for (const p of r.players) {
      let g = dots.querySelector(`g[data-num="${p.num}"]`);
      if (!g) {
        g = dot(p);
        dots.appendChild(g);
      }
      seen.add(String(p.num));
      g.dataset.x = String(p.x);
      g.dataset.y = String(p.y);
      g.setAttribute('transform', `translate(${p.x},${-p.y}) rotate(${-p.yaw})`);
      const label = g.querySelector('text');
      label.setAttribute('transform', `rotate(${p.yaw})`);
      if (label.textContent !== p.name) label.textContent = p.name;
    }
    for (const g of [...dots.children]) if (!seen.has(g.dataset.num)) g.remove();
    position(r.time);
    updates += 1;
    document.body.dataset.updates = String(updates);
  }

  function frag(f) {
    const feed = $('frags');
    if (feed) {
      const li = el('li');
      li.append(el('span', clock(f.time), 'when'), ' ',
        f.killer === null ? `${f.victim} died` : `${f.killer} fragged ${f.victim}`, ' ', el('span', f.mod, 'mod'));
      feed.prepend(li);
      while (feed.children.length > 10) feed.lastChild.remove();
    }
    const marks = $('marks');
    if (marks && Array.isArray(f.position)) {
      const [x, y] = f.position;
      const g = svg('g', { class: 'mark', transform: `translate(${x},${-y})` });
      g.append(svg('line', { x1: -unit, y1: -unit, x2: unit, y2: unit }),
        svg('line', { x1: -unit, y1: unit, x2: unit, y2: -unit }));
      marks.appendChild(g);
      setTimeout(() => g.remove(), 6000);
    }
  }

  function chat(c) {
    const list = $('chat');
    if (!list) return;
    const li = el('li');
    li.append(el('span', `${c.name}:`, 'who'), ' ', c.text);
    list.prepend(li);
    while (list.children.length > 10) list.lastChild.remove();
  }

  const copy = $('copy');
  const line = $('connect');
  if (copy && line && navigator.clipboard) {
    copy.hidden = false;
    copy.addEventListener('click', () => {
      navigator.clipboard.writeText(line.textContent).then(() => {
        copy.textContent = 'Copied';
        setTimeout(() => { copy.textContent = 'Copy'; }, 1500);
      });
    });
  }

  if (window.EventSource) {
    const events = new EventSource('/events');
    events.addEventListener('status', (e) => status(JSON.parse(e.data)));
    events.addEventListener('radar', (e) => places(JSON.parse(e.data)));
    events.addEventListener('frag', (e) => frag(JSON.parse(e.data)));
    events.addEventListener('chat', (e) => chat(JSON.parse(e.data)));
    // Another recording, perhaps on another map: the page as the server renders it now.
    events.addEventListener('demo', () => setTimeout(() => location.reload(), 300));
    events.addEventListener('seek', () => { const m = $('marks'); if (m) m.replaceChildren(); });
    events.addEventListener('pause', (e) => {
      const state = $('state');
      if (state) state.textContent = JSON.parse(e.data).paused ? 'paused' : 'playing';
    });
  }
})();
)js";
