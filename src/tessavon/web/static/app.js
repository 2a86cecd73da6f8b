// The explorer's page: it speaks only to the server that served it (docs/web.md lists the API).
"use strict";

const FIGURES = [
  ["plhiv", "People living with HIV", "count"],
  ["new_infections", "New infections", "count"],
  ["hiv_deaths", "HIV deaths", "count"],
  ["prevalence_15_49", "Prevalence 15-49 (%)", "percent"],
  ["incidence_15_49", "Incidence 15-49 (per 1,000)", "permille"],
  ["art_coverage_15plus", "Treatment coverage 15+ (%)", "percent"],
];
const COLOURS = ["#1d2733", "#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                 "#8c564b", "#e377c2", "#17becf", "#bcbd22", "#7f7f7f"];
// What a change row may edit: label, and how its year table becomes field values.
const KINDS = {
  art_coverage: "Adults on treatment: coverage (fraction 0-1)",
  art_count: "Adults on treatment: number of people",
  child_share: "Children on treatment: share of those in need (0-1)",
  child_count: "Children on treatment: number",
  pmtct_percent: "Prevention of transmission to children: % of mothers",
  incidence_multiplier: "Adult incidence: multiplier of the base",
  transmission_rate: "Transmission rate",
  other: "Another input field (value by year)",
};

const state = { limits: null, inputs: "example", loaded: null, scenarios: [], result: null,
                fit: null, fitPoll: null, nextId: 1 };

const $ = (id) => document.getElementById(id);

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "text") node.textContent = v;
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else if (v !== null && v !== undefined && v !== false) node.setAttribute(k, v);
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

function showError(message) {
  const box = $("error");
  box.textContent = message;
  box.hidden = !message;
}

async function api(path, options) {
  let response;
  try {
    response = await fetch(path, Object.assign({ credentials: "same-origin" }, options || {}));
  } catch (e) {
    throw new Error("the server cannot be reached (" + e.message + ")");
  }
  let body = null;
  try { body = await response.json(); } catch (e) { body = null; }
  if (!response.ok) {
    const err = new Error(body && body.error ? body.error : "the server answered " + response.status);
    err.body = body;
    throw err;
  }
  return body;
}

// ---- Country

function fmt(v, digits) {
  if (v === null || v === undefined || !isFinite(v)) return "–";
  return Number(v).toLocaleString("en", { maximumFractionDigits: digits === undefined ? 0 : digits });
}

function showCountry(described) {
  state.loaded = described;
  const s = described.summary;
  const dl = el("dl");
  const add = (k, v) => { dl.append(el("dt", { text: k }), el("dd", { text: v })); };
  add("Inputs", described.name);
  add("Years", s.first_year + "–" + s.last_year + " (" + s.years.length + " years)");
  if (s.base_population !== undefined) add("Population in " + s.first_year, fmt(s.base_population));
  if (s.incidence_peak !== undefined)
    add("Adult incidence", "peaks at " + fmt(1000 * s.incidence_peak, 2) + " per 1,000 a year in " + s.incidence_peak_year);
  if (s.art_start_year !== undefined) add("Treatment starts", String(s.art_start_year));
  const ser = s.series;
  const last = s.years.length - 1;
  if (ser.adults_on_art) {
    const pct = ser.adults_on_art_is_percent && ser.adults_on_art_is_percent[0][last] === 1;
    add("Adults on treatment in " + s.last_year, ser.adults_on_art.map(
      (row) => pct ? fmt(100 * row[last], 1) + " %" : fmt(row[last])).join(" (men), ") + (ser.adults_on_art.length > 1 ? " (women)" : ""));
  }
  if (ser.hc_art_val) {
    const pct = ser.hc_art_isperc && ser.hc_art_isperc[last] === 1;
    add("Children on treatment in " + s.last_year, pct ? fmt(100 * ser.hc_art_val[0][last], 1) + " % of those in need" : fmt(ser.hc_art_val[0][last]));
  }
  if (ser.PMTCT) {
    const total = ser.PMTCT.reduce((a, row) => a + row[last], 0);
    const pct = ser.PMTCT_input_is_percent && ser.PMTCT_input_is_percent[last] === 1;
    add("Prevention for mothers in " + s.last_year, pct ? fmt(total, 1) + " % of mothers" : fmt(total) + " mothers");
  }
  $("summary").replaceChildren(dl);
  const list = $("warnings");
  list.replaceChildren(...described.warnings.map((w) => el("li", { text: w })));
  if (!described.warnings.length) list.append(el("li", { class: "none", text: "No input warnings." }));
  renderScenarios();
}

