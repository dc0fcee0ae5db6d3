// What the fleet page does with scripts on: the hosts' table sorts by a
// column when its header is clicked and a box filters its rows; on a large
// heat map, whose cells carry no title of their own (the page would be too
// large), a cell gets its title when the pointer first reaches it. On the
// page of a large fleet, the hosts ok in every phase are drawn on a canvas
// and their rows of the table made when asked for (or when the filter is
// used), from the page's compact data. Without this script the page shows
// the same figures, but the ok hosts of a large fleet by class only.
(function () {
  "use strict";

  var okSource = document.getElementById("ok-data");
  var ok = okSource ? JSON.parse(okSource.textContent) : null;
  var okBuilt = false;
  var SOURCES = { host: "of its own checks", fleet: "the fleet's typical host's",
    "class": "its class's typical host's", blend: "its own, leaning on its class's typical host's" };

  // A trend line from a host's colour steps in one phase, as the table's own
  // (a tenfold view box), against its reference (the middle step).
  var trend = function (cells) {
    var svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
    svg.setAttribute("class", "spark");
    svg.setAttribute("width", "80");
    svg.setAttribute("height", "20");
    svg.setAttribute("viewBox", "0 0 800 200");
    svg.setAttribute("aria-hidden", "true");
    var steps = ok.palette.length - 1;
    var step = 750 / Math.max(1, cells.length - 1);
    var reference = document.createElementNS(svg.namespaceURI, "path");
    reference.setAttribute("class", "ref");
    reference.setAttribute("d", "M0 100H800");
    svg.appendChild(reference);
    var d = "";
    var pen = "M";
    for (var index = 0; index < cells.length; index++) {
      var code = cells.charCodeAt(index) - 65;
      if (code < 0 || code > steps) {
        pen = "M";
        continue;
      }
      d += pen + Math.round(25 + index * step) + " " + Math.round(175 - code / steps * 150);
      pen = "L";
    }
    var line = document.createElementNS(svg.namespaceURI, "path");
    line.setAttribute("d", d);
    svg.appendChild(line);
    return svg;
  };

  var cell = function (text, sortBy, css, title) {
    var made = document.createElement("td");
    made.textContent = text;
    if (sortBy !== undefined && sortBy !== null) {
      made.setAttribute("data-v", sortBy);
    }
    if (css) {
      made.className = css;
    }
    if (title) {
      made.title = title;
    }
    return made;
  };

  // The rows of the hosts ok in every phase, as the page's own rows.
  var buildOkRows = function () {
    if (!ok || okBuilt) {
      return;
    }
    okBuilt = true;
    var body = document.getElementById("hosts").tBodies[0];
    var checks = ok.checks.length;
    var fragment = document.createDocumentFragment();
    ok.hosts.forEach(function (host, row) {
      var tr = document.createElement("tr");
      tr.id = "host-" + ok.anchors[row];
      tr.className = "s-ok";
      tr.setAttribute("data-host", host);
      tr.setAttribute("data-status", "ok");
      var name = cell(host, null, "name", host);
      tr.appendChild(name);
      tr.appendChild(cell(ok.classes[ok["class"][row]], null, "text"));
      var status = cell("", "2", "text");
      var badge = document.createElement("span");
      badge.className = "badge s-ok";
      badge.textContent = "ok";
      status.appendChild(badge);
      tr.appendChild(status);
      ok.figures[row].split(";").forEach(function (phase, position) {
        var figures = phase.split("|");
        var band = figures[6] ? "ok, within its band of " + figures[6] + "%" : "ok";
        tr.appendChild(cell(figures[0], figures[0] === "-" ? "" : null, "first"));
        tr.appendChild(cell(figures[1], figures[1] === "-" ? "" : null));
        tr.appendChild(cell(figures[2], figures[3], "", band));
        tr.appendChild(cell(figures[4], figures[5], "", figures[6] ? "band " + figures[6]
          + "% (" + figures[7] + "); noise " + (SOURCES[figures[8]] || "") : ""));
        var line = document.createElement("td");
        line.appendChild(trend(ok.cells[position].substr(row * checks, checks)));
        tr.appendChild(line);
      });
      fragment.appendChild(tr);
    });
    body.appendChild(fragment);
    var note = document.getElementById("ok-rows");
    if (note) {
      note.hidden = true;
    }
  };

  var toTarget = function () {
    var id = decodeURIComponent(location.hash.slice(1));
    if (ok && id && !document.getElementById(id) && /^host-\d+$/.test(id)) {
      buildOkRows();
      var target = document.getElementById(id);
      if (target) {
        target.scrollIntoView();
      }
    }
  };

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
      buildOkRows();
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

  if (ok) {
    var show = document.getElementById("ok-show");
    if (show) {
      show.hidden = false;
      show.addEventListener("click", buildOkRows);
    }
    Array.prototype.forEach.call(document.querySelectorAll(".script-off"), function (item) {
      item.hidden = true;
    });
    window.addEventListener("hashchange", toTarget);
    toTarget();
    drawOk();
  }

  // The ok hosts' heat map: a pixel row per host (or per few hosts, their
  // worst cell), the columns of the heat map above.
  function drawOk() {
    var canvas = document.getElementById("ok-heat");
    var left = Number(canvas.getAttribute("data-left"));
    var panel = Number(canvas.getAttribute("data-panel"));
    var width = Number(canvas.getAttribute("data-cell"));
    var checks = ok.checks.length;
    var group = ok.rows_per_pixel;
    var hosts = ok.hosts.length;
    var rows = Math.ceil(hosts / group);
    // Room on the right for the classes' names.
    var names = left + panel * ok.phases.length;
    canvas.width = names + 320;
    canvas.height = rows;
    canvas.style.height = rows + "px";
    var colour = function (text) {
      return [parseInt(text.substr(1, 2), 16), parseInt(text.substr(3, 2), 16),
        parseInt(text.substr(5, 2), 16)];
    };
    var palette = ok.palette.map(colour);
    var none = colour(ok.no_reference);
    var empty = colour(ok.no_rate);
    // A cell's rank, worst first: the lowest step, then no reference, no rate.
    var rank = function (code) {
      return code >= 65 && code < 65 + palette.length ? code - 65 : code === 110 ? 1000 : 2000;
    };
    var context = canvas.getContext("2d");
    var image = context.createImageData(canvas.width, rows);
    var pixels = image.data;
    ok.cells.forEach(function (cells, phase) {
      for (var row = 0; row < rows; row++) {
        for (var check = 0; check < checks; check++) {
          var worst = 3000;
          var code = 0;
          for (var member = row * group; member < Math.min(hosts, (row + 1) * group); member++) {
            var here = cells.charCodeAt(member * checks + check);
            if (rank(here) < worst) {
              worst = rank(here);
              code = here;
            }
          }
          var rgb = worst < 1000 ? palette[code - 65] : worst === 1000 ? none : empty;
          var x0 = left + phase * panel + check * width;
          for (var x = x0; x < x0 + width - 1; x++) {
            var at = (row * canvas.width + x) * 4;
            pixels[at] = rgb[0];
            pixels[at + 1] = rgb[1];
            pixels[at + 2] = rgb[2];
            pixels[at + 3] = 255;
          }
        }
      }
    });
    context.putImageData(image, 0, 0);
    // Each class's name at its first row, right of the panels, and a line
    // above it.
    context.font = "11px system-ui, sans-serif";
    context.fillStyle = "#1b1b1b";
    ok["class"].forEach(function (name, member) {
      if (member > 0 && ok["class"][member - 1] === name) {
        return;
      }
      var row = Math.floor(member / group);
      context.fillRect(left, row, names - left, 1);
      context.fillText(ok.classes[name].slice(0, 50), names + 4, Math.min(rows - 2, row + 12));
    });
    canvas.hidden = false;
    var said = document.getElementById("ok-cell");
    canvas.addEventListener("mousemove", function (event) {
      var box = canvas.getBoundingClientRect();
      var x = (event.clientX - box.left) * canvas.width / box.width - left;
      var row = Math.floor((event.clientY - box.top) * canvas.height / box.height);
      var phase = Math.floor(x / panel);
      var check = Math.floor((x - phase * panel) / width);
      if (x < 0 || phase >= ok.phases.length || check >= checks || row < 0 || row >= rows) {
        return;
      }
      var first = row * group;
      var last = Math.min(hosts, first + group) - 1;
      var steps = [];
      for (var member = first; member <= last; member++) {
        var code = ok.cells[phase].charCodeAt(member * checks + check) - 65;
        var change = Math.round((code / (palette.length - 1) - 0.5) * 2 * ok.range * 100);
        steps.push(code >= 0 && code < palette.length ? (change > 0 ? "+" : "") + change + "%"
          : code === 110 - 65 ? "no reference" : "no rate");
      }
      var text = (first === last ? ok.hosts[first] : ok.hosts[first] + " \u2026 "
        + ok.hosts[last]) + " (" + ok.classes[ok["class"][first]] + ") \u00b7 " + ok.phases[phase]
        + " \u00b7 " + ok.checks[check] + ": about " + steps.join(", ")
        + " against its reference";
      canvas.title = text;
      said.textContent = text;
    });
  }
}());
