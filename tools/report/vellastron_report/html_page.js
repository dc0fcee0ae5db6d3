// What the fleet page does with scripts on: the hosts' table sorts by a
// column when its header is clicked and a box filters its rows; on a large
// heat map, whose cells carry no title of their own (the page would be too
// large), a cell gets its title when the pointer first reaches it. Without
// this script the page shows the same figures.
(function () {
  "use strict";

  var table = document.getElementById("hosts");
  if (table) {
    var body = table.tBodies[0];
    var headers = Array.prototype.slice.call(table.querySelectorAll("th[data-column]"));
    var sortKey = function (row, column, numeric) {
      var cell = row.cells[column];
      var value = cell.hasAttribute("data-v") ? cell.getAttribute("data-v") : cell.textContent;
      if (!numeric) {
        return value;
      }
      var number = value === "" ? NaN : Number(value);
      return isNaN(number) ? null : number;
    };
    var sortBy = function (header) {
      var column = Number(header.getAttribute("data-column"));
      var numeric = header.getAttribute("data-sort") === "number";
      var ascending = header.getAttribute("aria-sort") !== "ascending";
      headers.forEach(function (other) {
        other.removeAttribute("aria-sort");
      });
      header.setAttribute("aria-sort", ascending ? "ascending" : "descending");
      var rows = Array.prototype.slice.call(body.rows).map(function (row, index) {
        return { row: row, index: index, key: sortKey(row, column, numeric) };
      });
      rows.sort(function (a, b) {
        // Rows without a figure go last in either direction; ties keep
        // their order.
        if (a.key === null || b.key === null) {
          return (a.key === null) - (b.key === null) || a.index - b.index;
        }
        var order = numeric ? a.key - b.key
          : a.key.localeCompare(b.key, undefined, { numeric: true });
        return (ascending ? order : -order) || a.index - b.index;
      });
      var fragment = document.createDocumentFragment();
      rows.forEach(function (item) {
        fragment.appendChild(item.row);
      });
      body.appendChild(fragment);
    };
    headers.forEach(function (header) {
      header.tabIndex = 0;
      header.title = "sort by this column";
      header.addEventListener("click", function () {
        sortBy(header);
      });
      header.addEventListener("keydown", function (event) {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          sortBy(header);
        }
      });
    });

    var box = document.getElementById("filter");
    var shown = document.getElementById("shown");
    box.closest(".filter").hidden = false;
    box.addEventListener("input", function () {
      var text = box.value.trim().toLowerCase();
      var count = 0;
      Array.prototype.forEach.call(body.rows, function (row) {
        var keep = !text || row.getAttribute("data-host").toLowerCase().indexOf(text) >= 0
          || row.getAttribute("data-status").indexOf(text) === 0;
        row.hidden = !keep;
        count += keep ? 1 : 0;
      });
      shown.textContent = text ? count + " of " + body.rows.length + " hosts" : "";
    });
  }

  var source = document.getElementById("heat-data");
  if (source) {
    var data = JSON.parse(source.textContent);
    var percent = function (value) {
      var negative = value < 0 || Object.is(value, -0);
      return (negative ? "-" : "+") + Math.abs(value).toFixed(1) + "%";
    };
    // The same words as the titles written into smaller pages. A phase's
    // cells are "RATE CHANGE[ REPEAT/REPEAT...]" by check, comma-separated.
    var title = function (host, phase, check) {
      var cell = data.cells[host][phase].split(",")[check].split(" ");
      var text = data.hosts[host] + " \u00b7 " + data.phases[phase] + " \u00b7 "
        + data.checks[check] + ": " + cell[0] + " M/s";
      text += cell[1] === "n" ? ", no reference" : ", " + percent(Number(cell[1]))
        + " against its reference " + data.references[host][phase] + " M/s";
      var repeats = cell.length > 2 ? cell[2].split("/") : [];
      text += repeats.length ? "; " + repeats.length + " repeats: " + repeats.join(", ")
        : "; 1 repeat";
      return text;
    };
    // A cell is <rect x> in its host's row (within the group of its colour);
    // its phase and check follow from x and the geometry that the heat map
    // states on its root.
    Array.prototype.forEach.call(document.querySelectorAll("svg.heatmap"), function (svg) {
      var left = Number(svg.getAttribute("data-left"));
      var panel = Number(svg.getAttribute("data-panel"));
      var width = Number(svg.getAttribute("data-cell"));
      svg.addEventListener("mouseover", function (event) {
        var cell = event.target;
        var row = cell.closest("g[data-row]");
        if (cell.tagName !== "rect" || !row || cell.firstChild) {
          return;
        }
        var x = cell.x.baseVal.value - left;
        var phase = Math.floor(x / panel);
        var made = document.createElementNS("http://www.w3.org/2000/svg", "title");
        made.textContent = title(Number(row.getAttribute("data-row")), phase,
          Math.round((x - phase * panel) / width));
        cell.appendChild(made);
      });
    });
  }
}());