async function loadCountry(id) {
  showError("");
  const described = await api("/api/inputs/" + encodeURIComponent(id));
  state.inputs = id;
  clearFit();
  showCountry(described);
}

function countryOption(id, name) {
  return el("option", { value: id, text: name });
}

function megabytes(n) { return String(Number((n / 1048576).toPrecision(6))) + " MB"; }

async function upload(file) {
  showError("");
  if (state.limits && file.size > state.limits.upload_bytes) {
    // The server's own refusal, without sending the file first.
    showError("the upload is larger than the limit of " + megabytes(state.limits.upload_bytes));
    $("upload").value = "";
    return;
  }
  $("status").textContent = "Reading " + file.name + " …";
  const form = new FormData();
  form.append("file", file, file.name);
  try {
    const described = await api("/api/inputs", { method: "POST", body: form });
    const select = $("country-select");
    select.append(countryOption(described.id, described.name + " (uploaded)"));
    select.value = described.id;
    state.inputs = described.id;
    clearFit();
    showCountry(described);
    $("status").textContent = "Loaded " + described.name + ".";
  } catch (e) {
    $("status").textContent = "";
    showError(e.message);
  } finally {
    $("upload").value = "";
  }
}

// ---- Scenarios

function newChange() {
  return { kind: "art_coverage", field: "", from: null, by: null, value: null, table: {} };
}

function addScenario() {
  const max = state.limits ? state.limits.scenarios - 1 : 10;
  if (state.scenarios.length >= max) {
    showError("At most " + max + " scenarios besides the base.");
    return;
  }
  const id = state.nextId++;
  state.scenarios.push({ id: id, name: "Scenario " + id, changes: [newChange()] });
  renderScenarios();
}

function baseSeries(name) {
  return state.loaded && state.loaded.summary.series[name];
}

function years() { return state.loaded ? state.loaded.summary.years : []; }

function seriesAt(name, i) {
  // A series' value in year index i: the value of a series by year alone, else the mean
  // over its rows (both sexes, say).
  const ser = baseSeries(name);
  if (!ser) return null;
  if (!Array.isArray(ser[0])) return ser[i];
  return ser.reduce((a, r) => a + r[i], 0) / ser.length;
}

function fieldsWithYear() { return state.loaded ? state.loaded.summary.fields : []; }

function startValue(change, y) {
  // The base's value where the series starts changing, in the change's units; null where
  // the base is in other units (then the target applies from the first year).
  const i = years().indexOf(y);
  if (i < 0) return null;
  const ser = (n) => baseSeries(n);
  const mean = (rows) => rows.reduce((a, r) => a + r[i], 0) / rows.length;
  switch (change.kind) {
    case "art_coverage":
    case "art_count": {
      const flag = ser("adults_on_art_is_percent");
      const want = change.kind === "art_coverage" ? 1 : 0;
      if (!ser("adults_on_art") || !flag || flag.some((r) => r[i] !== want)) return null;
      return mean(ser("adults_on_art"));
    }
    case "child_share":
    case "child_count": {
      const flag = ser("hc_art_isperc");
      const want = change.kind === "child_share" ? 1 : 0;
      if (!ser("hc_art_val") || !flag || flag[i] !== want) return null;
      return ser("hc_art_val")[0][i];
    }
    case "pmtct_percent": {
      const flag = ser("PMTCT_input_is_percent");
      if (!ser("PMTCT") || !flag || flag[i] !== 1) return null;
      return ser("PMTCT").reduce((a, r) => a + r[i], 0);
    }
    case "incidence_multiplier": return 1;
    case "transmission_rate": return seriesAt("transmission_rate", i);
    default: return null;
  }
}

