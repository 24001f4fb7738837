(function () {
  var data = JSON.parse(document.getElementById("page-data").textContent);
  var procs = data.procedures;
  // Rows are put in the table a page at a time, the worst first: the
  // browser's layout of the rows is what the first frame waits for, so a
  // campaign of thousands of sites opens as soon as one of dozens.
  var PAGE = 100;
  var sites = data.sites.map(function (s, i) {
    var per = s[8], worst = procs.length;
    for (var k = 0; k < per.length; k++) if (per[k] > 0 && procs[k].rank < worst) worst = procs[k].rank;
    var r = {i: i, name: s[0], host: s[1], page: s[2], run: s[3], started: s[4], aps: s[5], exposed: s[6],
             unverified: s[7], per: per, newly: s[9], gone: s[10], newlyUnv: s[11], first: s[12] === 1,
             stale: s[13] === 1, urgent: s[14], worst: worst};
    r.hay = (r.name + "\u0000" + r.host + "\u0000" + r.urgent.map(function (u) { return u[0]; }).join("\u0000")).toLowerCase();
    return r;
  });
  function byName(a, b) { return a.name < b.name ? -1 : a.name > b.name ? 1 : a.i - b.i; }
  // The worst sites first: the most urgent procedure any AP of theirs
  // needs, then the most newly exposed APs, then the most exposed, then the
  // most unverified; their names break ties.
  function worstFirst(a, b) {
    if (a.worst !== b.worst) return a.worst - b.worst;
    if (a.newly !== b.newly) return b.newly - a.newly;
    if (a.exposed !== b.exposed) return b.exposed - a.exposed;
    if (a.unverified !== b.unverified) return b.unverified - a.unverified;
    return byName(a, b);
  }
  var keys = {
    worst: null,
    name: function (r) { return r.name.toLowerCase(); },
    run: function (r) { return r.started; },
    aps: function (r) { return r.aps; },
    exposed: function (r) { return r.exposed; },
    unverified: function (r) { return r.unverified; },
    change: function (r) { return r.newly - r.gone; }
  };
  var el = function (id) { return document.getElementById(id); };
  var tbody = el("site-rows"), count = el("count"), more = el("more"), q = el("filter"), show = el("show");
  var order = sites.slice().sort(worstFirst), matching = [], shown = 0, sortKey = "worst", sortDir = 1;

  // Thousands grouped by hand: toLocaleString costs a locale look-up per
  // call, and a row makes several.
  function fmt(n) { return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ","); }
  function tag(label, cls) {
    var s = document.createElement("span");
    s.className = "tag " + cls;
    s.textContent = label;
    return s;
  }
  function cell(tr, text, cls) {
    var td = document.createElement("td");
    if (cls) td.className = cls;
    td.textContent = text;
    tr.appendChild(td);
    return td;
  }
  function line(td, text, cls) {
    var s = document.createElement("span");
    s.className = cls;
    s.textContent = text;
    td.appendChild(s);
  }
  function procIndex(rank) {
    for (var k = 0; k < procs.length; k++) if (procs[k].rank === rank) return k;
    return -1;
  }
  function rowOf(r) {
    var tr = document.createElement("tr");
    tr.dataset.index = r.i;
    if (r.stale) tr.className = "stale";
    var td = document.createElement("td"), w = procIndex(r.worst);
    if (w >= 0) td.appendChild(tag(procs[w].label, "p" + w));
    else if (r.unverified) td.appendChild(tag("UNVERIFIED", "unv"));
    else td.appendChild(tag("OK", "ok"));
    tr.appendChild(td);
    td = document.createElement("td");
    td.className = "site";
    // A site's page is a plain relative link to a file name the command
    // made safe; the name itself is only ever text.
    var name = document.createElement(r.page === null ? "span" : "a");
    if (r.page !== null) name.setAttribute("href", r.page);
    name.textContent = r.name;
    td.appendChild(name);
    if (r.host !== "") {
      var host = document.createElement("span");
      host.className = "host";
      host.textContent = "from " + r.host;
      td.appendChild(host);
    }
    tr.appendChild(td);
    td = cell(tr, r.started.slice(0, 16).replace("T", " "), "when");
    td.title = "run " + r.run + ", " + r.started;
    // Stale in words, not by colour alone.
    if (r.stale) td.appendChild(tag("STALE", "stale"));
    cell(tr, fmt(r.aps), "num");
    cell(tr, fmt(r.exposed), r.exposed ? "num bad" : "num");
    td = document.createElement("td");
    td.className = "procs";
    procs.forEach(function (p, k) {
      if (!r.per[k]) return;
      var t = tag(p.label + " " + fmt(r.per[k]), "p" + k);
      t.title = p.title;
      td.appendChild(t);
    });
    tr.appendChild(td);
    cell(tr, fmt(r.unverified), r.unverified ? "num warn" : "num");
    td = cell(tr, "", "change");
    // A site's first run has nothing before it: all it shows is new.
    if (r.first) line(td, "first run", "muted");
    if (r.newly || !r.first) line(td, "+" + fmt(r.newly) + " newly exposed", r.newly ? "bad" : "muted");
    if (r.newlyUnv) line(td, "+" + fmt(r.newlyUnv) + " newly unverified", "warn");
    if (!r.first) line(td, "\u2212" + fmt(r.gone) + " no longer exposed", r.gone ? "good" : "muted");
    td = document.createElement("td");
    td.className = "urgent";
    if (!r.urgent.length) td.textContent = r.exposed ? "" : "none";
    r.urgent.forEach(function (u) {
      var line = document.createElement("span");
      line.className = "ap";
      line.appendChild(tag(procs[u[1]] ? procs[u[1]].label : "?", "p" + u[1]));
      line.appendChild(document.createTextNode(u[0]));
      td.appendChild(line);
    });
    if (r.exposed > r.urgent.length && r.urgent.length) {
      var rest = document.createElement("span");
      rest.className = "muted ap";
      rest.textContent = "and " + fmt(r.exposed - r.urgent.length) + " more";
      td.appendChild(rest);
    }
    tr.appendChild(td);
    return tr;
  }
  function renderRows(reset) {
    var frag = document.createDocumentFragment();
    var start = reset ? 0 : shown, end = Math.min(matching.length, start + PAGE);
    for (var k = start; k < end; k++) frag.appendChild(rowOf(matching[k]));
    if (reset) tbody.replaceChildren(frag); else tbody.appendChild(frag);
    shown = end;
    count.textContent = (shown < matching.length ? "Showing " + fmt(shown) + " of " : "") + fmt(matching.length) +
      " matching site" + (matching.length === 1 ? "" : "s") + " (" + fmt(sites.length) + " in all)";
    count.dataset.matching = matching.length;
    count.dataset.shown = shown;
    more.hidden = shown >= matching.length;
    more.textContent = "Show " + fmt(Math.min(PAGE, matching.length - shown)) + " more";
  }
  var filters = {
    all: function () { return true; },
    exposed: function (r) { return r.exposed > 0; },
    newly: function (r) { return r.newly > 0 || r.newlyUnv > 0; },
    unverified: function (r) { return r.unverified > 0; },
    stale: function (r) { return r.stale; },
    clean: function (r) { return !r.exposed && !r.unverified; }
  };
  function apply() {
    var text = q.value.trim().toLowerCase(), keep = filters[show.value] || filters.all;
    matching = order.filter(function (r) { return keep(r) && (text === "" || r.hay.indexOf(text) >= 0); });
    renderRows(true);
  }
  function sortBy(key) {
    sortDir = sortKey === key ? -sortDir : 1;
    sortKey = key;
    var get = keys[key];
    if (get === null) {
      order = sites.slice().sort(worstFirst);
      if (sortDir < 0) order.reverse();
    } else {
      order = quarnelTable.sortedBy(sites, get, worstFirst, sortDir);
    }
    quarnelTable.markSorted("#sites thead th[aria-sort]", key, sortDir);
    apply();
  }
  document.querySelectorAll("#sites thead th button").forEach(function (b) {
    b.addEventListener("click", function () { sortBy(b.parentNode.dataset.key); });
  });
  q.addEventListener("input", apply);
  show.addEventListener("change", apply);
  more.addEventListener("click", function () { renderRows(false); });
  window.quarnelCampaign = {apply: apply, sortBy: sortBy};
  apply();
})();
