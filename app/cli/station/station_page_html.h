#pragma once
// The page of the line: tiles large enough to read from two metres, drawn
// from the view the server sends (see station_page.h) whenever it changes.
namespace tarnwick::cli {

inline constexpr const char* station_page_html = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tarnwick line</title>
<style>
  :root { color-scheme: dark; font-family: "DejaVu Sans", system-ui, sans-serif; }
  body { margin: 0; background: #111; color: #eee; }
  header { display: flex; align-items: baseline; gap: 2rem; padding: 0.6rem 1.2rem; background: #222; }
  header h1 { font-size: 1.6rem; margin: 0; }
  #link { font-size: 1rem; color: #f66; }
  #link.live { color: #6c6; }
  #notice { display: none; padding: 0.6rem 1.2rem; background: #a66a00; color: #fff; font-size: 1.5rem; }
  #notice.shown { display: block; }
  section.station { padding: 0.8rem 1.2rem; }
  .head { display: flex; align-items: center; gap: 2rem; flex-wrap: wrap; }
  .head h2 { font-size: 1.8rem; margin: 0.2rem 0; }
  .counters { display: flex; gap: 1.6rem; font-size: 1.6rem; }
  .counters b { font-size: 2.2rem; }
  svg.chart { background: #1b1b1b; border-radius: 6px; }
  .tiles { display: grid; grid-template-columns: repeat(auto-fill, minmax(17rem, 1fr)); gap: 1rem; margin-top: 0.8rem; }
  .tile { border-radius: 10px; padding: 1rem 1.2rem; min-height: 11rem; background: #333; color: #ddd;
          display: flex; flex-direction: column; gap: 0.3rem; }
  .tile .slot { font-size: 1.5rem; opacity: 0.85; }
  .tile .state { font-size: 3.4rem; font-weight: bold; letter-spacing: 0.04em; }
  .tile .detail { font-size: 1.5rem; }
  .tile .advice { font-size: 1.2rem; }
  .tile progress { width: 100%; height: 1.4rem; }
  .tile.empty { background: #222; color: #777; }
  .tile.idle { background: #333; }
  .tile.flashing { background: #1d4f91; color: #fff; }
  .tile.ok { background: #1e7b34; color: #fff; }
  .tile.failed { background: #b3261e; color: #fff; }
  .tile.alone { background: #a66a00; color: #fff; }
</style>
</head>
<body>
<header><h1 id="title">Tarnwick line</h1><span id="link">connecting…</span></header>
<div id="notice"></div>
<main id="stations"></main>
<script>
'use strict';
const words = {empty: 'EMPTY', idle: 'IDLE', flashing: 'FLASHING', ok: 'OK', failed: 'FAILED', alone: 'WAITING'};
let view = null;

function element(tag, className, text) {
  const made = document.createElement(tag);
  if (className) made.className = className;
  if (text !== undefined) made.textContent = text;
  return made;
}

function chart(hour) {
  const width = 360, height = 70, bars = hour.length || 1, step = width / bars;
  const most = Math.max(1, ...hour.map(bar => bar.boards));
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('class', 'chart');
  svg.setAttribute('width', width);
  svg.setAttribute('height', height);
  let line = '';
  hour.forEach((bar, i) => {
    const rect = document.createElementNS(svg.namespaceURI, 'rect');
    const tall = (bar.boards / most) * (height - 8);
    rect.setAttribute('x', i * step + 2);
    rect.setAttribute('y', height - tall);
    rect.setAttribute('width', step - 4);
    rect.setAttribute('height', tall);
    rect.setAttribute('fill', '#4a7bd0');
    svg.appendChild(rect);
    if (bar.boards > 0) {
      const y = 4 + (1 - bar.ok / bar.boards) * (height - 8);
      line += (line ? ' L' : 'M') + (i * step + step / 2) + ' ' + y;
    }
  });
  if (line) {
    const path = document.createElementNS(svg.namespaceURI, 'path');
    path.setAttribute('d', line);
    path.setAttribute('stroke', '#6c6');
    path.setAttribute('stroke-width', '3');
    path.setAttribute('fill', 'none');
    svg.appendChild(path);
  }
  const title = document.createElementNS(svg.namespaceURI, 'title');
  title.textContent = 'Boards (bars) and yield (line) per 5 minutes over the last hour';
  svg.appendChild(title);
  return svg;
}

function tile(facts) {
  const box = element('div', 'tile ' + facts.state);
  box.dataset.slot = facts.slot;
  box.dataset.state = facts.state;
  box.appendChild(element('div', 'slot', facts.slot));
  box.appendChild(element('div', 'state', words[facts.state] || facts.state.toUpperCase()));
  if (facts.state === 'flashing') {
    const bar = element('progress');
    bar.max = 1;
    bar.value = facts.progress || 0;
    box.appendChild(bar);
    const seconds = facts.started_ms ? Math.max(0, (Date.now() - facts.started_ms) / 1000) : 0;
    box.appendChild(element('div', 'detail seconds', Math.round((facts.progress || 0) * 100) + ' %  ' +
                                                   seconds.toFixed(0) + ' s'));
  }
  if (facts.serial_number !== undefined && facts.serial_number !== null) {
    box.appendChild(element('div', 'detail serial', 'No. ' + facts.serial_number));
  }
  if (facts.seconds !== undefined && facts.state !== 'flashing') {
    box.appendChild(element('div', 'detail', facts.seconds.toFixed(1) + ' s'));
  }
  if (facts.reason) box.appendChild(element('div', 'detail reason', facts.reason));
  if (facts.advice) box.appendChild(element('div', 'advice', facts.advice));
  return box;
}

function draw() {
  if (!view) return;
  document.getElementById('title').textContent = view.title || 'Tarnwick line';
  const notice = document.getElementById('notice');
  notice.textContent = view.notice || '';
  notice.className = view.notice ? 'shown' : '';
  const main = document.getElementById('stations');
  main.replaceChildren();
  for (const station of view.stations || []) {
    const section = element('section', 'station');
    const head = element('div', 'head');
    head.appendChild(element('h2', '', station.name));
    const counters = element('div', 'counters');
    const c = station.counters || {};
    const yieldText = c.yield === null || c.yield === undefined ? '–' : (c.yield * 100).toFixed(1) + ' %';
    for (const [label, value] of [['boards', c.boards], ['ok', c.ok], ['failed', c.failed], ['yield', yieldText]]) {
      const item = element('span', 'counter ' + label);
      item.appendChild(element('b', '', String(value ?? 0)));
      item.appendChild(document.createTextNode(' ' + label));
      counters.appendChild(item);
    }
    head.appendChild(counters);
    if (station.hour) head.appendChild(chart(station.hour));
    section.appendChild(head);
    const tiles = element('div', 'tiles');
    for (const facts of station.tiles || []) tiles.appendChild(tile(facts));
    section.appendChild(tiles);
    main.appendChild(section);
  }
}

function listen() {
  const link = document.getElementById('link');
  const events = new EventSource('events');
  events.onopen = () => { link.textContent = 'live'; link.className = 'live'; };
  events.onmessage = message => { view = JSON.parse(message.data); draw(); };
  // EventSource tries again by itself; the page says that it is not live meanwhile.
  events.onerror = () => { link.textContent = 'not connected: the station is not answering'; link.className = ''; };
}

fetch('view').then(response => response.json()).then(first => { view = view || first; draw(); }).catch(() => {});
listen();
// The seconds of a board under way count on between messages.
setInterval(() => { if (view && document.querySelector('.tile.flashing')) draw(); }, 1000);
</script>
</body>
</html>
)PAGE";

}  // namespace tarnwick::cli