function fillTable(change) {
  // The year table from the form: a line from the start value to the target, then flat.
  change.table = {};
  const ys = years();
  if (change.from === null || change.value === null || !isFinite(change.value)) return;
  const by = change.by === null || change.by < change.from ? change.from : change.by;
  const start = startValue(change, change.from);
  for (const y of ys) {
    if (y < change.from) continue;
    let v = change.value;
    if (start !== null && y < by && by > change.from) {
      v = start + (change.value - start) * (y - change.from) / (by - change.from);
    }
    change.table[y] = v;
  }
}

function changeFields(change) {
  // The API's changes of one row: {FIELD: {"YEAR": value}}.
  const out = {};
  const put = (f, y, v) => { (out[f] = out[f] || {})[String(y)] = v; };
  const ys = years();
  for (const [yText, v] of Object.entries(change.table)) {
    const y = Number(yText);
    const i = ys.indexOf(y);
    if (i < 0 || v === null || v === "" || !isFinite(v)) continue;
    switch (change.kind) {
      case "art_coverage": put("adults_on_art", y, v); put("adults_on_art_is_percent", y, 1); break;
      case "art_count": put("adults_on_art", y, v); put("adults_on_art_is_percent", y, 0); break;
      case "child_share":
      case "child_count": {
        const base = baseSeries("hc_art_val");
        put("hc_art_val", y, base.map((row, g) => (g === 0 ? v : row[i])));
        put("hc_art_isperc", y, change.kind === "child_share" ? 1 : 0);
        break;
      }
      case "pmtct_percent": {
        const base = baseSeries("PMTCT");
        const from = ys.indexOf(change.from);
        const flag = baseSeries("PMTCT_input_is_percent");
        const total = base.reduce((a, r) => a + r[from], 0);
        // The regimens keep their shares of the first changed year (all on the last where none).
        const shares = (flag && flag[from] === 1 && total > 0) ? base.map((r) => r[from] / total)
          : base.map((r, k) => (k === base.length - 1 ? 1 : 0));
        put("PMTCT", y, shares.map((s) => s * v));
        put("PMTCT_input_is_percent", y, 1);
        break;
      }
      case "incidence_multiplier": put("total_rate", y, baseSeries("total_rate")[i] * v); break;
      case "transmission_rate": put("transmission_rate", y, v); break;
      default: if (change.field) put(change.field, y, v);
    }
  }
  return out;
}

function numberOrNull(text) {
  if (text === "" || text === null) return null;
  const v = Number(text);
  return isFinite(v) ? v : NaN;
}

function renderChange(scenario, change, k, n) {
  const tag = n + "-" + (k + 1);
  const ys = years();
  const kinds = Object.entries(KINDS).filter(([key]) => key !== "transmission_rate" || baseSeries("transmission_rate"));
  const kind = el("select", { "data-testid": "change-kind-" + tag, onchange: (e) => {
    change.kind = e.target.value; fillTable(change); renderScenarios(); } },
    ...kinds.map(([key, label]) => el("option", { value: key, text: label, selected: key === change.kind })));
  const parts = [el("label", {}, "Change ", kind)];
  if (change.kind === "other") {
    const select = el("select", { "data-testid": "change-field-" + tag, onchange: (e) => {
      change.field = e.target.value; renderScenarios(); } },
      el("option", { value: "", text: "(choose a field)" }),
      ...fieldsWithYear().map((f) => el("option", { value: f.name, text: f.name + " – " + f.long_name, selected: f.name === change.field })));
    parts.push(el("label", {}, "Field ", select));
  }
  const yearInput = (key, label, testid) => el("label", {}, label, el("input", {
    type: "number", min: ys[0], max: ys[ys.length - 1], step: 1, value: change[key] === null ? "" : change[key],
    "data-testid": testid + "-" + tag,
    onchange: (e) => { change[key] = numberOrNull(e.target.value); fillTable(change); renderScenarios(); } }));
  parts.push(yearInput("from", "from ", "change-from"));
  if (change.kind !== "other") parts.push(yearInput("by", " reaching the target by ", "change-by"));
  parts.push(el("label", {}, " target ", el("input", {
    type: "number", step: "any", value: change.value === null ? "" : change.value,
    "data-testid": "change-value-" + tag,
    onchange: (e) => { change.value = numberOrNull(e.target.value); fillTable(change); renderScenarios(); } })));
  parts.push(el("button", { type: "button", "data-testid": "remove-change-" + tag, onclick: () => {
    scenario.changes.splice(k, 1); renderScenarios(); }, text: "Remove change" }));
  const rows = Object.entries(change.table).map(([y, v]) => el("tr", {},
    el("th", { text: y }), el("td", {}, el("input", {
      type: "number", step: "any", value: v, "data-year": y,
      onchange: (e) => { change.table[y] = numberOrNull(e.target.value); } }))));
  const table = el("div", { class: "year-scroll" }, el("table", { class: "years", "data-testid": "year-table-" + tag },
    el("thead", {}, el("tr", {}, el("th", { text: "Year" }), el("th", { text: "Value" }))),
    el("tbody", {}, ...rows)));
  return el("div", { class: "change" }, ...parts, rows.length ? table : el("p", { class: "hint", text: "Give a first year and a target to fill the year table." }));
}

