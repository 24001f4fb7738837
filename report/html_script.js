(function () {
  var data = JSON.parse(document.getElementById("page-data").textContent);
  var procs = data.procedures, facts = data.facts, codes = data.codes;
  // Rows are put in the table a page at a time: the browser's layout of
  // the table, not the filter, is what a large site's re-render costs.
  var PAGE = 200;
  var rows = data.aps.map(function (a, i) {
    var boot = a[7], p1 = a[8], p2 = a[9];
    var target = a[3] === null ? null : (boot === "part2" ? p1 : p2);
    var unv = [];
    for (var f = 0; f < facts.length; f++) if (a[6] & (1 << f)) unv.push(f);
    var fail = a[5].map(function (c) { return codes[c][0]; });
    var r = {i: i, name: a[0], model: a[1], ip: a[2], file: a[3], proc: a[4], fail: fail, unv: unv,
             boot: boot, p1: p1, p2: p2, target: target, evidence: a[10]};
    r.status = r.proc >= 0 ? 0 : (unv.length ? 1 : 2);
    r.rank = r.proc >= 0 ? procs[r.proc].rank : procs.length;
    r.reasons = a[5];
    r.hay = (r.name + "\u0000" + r.model + "\u0000" + r.ip + "\u0000" + (r.file || "") + "\u0000" +
             fail.join(" ") + "\u0000" + (r.proc >= 0 ? procs[r.proc].title + " " + procs[r.proc].label : "")).toLowerCase();
    return r;
  });
  var columns = [
    {key: "name", title: "AP name", get: function (r) { return r.name.toLowerCase(); }},
    {key: "model", title: "Model", get: function (r) { return r.model.toLowerCase(); }},
    {key: "ip", title: "IP address", get: function (r) { return ipKey(r.ip); }},
    {key: "boot", title: "Boot", get: function (r) { return r.boot === null ? null : r.boot; }},
    {key: "target", title: "Target free (MB)", num: true, get: function (r) { return r.target; }},
    {key: "proc", title: "Procedure", get: function (r) { return r.proc < 0 ? null : r.proc; }},
    {key: "fail", title: "Failures", get: function (r) { return r.fail.length ? r.fail.join(" ") : null; }},
    {key: "status", title: "Verdict", get: function (r) { return r.status; }}
  ];
  function ipKey(ip) {
    var m = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(ip);
    if (!m) return ip === "" ? null : "~" + ip;
    return m.slice(1).map(function (x) { return ("00" + x).slice(-3); }).join(".");
  }
  var el = function (id) { return document.getElementById(id); };
  var tbody = el("ap-rows"), count = el("count"), more = el("more"), q = el("filter"), sel = el("procedure");
  // The APs to act on first: exposed ones by their procedure's urgency,
  // each procedure's least free target partition first, then the
  // unverified, then the rest; a log's own order breaks ties.
  function urgent(a, b) {
    if (a.status !== b.status) return a.status - b.status;
    if (a.rank !== b.rank) return a.rank - b.rank;
    if (a.target !== b.target) {
      if (a.target === null) return 1;
      if (b.target === null) return -1;
      return a.target - b.target;
    }
    return a.i - b.i;
  }
  var order = rows.slice().sort(urgent), matching = [], shown = 0, sortKey = null, sortDir = 1;

  function cell(tr, text, cls) {
    var td = document.createElement("td");
    if (cls) td.className = cls;
    td.textContent = text;
    tr.appendChild(td);
    return td;
  }
  function tag(label, cls) {
    var s = document.createElement("span");
    s.className = "tag " + cls;
    s.textContent = label;
    return s;
  }
  function mb(v) { return v === null ? "" : v.toFixed(1); }
  function rowOf(r) {
    var tr = document.createElement("tr");
    tr.dataset.index = r.i;
    if (r.status === 1) tr.className = "unverified";
    var td = document.createElement("td"), b = document.createElement("button");
    b.type = "button";
    b.className = "open";
    b.textContent = r.name;
    b.setAttribute("aria-label", "Details of " + r.name);
    td.appendChild(b);
    tr.appendChild(td);
    cell(tr, r.model);
    cell(tr, r.ip, "mono");
    cell(tr, r.boot === null ? "" : r.boot);
    var t = cell(tr, mb(r.target), "num");
    if (r.target !== null && r.target < 80) t.classList.add("low");
    td = document.createElement("td");
    if (r.proc >= 0) {
      td.appendChild(tag(procs[r.proc].label, "p" + r.proc));
      td.appendChild(document.createTextNode(procs[r.proc].title));
    } else {
      td.appendChild(tag("NONE", "none"));
    }
    tr.appendChild(td);
    // An unverified AP has no failure: its row says what its log lacks.
    if (r.status === 1) cell(tr, "Missing: " + missingWords(r), "missing");
    else cell(tr, r.fail.join(", "), "mono");
    td = document.createElement("td");
    if (r.status === 0) td.appendChild(tag("EXPOSED", "exp"));
    else if (r.status === 1) td.appendChild(tag("UNVERIFIED", "unv"));
    else td.appendChild(tag("OK", "ok"));
    tr.appendChild(td);
    return tr;
  }
  function missingWords(r) { return r.unv.map(function (f) { return facts[f][1]; }).join("; "); }
  function targetName(r) { return r.boot === "part2" ? "part1" : "part2"; }
  function fmt(n) { return n.toLocaleString("en-US"); }
  function renderRows(reset) {
    var frag = document.createDocumentFragment();
    var end = Math.min(matching.length, (reset ? 0 : shown) + PAGE);
    for (var k = reset ? 0 : shown; k < end; k++) frag.appendChild(rowOf(matching[k]));
    if (reset) tbody.replaceChildren(frag); else tbody.appendChild(frag);
    shown = end;
    count.textContent = (shown < matching.length ? "Showing " + fmt(shown) + " of " : "") + fmt(matching.length) +
      " matching AP" + (matching.length === 1 ? "" : "s") + " (" + fmt(rows.length) + " in all)";
    count.dataset.matching = matching.length;
    count.dataset.shown = shown;
    more.hidden = shown >= matching.length;
    more.textContent = "Show " + fmt(Math.min(PAGE, matching.length - shown)) + " more";
  }
  function apply() {
    var text = q.value.trim().toLowerCase(), p = sel.value;
    matching = order.filter(function (r) {
      if (p === "none" && r.proc >= 0) return false;
      if (p === "unverified" && r.status !== 1) return false;
      if (p !== "all" && p !== "none" && p !== "unverified" && r.proc !== +p) return false;
      return text === "" || r.hay.indexOf(text) >= 0;
    });
    renderRows(true);
  }
  function sortBy(key) {
    var col = columns.filter(function (c) { return c.key === key; })[0];
    sortDir = sortKey === key ? -sortDir : 1;
    sortKey = key;
    order = quarnelTable.sortedBy(rows, col.get, urgent, sortDir);
    quarnelTable.markSorted("#aps thead th", key, sortDir);
    apply();
  }
  document.querySelectorAll("#aps thead th button").forEach(function (b) {
    b.addEventListener("click", function () { sortBy(b.parentNode.dataset.key); });
  });
  q.addEventListener("input", apply);
  sel.addEventListener("change", apply);
  more.addEventListener("click", function () { renderRows(false); });
  document.querySelectorAll(".card[data-procedure]").forEach(function (c) {
    c.querySelector("button").addEventListener("click", function () {
      sel.value = c.dataset.procedure;
      apply();
      el("aps").scrollIntoView();
    });
  });

  var detail = el("detail");
  function dl(pairs) {
    var d = document.createElement("dl");
    pairs.forEach(function (p) {
      var dt = document.createElement("dt"), dd = document.createElement("dd");
      dt.textContent = p[0];
      if (typeof p[1] === "string") dd.textContent = p[1]; else dd.appendChild(p[1]);
      d.appendChild(dt);
      d.appendChild(dd);
    });
    return d;
  }
  function h(tagName, text) {
    var e = document.createElement(tagName);
    e.textContent = text;
    return e;
  }
  function open(r) {
    var body = el("detail-body");
    el("detail-title").textContent = r.name;
    var proc = r.proc >= 0 ? procs[r.proc].title : "none";
    var verdict = document.createElement("span");
    if (r.proc >= 0) {
      verdict.appendChild(tag(procs[r.proc].label, "p" + r.proc));
      verdict.appendChild(document.createTextNode(proc + ": " + procs[r.proc].action));
    } else if (r.status === 1) {
      verdict.appendChild(tag("UNVERIFIED", "unv"));
      verdict.appendChild(document.createTextNode("no failure found in what the log shows; it does not show: " +
        missingWords(r)));
    } else {
      verdict.appendChild(tag("OK", "ok"));
      verdict.appendChild(document.createTextNode("no recovery needed"));
    }
    var parts = [dl([["Model", r.model], ["IP address", r.ip], ["Log", r.file === null ? "none (enable-mode entry)" : r.file],
                     ["Boot partition", r.boot === null ? "unknown" : r.boot],
                     ["part1 free", r.p1 === null ? "unknown" : mb(r.p1) + " MB"],
                     ["part2 free", r.p2 === null ? "unknown" : mb(r.p2) + " MB"],
                     ["Verdict", verdict],
                     ["Failure codes", r.fail.length ? r.fail.join(", ") : "none"]])];
    if (r.reasons.length) {
      var why = document.createElement("ul");
      why.id = "reasons";
      r.reasons.forEach(function (c) {
        why.appendChild(h("li", codes[c][0] + ": " + codes[c][1].split("{target}").join(targetName(r))));
      });
      parts[0].appendChild(h("dt", "Why"));
      var dd = document.createElement("dd");
      dd.appendChild(why);
      parts[0].appendChild(dd);
    }
    parts.push(h("h3", "Evidence"));
    var ev = null, note = null;
    if (r.file === null) note = "No log was read for this AP: it failed to enter enable mode, so there is no evidence.";
    else if (r.evidence === null) note = data.evidence_note;
    else if (r.evidence === false) note = "The recorded evidence of this AP cannot be read.";
    else ev = r.evidence;
    if (ev) {
      var table = document.createElement("table"), thead = document.createElement("thead"), tr = document.createElement("tr");
      table.id = "evidence";
      ["Fact", "Line", "Line text"].forEach(function (t) {
        var th = h("th", t);
        th.scope = "col";
        tr.appendChild(th);
      });
      thead.appendChild(tr);
      table.appendChild(thead);
      var tb = document.createElement("tbody");
      // [line] alone: the line of an earlier fact, whose entry has its text.
      var texts = {};
      ev.forEach(function (e) { if (e && e.length > 1) texts[e[0]] = e[1]; });
      facts.forEach(function (f, k) {
        var row = document.createElement("tr"), e = ev[k];
        // The fact in plain words, the extractor's name beneath it.
        var th = h("th", f[2]);
        th.scope = "row";
        var key = h("span", f[0]);
        key.className = "key mono";
        th.appendChild(key);
        row.appendChild(th);
        if (e) {
          cell(row, String(e[0]), "num");
          cell(row, e.length > 1 ? e[1] : (texts[e[0]] || ""), "mono text");
        } else {
          cell(row, "");
          cell(row, f[1], "muted");
        }
        tb.appendChild(row);
      });
      table.appendChild(tb);
      parts.push(table);
    } else parts.push(h("p", note));
    body.replaceChildren.apply(body, parts);
    detail.hidden = false;
    detail.dataset.index = r.i;
    detail.focus();
  }
  // Focus goes to the detail view and, when it closes, back to the AP's name.
  var opener = null;
  tbody.addEventListener("click", function (e) {
    var b = e.target.closest("button.open");
    if (!b) return;
    opener = b;
    open(rows[+b.closest("tr").dataset.index]);
  });
  function close() {
    if (detail.hidden) return;
    detail.hidden = true;
    if (opener && opener.isConnected) opener.focus();
  }
  el("detail-close").addEventListener("click", close);
  document.addEventListener("keydown", function (e) { if (e.key === "Escape") close(); });
  window.quarnelPage = {apply: apply, sortBy: sortBy, open: function (i) { open(rows[i]); }};
  apply();
})();
