// SPDX-License-Identifier: Apache-2.0
// The inspector's page: one file with its style and script, nothing loaded
// from elsewhere. It asks the JSON routes once a second.
#include "page.h"

namespace kelvora {
namespace inspect {
namespace detail {

// A self-contained page whose script polls the blocks, agents and timeline routes in parallel, at
// load, on each filter or paging action and once a second, and rebuilds its tables and drawing
// from every answer. The token in the page's own URL is copied onto each request. `after`,
// `nextAfter` and `pageNo` form the paging cursor: filtering or "first page" resets it, "next
// page" moves it to the server's `next`. Names enter through textContent, so markup in them shows
// as text. Timeline times run from -5000 (left edge) to 0 (right edge). The markup must not
// contain the raw string's closing delimiter.
const char kPage[] = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>kelvora inspector</title>
<style>
body{font:13px/1.4 system-ui,sans-serif;margin:0;background:#f6f7f9;color:#1d232b}
header{background:#1d3557;color:#fff;padding:8px 16px;display:flex;gap:24px;align-items:baseline}
header h1{font-size:16px;margin:0}
#totals{font-size:12px;opacity:.9}
main{display:grid;grid-template-columns:1fr 1fr;gap:12px;padding:12px}
section{background:#fff;border:1px solid #d9dde3;border-radius:6px;padding:8px 10px;overflow:auto}
section h2{font-size:14px;margin:0 0 6px}
table{border-collapse:collapse;width:100%}
th,td{text-align:left;padding:2px 6px;border-bottom:1px solid #eef0f3;white-space:nowrap;
  max-width:240px;overflow:hidden;text-overflow:ellipsis}
th{font-weight:600;color:#4a5563}
td.num{text-align:right;font-variant-numeric:tabular-nums}
.expired{color:#a33}
.valid{color:#286}
.wide{grid-column:1/3}
input{font:inherit;padding:2px 6px;width:240px}
button{font:inherit}
#error{color:#a33}
svg text{font-size:11px;fill:#4a5563}
</style></head><body>
<header><h1>kelvora inspector</h1><span id="totals"></span><span id="error"></span></header>
<main>
<section id="blocks-section"><h2>Blocks</h2>
<form id="filter-form">mask <input id="mask" placeholder="* (every block)">
<button type="submit">filter</button>
<button type="button" id="first">first page</button>
<button type="button" id="next">next page</button> <span id="page-info"></span></form>
<table id="blocks"><thead><tr><th>name</th><th>type</th><th>value</th><th>priority</th>
<th>validity</th><th>subscribers</th></tr></thead><tbody></tbody></table></section>
<section><h2>Agents</h2>
<table id="agents"><thead><tr><th>#</th><th>type</th><th>kind</th><th>state</th>
<th>steps</th><th>time in steps</th><th>last pid</th></tr></thead><tbody></tbody></table>
<h2 style="margin-top:12px">Timers</h2>
<table id="timers"><thead><tr><th>timer</th><th>pid</th><th>due in</th><th>period</th></tr></thead>
<tbody></tbody></table></section>
<section class="wide"><h2>Timeline, last 5 s: steps (bars), wakes (<span style="color:#e76f51">&#x25CF;</span>), timer fires (<span style="color:#2a9d8f">&#x25CF;</span>), expiries (<span style="color:#a33">&#x25CF;</span>)</h2>
<svg id="timeline" width="100%" height="60"></svg></section>
</main>
<script>
"use strict";
const query = new URLSearchParams(location.search);
const token = query.get("token");
const pageSize = 50;
let after = "", nextAfter = "", pageNo = 1;
document.getElementById("mask").value = query.get("mask") || "";
function api(path, params) {
  const p = new URLSearchParams(params || {});
  if (token) p.set("token", token);
  const q = p.toString();
  return fetch(path + (q ? "?" + q : "")).then(r => r.ok ? r.json() :
      r.text().then(t => { throw new Error(r.status + " " + t); }));
}
function cell(row, text, cls) {
  const td = row.insertCell();
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}
function ms(v) { return v < 1000 ? v + " ms" : (v / 1000).toFixed(1) + " s"; }
function fill(id, items, draw) {
  const body = document.querySelector("#" + id + " tbody");
  body.textContent = "";
  for (const it of items) draw(body.insertRow(), it);
}
function refreshBlocks() {
  const mask = document.getElementById("mask").value;
  return api("/api/blocks", {mask: mask, after: after, limit: pageSize}).then(d => {
    nextAfter = d.more ? d.next : "";
    document.getElementById("page-info").textContent = "page " + pageNo + ", " +
        d.blocks.length + " shown" + (d.more ? ", more follow" : "") +
        (d.remote ? " (the space lives on a server: not listed)" : "");
    fill("blocks", d.blocks, (r, b) => {
      r.className = "block";
      cell(r, b.name, "name").title = b.name;
      cell(r, b.type);
      cell(r, b.value === undefined ? "" : b.value);
      cell(r, b.priority, "num");
      cell(r, !b.valid ? "expired" : b.validity_left_ms < 0 ? "no limit" : ms(b.validity_left_ms),
           b.valid ? "valid" : "expired");
      cell(r, b.subscribers, "num");
    });
  });
}
function refreshAgents() {
  return api("/api/agents", {limit: 100}).then(d => {
    const s = d.stats;
    document.getElementById("totals").textContent = "blocks " + s.blocks + " \u00b7 subscriptions " +
        s.subscriptions + " \u00b7 timers " + s.timers + " \u00b7 writes " + s.writes_accepted +
        " \u00b7 wakes " + s.wakes_delivered + " delivered, " + s.wakes_lost + " lost" +
        " \u00b7 agents " + d.total + (d.total > d.agents.length ? " (first " + d.agents.length + " shown)" : "");
    fill("agents", d.agents, (r, a) => {
      r.className = "agent";
      cell(r, a.agent, "num");
      cell(r, a.type);
      cell(r, a.kind);
      cell(r, a.state);
      cell(r, a.steps, "num");
      cell(r, (a.step_ns / 1e6).toFixed(2) + " ms", "num");
      cell(r, a.last_pid || "", "num");
    });
    fill("timers", d.timers, (r, t) => {
      cell(r, t.timer, "num");
      cell(r, t.pid, "num");
      cell(r, ms(t.due_in_ms), "num");
      cell(r, t.period_ms ? ms(t.period_ms) : "once", "num");
    });
  });
}
function refreshTimeline() {
  const span = 5000;
  return api("/api/timeline", {ms: span, lanes: 30}).then(d => {
    const svg = document.getElementById("timeline");
    const ns = "http://www.w3.org/2000/svg";
    const lanes = d.lanes;
    const laneH = 18, left = 240, width = Math.max(svg.clientWidth, 400) - left - 10;
    svg.setAttribute("height", Math.max(1, lanes.length) * laneH + 20);
    svg.textContent = "";
    const x = t => left + width * (t + span) / span;  // t: ms before now, negative
    const laneOf = {};
    lanes.forEach((l, i) => {
      laneOf[l.agent] = i;
      const label = document.createElementNS(ns, "text");
      label.setAttribute("x", 4);
      label.setAttribute("y", i * laneH + 13);
      const text = l.agent ? "#" + l.agent + " " + l.type : "outside steps";
      label.textContent = text.length > 38 ? text.slice(0, 37) + "\u2026" : text;
      svg.appendChild(label);
    });
    const mark = (shape, attrs, title) => {
      const e = document.createElementNS(ns, shape);
      for (const k in attrs) e.setAttribute(k, attrs[k]);
      const t = document.createElementNS(ns, "title");
      t.textContent = title;
      e.appendChild(t);
      svg.appendChild(e);
    };
    for (const s of d.steps) {
      const i = laneOf[s.agent];
      if (i === undefined) continue;
      mark("rect", {x: x(s.at_ms), y: i * laneH + 3, width: Math.max(1, width * s.dur_ms / span),
                    height: laneH - 6, fill: "#457b9d"}, "step of #" + s.agent + ", pid " + s.pid +
           ", " + s.dur_ms.toFixed(3) + " ms");
    }
    for (const e of d.events) {
      const i = laneOf[e.agent] !== undefined ? laneOf[e.agent] : laneOf[0];
      if (i === undefined) continue;
      const cx = x(e.at_ms), cy = i * laneH + laneH / 2;
      const color = e.kind === "wake" ? "#e76f51" : e.kind === "timer" ? "#2a9d8f" : "#a33";
      mark("circle", {cx: cx, cy: cy, r: 3, fill: color},
           e.kind + (e.block ? " " + e.block : "") + (e.pid ? " pid " + e.pid : ""));
    }
    const axis = document.createElementNS(ns, "text");
    axis.setAttribute("x", left);
    axis.setAttribute("y", lanes.length * laneH + 15);
    axis.textContent = "-5 s \u2026 now" + (d.dropped ? " (" + d.dropped + " events dropped)" : "");
    svg.appendChild(axis);
  });
}
function refresh() {
  Promise.all([refreshBlocks(), refreshAgents(), refreshTimeline()])
      .then(() => { document.getElementById("error").textContent = ""; })
      .catch(e => { document.getElementById("error").textContent = String(e); })
      .finally(() => { document.body.dataset.refreshed = (+document.body.dataset.refreshed || 0) + 1; });
}
document.getElementById("filter-form").addEventListener("submit", ev => {
  ev.preventDefault(); after = ""; pageNo = 1; refresh();
});
document.getElementById("first").addEventListener("click", () => { after = ""; pageNo = 1; refresh(); });
document.getElementById("next").addEventListener("click", () => {
  if (nextAfter) { after = nextAfter; pageNo += 1; refresh(); }
});
refresh();
setInterval(refresh, 1000);
</script></body></html>
)PAGE";

}  // namespace detail
}  // namespace inspect
}  // namespace kelvora