function renderScenarios() {
  const list = $("scenario-list");
  const cards = [el("div", { class: "scenario", "data-testid": "scenario-base" },
    el("strong", { text: "Base" }), " – the inputs as loaded")];
  state.scenarios.forEach((scenario, i) => {
    const n = i + 1;
    const name = el("input", { type: "text", value: scenario.name, maxlength: 80,
      "data-testid": "scenario-name-" + n, onchange: (e) => { scenario.name = e.target.value; } });
    const changes = scenario.changes.map((c, k) => renderChange(scenario, c, k, n));
    cards.push(el("div", { class: "scenario", "data-testid": "scenario-" + n },
      el("label", {}, "Name ", name),
      el("button", { type: "button", "data-testid": "add-change-" + n, text: "Add a change",
        onclick: () => { scenario.changes.push(newChange()); renderScenarios(); } }),
      el("button", { type: "button", "data-testid": "remove-scenario-" + n, text: "Remove scenario",
        onclick: () => { state.scenarios.splice(i, 1); renderScenarios(); } }),
      ...changes));
  });
  list.replaceChildren(...cards);
}

function requestBody() {
  const scenarios = [{ name: "Base", changes: {} }];
  for (const s of state.scenarios) {
    const changes = {};
    for (const c of s.changes) {
      for (const [f, byYear] of Object.entries(changeFields(c))) {
        changes[f] = Object.assign(changes[f] || {}, byYear);
      }
    }
    scenarios.push({ name: s.name, changes: changes });
  }
  const body = { inputs: state.inputs, scenarios: scenarios };
  if (state.fit && state.fit.status === "done") body.fit = state.fit.id;
  return body;
}

async function run() {
  showError("");
  $("status").textContent = "Running …";
  $("run").disabled = true;
  const started = performance.now();
  try {
    const body = requestBody();
    const result = await api("/api/project", { method: "POST", headers: { "content-type": "application/json" },
                                               body: JSON.stringify(body) });
    state.result = result;
    showResults();
    const warned = result.scenarios.filter((s) => s.warnings.length);
    $("status").textContent = "Done in " + Math.round(performance.now() - started) + " ms." +
      (warned.length ? " Warnings: " + warned.map((s) => s.name + ": " + s.warnings.join("; ")).join(" | ") : "");
  } catch (e) {
    $("status").textContent = "";
    showError(e.message);
  } finally {
    $("run").disabled = false;
  }
}

// ---- Results

function scale(kind, v) {
  if (v === null || v === undefined) return null;
  return kind === "percent" ? 100 * v : kind === "permille" ? 1000 * v : v;
}

function ticks(lo, hi, n) {
  const span = hi - lo || Math.abs(hi) || 1;
  const step0 = span / n;
  const mag = Math.pow(10, Math.floor(Math.log10(step0)));
  const step = [1, 2, 2.5, 5, 10].map((m) => m * mag).find((s) => s >= step0) || step0;
  const out = [];
  for (let t = Math.ceil(lo / step) * step; t <= hi + 1e-9 * span; t += step) out.push(t);
  return out;
}

