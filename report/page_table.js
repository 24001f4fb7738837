"use strict";
// What the site page and the campaign page share: sorting a table's rows by
// one column, ties and missing values (null, always last) kept in the page's
// own default order, and the headers' aria-sort set to match.  Each page's
// own script follows this one in the same inline script, strict as this is.
var quarnelTable = {
  sortedBy: function (rows, get, tie, dir) {
    var keyed = rows.map(function (r) { return {r: r, k: get(r)}; });
    keyed.sort(function (a, b) {
      if (a.k === b.k) return tie(a.r, b.r);
      if (a.k === null) return 1;
      if (b.k === null) return -1;
      return (a.k < b.k ? -1 : 1) * dir;
    });
    return keyed.map(function (x) { return x.r; });
  },
  markSorted: function (headers, key, dir) {
    document.querySelectorAll(headers).forEach(function (th) {
      th.setAttribute("aria-sort", th.dataset.key === key ? (dir > 0 ? "ascending" : "descending") : "none");
    });
  }
};