function tickLabel(v) {
  const a = Math.abs(v);
  if (a >= 1e6) return (v / 1e6).toLocaleString("en", { maximumFractionDigits: 1 }) + "M";
  if (a >= 1e3) return (v / 1e3).toLocaleString("en", { maximumFractionDigits: 1 }) + "k";
  return v.toLocaleString("en", { maximumFractionDigits: 2 });
}

const SVG = "http://www.w3.org/2000/svg";
function svg(tag, attrs, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
  if (text !== undefined) node.textContent = text;
  return node;
}

function drawFigure(column, title, kind, result) {
  const W = 380, H = 240, L = 52, R = 18, T = 22, B = 28;
  const ys = result.years;
  let lo = Infinity, hi = -Infinity;
  const series = result.scenarios.map((s) => s.indicators[column].map((v) => scale(kind, v)));
  const bands = result.scenarios.map((s) => s.bands && s.bands[column] ?
    s.bands[column].map((q) => q.map((v) => scale(kind, v))) : null);
  for (const line of series.concat(bands.filter(Boolean).flatMap((b) => [b[0], b[2]]))) {
    for (const v of line) if (v !== null) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  }
  if (result.extra !== undefined && isFinite(result.extra)) hi = Math.max(hi, result.extra);
  if (!isFinite(lo)) { lo = 0; hi = 1; }
  lo = Math.min(0, lo);
  if (hi <= lo) hi = lo + 1;
  const x = (y) => L + (W - L - R) * (y - ys[0]) / Math.max(1, ys[ys.length - 1] - ys[0]);
  const yv = (v) => T + (H - T - B) * (1 - (v - lo) / (hi - lo));
  const root = svg("svg", { viewBox: "0 0 " + W + " " + H, role: "img", "aria-label": title });
  root.scaleOf = { x: x, y: yv };
  root.append(svg("text", { x: L, y: 14, class: "title" }, title));
  for (const t of ticks(lo, hi, 4)) {
    root.append(svg("line", { x1: L, x2: W - R, y1: yv(t), y2: yv(t), class: "grid" }));
    root.append(svg("text", { x: L - 4, y: yv(t) + 4, "text-anchor": "end" }, tickLabel(t)));
  }
  for (const t of ticks(ys[0], ys[ys.length - 1], 6)) {
    root.append(svg("text", { x: x(t), y: H - 10, "text-anchor": "middle" }, String(Math.round(t))));
  }
  root.append(svg("line", { x1: L, x2: W - R, y1: H - B, y2: H - B, class: "axis" }));
  root.append(svg("line", { x1: L, x2: L, y1: T, y2: H - B, class: "axis" }));
  const path = (values) => {
    let d = "", pen = false;
    values.forEach((v, i) => {
      if (v === null) { pen = false; return; }
      d += (pen ? "L" : "M") + x(ys[i]).toFixed(1) + "," + yv(v).toFixed(1);
      pen = true;
    });
    return d;
  };
  bands.forEach((b, k) => {
    if (!b) return;
    const idx = ys.map((_, i) => i).filter((i) => b[0][i] !== null && b[2][i] !== null);
    if (!idx.length) return;
    const pts = idx.map((i) => x(ys[i]).toFixed(1) + "," + yv(b[2][i]).toFixed(1))
      .concat(idx.slice().reverse().map((i) => x(ys[i]).toFixed(1) + "," + yv(b[0][i]).toFixed(1)));
    root.append(svg("polygon", { points: pts.join(" "), fill: COLOURS[k % COLOURS.length], "fill-opacity": 0.15, stroke: "none" }));
  });
  series.forEach((values, k) => {
    root.append(svg("path", { d: path(values), fill: "none", stroke: COLOURS[k % COLOURS.length],
      "stroke-width": k === 0 ? 2 : 1.6, "data-scenario": result.scenarios[k].name }));
  });
  // Legend
  result.scenarios.forEach((s, k) => {
    const ly = T + 4 + 13 * k;
    root.append(svg("line", { x1: L + 8, x2: L + 22, y1: ly, y2: ly, stroke: COLOURS[k % COLOURS.length], "stroke-width": 2 }));
    root.append(svg("text", { x: L + 26, y: ly + 4 }, s.name + (s.bands ? " (fit, 95 % band)" : "")));
  });
  return el("div", { class: "figure", "data-testid": "figure-" + column }, root);
}

function drawFit(job) {
  // Each group of the data: the fitted prevalence (median, 95 % band) and the data with
  // their 95 % intervals.
  const figures = Object.keys(job.groups).map((group, k) => {
    const band = job.groups[group];
    const points = job.data.filter((d) => d.group === group);
    const result = { years: job.years, extra: Math.max(...points.map((d) => 100 * d.upper)),
                     scenarios: [{ name: "Fitted " + group, indicators: { fit: band[1] }, bands: { fit: band } }] };
    const figure = drawFigure("fit", "Prevalence " + group + " (%): fit and data", "percent", result);
    const node = figure.querySelector("svg");
    const at = node.scaleOf;
    for (const d of points) {
      node.append(svg("line", { x1: at.x(d.year), x2: at.x(d.year), y1: at.y(100 * d.lower),
                                y2: at.y(100 * d.upper), stroke: "#d62728", "stroke-width": 1.5 }));
      node.append(svg("circle", { cx: at.x(d.year), cy: at.y(100 * d.prevalence), r: 3,
                                  fill: "#d62728", "data-year": d.year }));
    }
    figure.setAttribute("data-testid", "figure-fit-" + (k + 1));
    return figure;
  });
  $("fit-figures").replaceChildren(...figures);
}

function showResults() {
  const result = state.result;
  $("figures").replaceChildren(...FIGURES.map(([c, t, k]) => drawFigure(c, t, k, result)));
  const diff = $("differences");
  diff.replaceChildren(el("thead", {}, el("tr", {}, el("th", { text: "Scenario" }),
    el("th", { text: "Infections averted" }), el("th", { text: "HIV deaths averted" }))),
    el("tbody", {}, ...result.scenarios.slice(1).map((s) => el("tr", { "data-scenario": s.name },
      el("th", { text: s.name }), el("td", { text: fmt(s.infections_averted), "data-value": s.infections_averted }),
      el("td", { text: fmt(s.deaths_averted), "data-value": s.deaths_averted })))));
  const select = $("table-scenario");
  const previous = select.value;
  select.replaceChildren(...result.scenarios.map((s, i) => el("option", { value: i, text: s.name })));
  const last = String(result.scenarios.length - 1);
  select.value = previous !== "" && Number(previous) < result.scenarios.length && previous !== "0" ? previous : last;
  showTable();
}

function showTable() {
  const result = state.result;
  if (!result) return;
  const i = Number($("table-scenario").value || 0);
  const scenario = result.scenarios[i];
  const columns = Object.keys(scenario.indicators);
  const head = el("tr", {}, el("th", { text: "year" }), ...columns.map((c) => el("th", { text: c, "data-column": c })));
  const rows = result.years.map((y, r) => el("tr", { "data-year": y }, el("th", { text: String(y) }),
    ...columns.map((c) => {
      const v = scenario.indicators[c][r];
      const frac = /prevalence|incidence|coverage/.test(c);
      return el("td", { "data-column": c, "data-value": v === null ? "" : String(v),
                        text: v === null ? "–" : frac ? (100 * v).toFixed(2) + " %" : fmt(v) });
    })));
  $("indicator-table").replaceChildren(el("thead", {}, head), el("tbody", {}, ...rows));
  $("indicator-table").setAttribute("data-scenario", scenario.name);
  const q = "?scenario=" + i;
  const base = "/api/runs/" + encodeURIComponent(result.run) + "/";
  const links = { "download-indicators": "indicators.csv" + q, "download-results": "results.nc" + q,
                  "download-script": "script.py" + q, "download-figure": "figure.png" };
  for (const [id, href] of Object.entries(links)) {
    const a = $(id);
    a.href = base + href;
    a.classList.remove("disabled");
  }
}

// ---- Fit

function clearFit() {
  if (state.fitPoll) clearTimeout(state.fitPoll);
  if (state.fit && (state.fit.status === "waiting" || state.fit.status === "running")) {
    // A fit still running on the server is stopped there too.
    fetch("/api/fit/" + encodeURIComponent(state.fit.id), { method: "DELETE", credentials: "same-origin" })
      .catch(() => {});
  }
  state.fit = null;
  state.fitPoll = null;
  $("fit-summary").hidden = true;
  $("fit-figures").replaceChildren();
  $("fit-progress").hidden = true;
  $("fit-status").textContent = "";
  $("fit-cancel").disabled = true;
  $("fit-clear").disabled = true;
  $("fit-run").disabled = false;
}

async function startFit() {
  showError("");
  const file = $("fit-file").files[0];
  if (!file) { showError("Choose a CSV file of survey data first."); return; }
  const form = new FormData();
  form.append("inputs", state.inputs);
  form.append("draws", $("fit-draws").value || "");
  form.append("file", file, file.name);
  try {
    const job = await api("/api/fit", { method: "POST", body: form });
    state.fit = job;
    $("fit-run").disabled = true;
    $("fit-cancel").disabled = false;
    $("fit-progress").hidden = false;
    pollFit();
  } catch (e) { showError(e.message); }
}

async function pollFit() {
  if (!state.fit) return;
  const id = state.fit.id;
  let job;
  try {
    job = await api("/api/fit/" + encodeURIComponent(id));
    if (!state.fit || state.fit.id !== id) return;  // cancelled or replaced meanwhile
  } catch (e) {
    if (!state.fit || state.fit.id !== id) return;
    $("fit-status").textContent = "The fit failed.";
    $("fit-progress").hidden = true;
    $("fit-run").disabled = false;
    $("fit-cancel").disabled = true;
    state.fit = null;
    showError(e.message);
    return;
  }
  job.id = id;
  state.fit = job;
  const bar = $("fit-progress");
  if (job.total) { bar.max = job.total; bar.value = job.done; } else { bar.removeAttribute("value"); }
  $("fit-status").textContent = job.status === "done" ? "Fitted: the scenarios now run over its draws (press Run)." :
    job.status === "cancelled" ? "Cancelled." : "Fitting: " + job.stage + (job.total ? " (" + job.done + " of " + job.total + ")" : "") + ", " + job.seconds + " s";
  if (job.status === "done") {
    bar.hidden = true;
    $("fit-cancel").disabled = true;
    $("fit-clear").disabled = false;
    $("fit-run").disabled = false;
    const summary = $("fit-summary");
    summary.textContent = job.summary + (job.warnings.length ? "\n\nWarnings:\n" + job.warnings.join("\n") : "");
    summary.hidden = false;
    drawFit(job);
    run();
    return;
  }
  if (job.status === "cancelled") { clearFit(); $("fit-status").textContent = "Cancelled."; return; }
  state.fitPoll = setTimeout(pollFit, 300);
}

async function cancelFit() {
  if (!state.fit) return;
  clearFit();
  $("fit-status").textContent = "Cancelled.";
}

// ---- Start

async function start() {
  try {
    state.limits = await api("/api/limits");
    const select = $("country-select");
    select.replaceChildren(...state.limits.shared_inputs.map((s) => countryOption(s.id, s.name)));
    $("fit-draws").value = state.limits.fit_draws;
    $("fit-draws").max = state.limits.draws;
    const served = state.limits.shared_inputs.find((s) => s.id === "served");
    select.value = served ? "served" : "example";
    await loadCountry(select.value);
  } catch (e) { showError(e.message); }
  $("country-select").addEventListener("change", (e) => loadCountry(e.target.value).catch((err) => showError(err.message)));
  $("upload").addEventListener("change", (e) => { if (e.target.files[0]) upload(e.target.files[0]); });
  $("add-scenario").addEventListener("click", addScenario);
  $("run").addEventListener("click", run);
  $("table-scenario").addEventListener("change", showTable);
  $("fit-run").addEventListener("click", startFit);
  $("fit-cancel").addEventListener("click", cancelFit);
  $("fit-clear").addEventListener("click", () => { clearFit(); run(); });
  renderScenarios();
  document.body.setAttribute("data-ready", "1");
}

document.addEventListener("DOMContentLoaded", start);
