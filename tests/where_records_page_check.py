"""Opens the placement report's page from disk in headless Chromium and checks,
from the rendered page, what a learner sees at every step of the story
against that step's JSON:

- each place drawn with the address and value it had at that step, nothing
  drawn that the step does not hold, every arrow the step implies drawn, and
  no other; what the step gave back or ended drawn as gone;
- no two boxes overlap, no two labels overlap and no label lies on a box
  or across a region's border; no arrow runs through a box other than its
  own two ends, nor over a label; each arrow's label touches its arrow;
- one picture for the whole run: a box that lives in two consecutive steps
  moves at most 2 px, and every step draws static data and the heap, and
  main's frame while main runs, each where it was, grouped by region: each
  box inside its region, no region on another, the call stack's frames in
  call order in one column, growing one way all run; a region that holds
  nothing says so in the table and in the picture;
- in a 1280x800 window: no sideways scrolling, what each step made or
  changed in view, labels at least 11 px, no frame of a function that is
  not running, no two element arrows crossing, boxes held within 2 px;
- the step's line of code is marked and its caption shown;
- the text alternative lists every place with its address and value;
- at 390 px wide the picture's text is still at least 12 CSS px; at 768 px
  the header's buttons stay on one line;
- printed, the page holds every step, each with its own facts;
- #step=N&lang=... opens that step in that language, follows the address
  bar, and the buttons and keys move and keep it there;
- nothing is fetched from the network.

A screenshot of each step is saved, and of a growth step in Chinese.
Chromium is driven through the DevTools protocol on a pair of pipes
(--remote-debugging-pipe), so no port is opened.
"""

import base64
import json
import os
import re
import shutil
import subprocess
import tempfile

# What the current step shows, read from the rendered page. Works on any page
# that marks boxes g.box, arrows g.arrow (a path and a text label) and keeps
# what is not shown out of the layout (display: none).
SEE = r"""(() => {
  const rect = (e) => { const r = e.getBoundingClientRect();
    return [r.left, r.top, r.right, r.bottom]; };
  const shown = (e) => e.getClientRects().length > 0;
  const union = (rects) => rects.reduce((a, r) => [Math.min(a[0], r[0]),
      Math.min(a[1], r[1]), Math.max(a[2], r[2]), Math.max(a[3], r[3])]);
  const svg = [...document.querySelectorAll(".picture svg")].find(shown) ||
      [...document.querySelectorAll("svg")].find(
          (s) => shown(s) && s.querySelector(".box"));
  const boxes = svg ? [...svg.querySelectorAll("g.box")].filter(shown).map(
      (g) => ({id: g.id, what: g.dataset.what || "",
               classes: [...g.classList],
               text: [...g.querySelectorAll("text")].filter(shown)
                   .map((t) => t.textContent).join("\n"),
               rect: union([...g.querySelectorAll("rect, polygon")]
                   .filter(shown).map(rect))})) : [];
  const arrows = svg ? [...svg.querySelectorAll("g.arrow")].filter(shown).map(
      (g) => { const path = g.querySelector("path");
        const matrix = path.getScreenCTM();
        const length = path.getTotalLength();
        const points = [];
        for (let at = 0; at <= length; at += 2) {
          const p = path.getPointAtLength(at);
          const q = new DOMPoint(p.x, p.y).matrixTransform(matrix);
          points.push([q.x, q.y]);
        }
        const sampled = points.length;
        const ends = [...g.querySelectorAll("polygon, polyline")]
            .filter(shown).map(rect);
        if (ends.length) points.push(...ends.map(
            (r) => [(r[0] + r[2]) / 2, (r[1] + r[3]) / 2]));
        const label = [...g.querySelectorAll("text")].filter(shown);
        const m = matrix;
        return {id: g.id, classes: [...g.classList],
                d: path.getAttribute("d"),
                matrix: [m.a, m.b, m.c, m.d, m.e, m.f],
                source: g.dataset.source || g.id.split("-")[0],
                target: g.dataset.target || g.id.split("-").pop(),
                points, sampled,
                label: label.map((t) => t.textContent).join(" "),
                label_rect: label.length ? union(label.map(rect)) : null}; })
      : [];
  const texts = svg ? [...svg.querySelectorAll("text")].filter(shown).map(
      (t) => ({text: t.textContent, rect: rect(t),
               owner: (t.closest("g.box, g.node, g.arrow, g.cluster, g.band, "
                                 + "g.region") || {}).id || "",
               px: parseFloat(getComputedStyle(t).fontSize) *
                   t.getScreenCTM().a})) : [];
  // Regions by name: data-region, or else the name their id spells.
  const regions = svg ? [...svg.querySelectorAll("g.region")].filter(shown)
      .map((g) => ({id: g.id, name: g.dataset.region || g.id
          .replace(/^s\d+_[a-z]+_region_20/, "")
          .replace(/_([0-9a-f]{2})/g,
                   (m, h) => String.fromCharCode(parseInt(h, 16))),
        rect: rect(g.querySelector("rect, polygon")),
        label: [...g.querySelectorAll("text")].filter(shown)
            .map((t) => t.textContent).join(" ")})) : [];
  const current = [...document.querySelectorAll(".line.current")]
      .map((l) => l.dataset.source);
  const step = [...document.querySelectorAll("section.step")]
      .find(shown);
  const rows = (section) => section ? [...section.querySelectorAll(
      "table.facts tbody tr")].map((tr) => ({what: tr.dataset.what,
        region: tr.dataset.region,
        text: [...tr.cells].filter(shown).map((c) => c.innerText).join("\t"),
        gone: tr.classList.contains("gone")})) : [];
  return {lang: document.documentElement.lang, hash: location.hash,
          counter: (document.getElementById("counter") ||
                    document.getElementById("step-name") || {}).textContent,
          caption: step ? step.querySelector(".caption").innerText : "",
          sentences: step ? [...step.querySelectorAll(".caption .sentence")]
              .filter(shown).map((s) => ({layer: s.dataset.layer,
                badge: s.querySelector(".layer").innerText.trim(),
                text: s.querySelector(".said").innerText})) : [],
          picture_top: step ? step.querySelector(".picture")
              .getBoundingClientRect().top + window.scrollY : null,
          boxes, arrows, texts, regions, current, rows: rows(step),
          svg_width: svg ? svg.getBoundingClientRect().width : 0,
          svg_rect: svg ? rect(svg) : null,
          written: [...document.querySelectorAll("#written li, #report li")]
              .filter((li) => shown(li) && getComputedStyle(li)
                  .visibility !== "hidden").map((li) => li.textContent),
          printed: [...document.querySelectorAll("section.step")]
              .filter(shown).map((s) => ({number: Number(s.dataset.step),
                                          rows: rows(s),
                  pictures: [...s.querySelectorAll(".picture svg")]
                      .filter((p) => shown(p) &&
                          p.getBoundingClientRect().width > 0).length})),
          page_width: document.documentElement.scrollWidth,
          visible_boxes: [...document.querySelectorAll("g.box")].filter(shown)
              .length};
})()"""

HEADER = r"""(() => [...document.querySelectorAll("header button")].map((b) => {
  const r = b.getBoundingClientRect();
  const line = parseFloat(getComputedStyle(b).lineHeight) ||
               1.5 * parseFloat(getComputedStyle(b).fontSize);
  return {text: b.innerText, top: r.top, height: r.height, line}; }))()"""


class Chromium:
    """A headless Chromium with one page, driven over its DevTools pipe."""

    def __init__(self, folder):
        browser = shutil.which("chromium") or shutil.which("chromium-browser")
        if browser is None:
            raise AssertionError("chromium not found: install Debian's "
                                 "chromium package")
        to_browser, self.commands = os.pipe()
        self.answers, from_browser = os.pipe()

        def pipes_as_3_and_4():
            read_end, write_end = os.dup(to_browser), os.dup(from_browser)
            os.dup2(read_end, 3)
            os.dup2(write_end, 4)

        flags = ["--headless", "--remote-debugging-pipe", "--disable-gpu",
                 "--no-first-run", "--no-default-browser-check",
                 "--disable-background-networking", "--disable-sync",
                 "--disable-component-update", f"--user-data-dir={folder}"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium's sandbox refuses root
        self.process = subprocess.Popen(
            [browser, *flags, "about:blank"], pass_fds=(3, 4),
            preexec_fn=pipes_as_3_and_4, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser)
        os.close(from_browser)
        self.next_id = 0
        self.buffer = b""
        self.events = []
        self.session = None
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.call("Target.attachToTarget",
                                 targetId=page["targetId"],
                                 flatten=True)["sessionId"]

    def message(self):
        while b"\0" not in self.buffer:
            chunk = os.read(self.answers, 65536)
            if not chunk:
                raise AssertionError("Chromium ended")
            self.buffer += chunk
        text, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(text)

    def call(self, method, **params):
        self.next_id += 1
        request = {"id": self.next_id, "method": method, "params": params}
        if self.session:
            request["sessionId"] = self.session
        os.write(self.commands, json.dumps(request).encode() + b"\0")
        while True:
            answer = self.message()
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise AssertionError(f"{method}: {answer['error']}")
                return answer["result"]
            self.events.append(answer)

    def wait_for(self, event):
        while not any(e.get("method") == event for e in self.events):
            self.events.append(self.message())

    def run(self, expression):
        answer = self.call("Runtime.evaluate", expression=expression,
                           returnByValue=True)
        if "exceptionDetails" in answer:
            raise AssertionError(f"the page's script failed: "
                                 f"{answer['exceptionDetails']}")
        return answer["result"].get("value")

    def see(self):
        return self.run(SEE)

    def address(self, fragment):
        """Sets the address bar's #fragment as a user would and waits for
        the page to have heard of it."""
        self.call("Runtime.evaluate", awaitPromise=True, expression=(
            "new Promise((done) => {"
            " addEventListener('hashchange', () => setTimeout(done, 0),"
            " {once: true}); setTimeout(done, 500);"
            f" location.hash = {json.dumps(fragment)}; }})"))

    def key(self, key, code):
        for kind in ("keyDown", "keyUp"):
            self.call("Input.dispatchKeyEvent", type=kind, key=key, code=key,
                      windowsVirtualKeyCode=code)

    def width(self, width, height=900):
        self.call("Emulation.setDeviceMetricsOverride", width=width,
                  height=height, deviceScaleFactor=1, mobile=False)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        os.close(self.commands)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.answers)


def overlap(a, b, slack=1.0):
    """Whether two rectangles share more than slack pixels each way."""
    return (min(a[2], b[2]) - max(a[0], b[0]) > slack
            and min(a[3], b[3]) - max(a[1], b[1]) > slack)


def inside(point, box, margin):
    return (box[0] + margin < point[0] < box[2] - margin
            and box[1] + margin < point[1] < box[3] - margin)


def within(inner, outer, slack=1.0):
    return (inner[0] >= outer[0] - slack and inner[1] >= outer[1] - slack
            and inner[2] <= outer[2] + slack and inner[3] <= outer[3] + slack)


def distance(point, box):
    dx = max(box[0] - point[0], 0, point[0] - box[2])
    dy = max(box[1] - point[1], 0, point[1] - box[3])
    return (dx * dx + dy * dy) ** 0.5


def record_text(value):
    """A record's value as the program's textForm writes one; what could
    not be read (a name whose characters are being given back) is an
    ellipsis."""
    return "{" + " ".join(f"{k}:{'…' if v is None else v}"
                          for k, v in value.items()) + "}"


def addressed(place):
    """Whether a place lies in memory (not a register, not nowhere)."""
    return place.get("address") is not None and \
        place.get("location", "memory") == "memory"


def boxed(place):
    """Whether a place has a box of its own: an element held by value is a
    cell of its buffer."""
    return place.get("kind") != "element"


def expected_tokens(place, language="en"):
    """What a place's box and its table row must show of its state: its
    address and every part of its value."""
    zh = language == "zh"
    tokens = []
    if addressed(place):
        tokens.append(f"{place['address']:#x}")
    shape = place.get("shape")
    if place.get("location") == "optimized out":
        # It still exists; the debugger cannot see it here.
        tokens.append("看不到" if zh else "not visible")
    elif shape in ("unique_ptr", "shared_ptr", "pointer"):
        tokens.append(f"{place['holds']:#x}" if place["holds"]
                      else "nullptr")
        if shape == "shared_ptr" and place["holds"]:
            tokens.append(f"use_count {place['use_count']}")
    elif shape == "vector":
        tokens += [f"大小为 {place['length']}" if zh
                   else f"size {place['length']}",
                   f"容量为 {place['capacity']}" if zh
                   else f"capacity {place['capacity']}",
                   f"{place['storage']:#x}" if place["storage"]
                   else "没有缓冲区" if zh else "no buffer"]
    elif shape == "record" and place.get("value") is not None:
        tokens.append(record_text(place["value"]))
    elif place.get("kind") == "characters" and place.get("value"):
        tokens.append(place["value"])
    elif place.get("kind") == "control":
        tokens.append(f"use_count {place['use_count']}")
    if place.get("location") == "register":
        tokens.append(place["register"])
    tokens += [f"{entry:#x}" for entry in place.get("entries") or [] if entry]
    return tokens


def expected_arrows(step):
    """(from, to, kind) for every arrow the step gives between two places
    drawn: to what lies at the address it holds."""
    at = {}
    for place in step["places"]:
        if addressed(place) and boxed(place):
            at.setdefault(place["address"], place["what"])
    drawn = {p["what"] for p in step["places"] if boxed(p)}
    return {(arrow["from"], at[arrow["to"]], arrow["kind"])
            for arrow in step.get("arrows", [])
            if arrow["from"] in drawn and arrow["to"] in at}


DESTROYED = {"en": "destroyed", "zh": "已销毁"}
ENDED = {"en": "[ended]", "zh": "[已结束]"}


def buffers(step):
    return [p for p in step["places"] if p.get("kind") == "buffer"]


def check_names(view, step, where, language):
    """A cell whose owning pointer still holds the address of an object
    already destroyed says so, in the picture and in the table."""
    problems = []
    live = [b for b in view["boxes"] if "gone" not in b["classes"]]
    rows = [r for r in view["rows"] if not r["gone"]]
    at = {p.get("address") for p in step["places"]}
    for buffer in buffers(step):
        held = (buffer.get("entries") or [])[:buffer.get("length", 0)]
        destroyed = [e for e in held if e and e not in at]
        shown = [b["text"] for b in live if b["what"] == buffer["what"]] + \
            [r["text"] for r in rows if r.get("what") == buffer["what"]]
        for text in shown:
            marked = text.count(DESTROYED[language])
            if marked != len(destroyed):
                listed = [hex(e) for e in destroyed]
                problems.append(f"{where}: elements {listed} point at "
                                "objects destroyed, "
                                f"marked {marked} times: {text!r}")
    return problems


def check_entry_arrows(view, step, where):
    """Each element's arrow leaves its own cell of the buffer, is labelled
    with its index and ends at the object that element owns."""
    problems = []
    boxes = {b["id"]: b for b in view["boxes"]}
    at = {}
    for place in step["places"]:
        if addressed(place) and boxed(place):
            at.setdefault(place["address"], place["what"])
    for buffer in buffers(step):
        held = buffer.get("entries") or []
        cells = {t["text"].split(" ")[0]: t["rect"] for t in view["texts"]
                 if t["text"].startswith("[") and boxes.get(t["owner"], {})
                 .get("what") == buffer["what"]}
        box = next((b["rect"] for b in view["boxes"]
                    if b["what"] == buffer["what"]
                    and "gone" not in b["classes"]), None)
        for arrow in view["arrows"]:
            if "entry" not in arrow["classes"] or boxes.get(
                    arrow["source"], {}).get("what") != buffer["what"]:
                continue
            target = boxes.get(arrow["target"], {}).get("what")
            label = arrow["label"].strip()
            index = int(label[1:-1]) if label[1:-1].isdigit() else None
            if index is None or index >= len(held) or \
                    at.get(held[index]) != target:
                holds = at.get(held[index]) if index is not None and \
                    index < len(held) else None
                problems.append(f"{where}: the element arrow {label!r} ends "
                                f"at {target}, but that element holds "
                                f"{holds}")
                continue
            cell = cells.get(label)
            if cell is None or box is None:
                problems.append(f"{where}: no cell {label} in the buffer")
                continue
            # Its start: where it touches the buffer's box.
            start = min(arrow["points"], key=lambda p: distance(p, box))
            if not cell[1] - 8 <= start[1] <= cell[3] + 8:
                problems.append(f"{where}: the element arrow {label} leaves "
                                f"the buffer at y={start[1]:.0f}, not by its "
                                f"cell ({cell[1]:.0f}-{cell[3]:.0f})")
    return problems


def gone(step, previous):
    """What the step took away: blocks given back and places that ended."""
    before = {p["what"]: p for p in (previous or {}).get("places", [])
              if boxed(p)}
    at = {p.get("address"): w for w, p in before.items()}
    released = {at.get(b["address"], b["what"]) for b in step["released"]}
    present = {p["what"] for p in step["places"]}
    # An object that only changed owner lives on at its address, and so
    # does a temporary bound to a reference, under the reference's name.
    kept = {(p.get("kind"), p.get("address")) for p in step["places"]
            if (p.get("kind") != "variable" or p.get("temporary"))
            and p.get("address") is not None}
    # Nor does an object whose block is still held, as a leak's is.
    kept |= {("object", b["address"]) for b in step["blocks"]}
    # A temporary is drawn as ended when its full-expression has ended;
    # what it held is not drawn beside it.
    temporaries = {w for w, p in before.items() if p.get("temporary")}
    ended = {w for w in step["changed"] if w in before and w not in present
             and (before[w].get("kind"), before[w].get("address"))
             not in kept and not any(
                 w != t and (w.lstrip("*") == t or w.lstrip("*").startswith(
                     (t + "'s ", t + "->", t + "."))) for t in temporaries)}
    return released | ended


def check_step(view, step, previous, number, where):
    problems = []
    boxes = {b["id"]: b for b in view["boxes"]}
    live = [b for b in view["boxes"] if "gone" not in b["classes"]]
    places = {p["what"]: p for p in step["places"] if boxed(p)}
    language = "zh" if view["lang"] == "zh-CN" else "en"
    # An object is never drawn as ended beside itself alive: one that only
    # changed owner lives on at its address.
    alive = {box_key(b) for b in live}
    for box in view["boxes"]:
        if "gone" in box["classes"] and ENDED[language] in box["text"] \
                and box_key(box) in alive:
            problems.append(f"{where}: {box['what']} is drawn ended at "
                            f"{box_key(box)}, where an object still lives")
    # Values and addresses, as they were at this step.
    for what, place in places.items():
        drawn = [b for b in live if b["what"] == what]
        if len(drawn) != 1:
            problems.append(f"{where}: {what} drawn {len(drawn)} times")
            continue
        for token in expected_tokens(place, language):
            if token not in drawn[0]["text"].replace("\n", " "):
                problems.append(f"{where}: {what} does not show {token!r}: "
                                f"{drawn[0]['text']!r}")
    temporaries = {f"{b['address']:#x}" for b in step["blocks"]
                   if b["address"] not in {p.get("address")
                                           for p in step["places"]}}
    extra = [b["what"] for b in live if b["what"] not in places
             and not any(t in b["text"] for t in temporaries)]
    if extra:
        problems.append(f"{where}: drawn but not in the step: {extra}")
    missing = [t for t in temporaries
               if not any(t in b["text"] for b in live)]
    if missing:
        problems.append(f"{where}: live blocks not drawn: {missing}")
    drawn_gone = sorted(b["what"] for b in view["boxes"]
                        if "gone" in b["classes"])
    if drawn_gone != sorted(gone(step, previous)) and previous is not None:
        problems.append(f"{where}: drawn as gone {drawn_gone}, the step "
                        f"took away {sorted(gone(step, previous))}")
    # Arrows: the set drawn is the set the values imply.
    drawn_arrows = set()
    for arrow in view["arrows"]:
        source, target = boxes.get(arrow["source"]), boxes.get(arrow["target"])
        kind = next((k for k in ("owns", "shares", "holds", "looks",
                                 "refers", "buffer", "entry")
                     if k in arrow["classes"]), "?")
        drawn_arrows.add((source["what"] if source else arrow["source"],
                          target["what"] if target else arrow["target"], kind))
    if drawn_arrows != expected_arrows(step):
        problems.append(f"{where}: arrows drawn {sorted(drawn_arrows)}, "
                        f"expected {sorted(expected_arrows(step))}")
    problems += check_geometry(view, where)
    problems += check_entry_arrows(view, step, where)
    problems += check_names(view, step, where, language)
    # The line of code and the caption.
    if view["current"] != [step["source"]]:
        problems.append(f"{where}: marked lines {view['current']}, the step "
                        f"is at {step['source']}")
    # The caption shows the step's sentences, each marked with its layer.
    shown = [(s["layer"], s["text"].strip()) for s in view["sentences"]]
    expected = [(s["layer"], s[language]) for s in step["sentences"]]
    if shown != expected:
        problems.append(f"{where}: caption {shown!r}, not {expected!r}")
    if any(not s["badge"] for s in view["sentences"]):
        problems.append(f"{where}: a sentence of the caption has no mark")
    problems += check_rows(view["rows"], step, where, language)
    # A region that holds nothing says why in the picture as in the table;
    # a frame whose function has returned is not drawn at all.
    labels = {r["name"]: r["label"] for r in view["regions"]}
    for row in view["rows"]:
        if row.get("region") and not (
                row["region"].endswith("'s frame")
                and row["region"][:-len("'s frame")] not in running(step)):
            said = row["text"].split("\t")[3].strip()
            if said not in labels.get(row["region"], ""):
                problems.append(f"{where}: the table says {row['region']} "
                                f"is {said!r}, the picture "
                                f"{labels.get(row['region'])!r}")
    return problems


def check_geometry(view, where):
    problems = []
    boxes = {b["id"]: b for b in view["boxes"]}
    # No label over another label or over a box it is not part of.
    texts = view["texts"]
    # No box over another, gone or alive: each box shows one place.
    drawn = view["boxes"]
    for i, a in enumerate(drawn):
        for b in drawn[i + 1:]:
            if overlap(a["rect"], b["rect"]):
                problems.append(f"{where}: the boxes of {a['what']} and "
                                f"{b['what']} lie on each other")
    for i, a in enumerate(texts):
        for b in texts[i + 1:]:
            if overlap(a["rect"], b["rect"]):
                problems.append(f"{where}: labels {a['text']!r} and "
                                f"{b['text']!r} overlap")
        for box in view["boxes"]:
            if box["id"] != a["owner"] and overlap(a["rect"], box["rect"]):
                problems.append(f"{where}: label {a['text']!r} lies on the "
                                f"box of {box['what']}")
    # No label across a region's border: inside its region or outside.
    regions = {r["id"] for r in view["regions"]}
    for text in texts:
        for region in view["regions"]:
            if text["owner"] not in regions and overlap(
                    text["rect"], region["rect"]) and not within(
                        text["rect"], region["rect"]):
                problems.append(f"{where}: the label {text['text']!r} "
                                f"lies across the border of {region['name']}")
    for arrow in view["arrows"]:
        ends = {arrow["source"], arrow["target"]}
        for text in texts:
            if text["owner"] != arrow["id"] and any(
                    inside(p, text["rect"], 1) for p in arrow["points"]):
                problems.append(f"{where}: the arrow {arrow['label']!r} runs "
                                f"over the label {text['text']!r}")
        for box in view["boxes"]:
            if box["id"] in ends:
                continue
            if any(inside(p, box["rect"], 2) for p in arrow["points"]):
                problems.append(f"{where}: the arrow {arrow['label']!r} to "
                                f"{boxes.get(arrow['target'], {}).get('what')}"
                                f" runs through the box of {box['what']}")
        if arrow["label_rect"] is None:
            problems.append(f"{where}: an arrow to {arrow['target']} has no "
                            "label")
        else:
            gap = min(distance(p, arrow["label_rect"])
                      for p in arrow["points"])
            if gap > 4:
                problems.append(f"{where}: the label {arrow['label']!r} lies "
                                f"{gap:.0f} px away from its arrow")
    return problems


def check_rows(rows, step, where, language="en"):
    """The text alternative: one row per place, with its address and
    value, and one for each region that holds nothing living, saying so."""
    problems = []
    held = {p["region"] for p in step["places"]
            if addressed(p) and boxed(p)}
    if any(b["address"] not in {p.get("address") for p in step["places"]}
           for b in step["blocks"]):
        held.add("heap")
    said = [r["region"] for r in rows if r.get("region")]
    for region in REGION_ORDER:
        if (region in held) == (region in said):
            problems.append(f"{where}: the table "
                            + ("says nothing lives in " if region in said
                               else "says nothing of the empty ")
                            + region)
    live = [r for r in rows if not r["gone"]]
    for place in step["places"]:
        if not boxed(place):
            continue
        found = [r for r in live if r.get("what") == place["what"]]
        if len(found) != 1:
            problems.append(f"{where}: the table has {len(found)} rows for "
                            f"{place['what']}")
            continue
        for token in expected_tokens(place, language):
            if token not in found[0]["text"]:
                problems.append(f"{where}: the table's row for "
                                f"{place['what']} lacks {token!r}")
    return problems


def check_page(page, seen, shots):
    """Raises AssertionError with what is wrong; saves step-N.png for each
    step and step-N-zh.png for a growth step in the folder shots."""
    os.makedirs(shots, exist_ok=True)
    steps = seen["steps"]
    lines = seen["output"].splitlines()
    problems = []
    with tempfile.TemporaryDirectory() as profile:
        browser = Chromium(profile)
        try:
            browser.call("Network.enable")
            browser.call("Page.enable")
            browser.width(1280)
            url = "file://" + os.path.abspath(page)
            browser.call("Page.navigate", url=url)
            browser.wait_for("Page.loadEventFired")
            problems += check_steps(browser, steps, lines, shots)
            problems += check_screen(browser, steps)
            problems += check_address_bar(browser, steps, shots)
            problems += check_places(browser, steps)
            problems += check_narrow(browser, steps)
            problems += check_print(browser, steps)
            fetched = [e["params"]["request"]["url"] for e in browser.events
                       if e.get("method") == "Network.requestWillBeSent"
                       and e["params"]["request"]["url"] != url]
            if fetched:
                problems.append(f"fetched beyond the page: {fetched}")
        finally:
            browser.close()
    if problems:
        raise AssertionError(f"{len(problems)} problems:\n"
                             + "\n".join(problems))


def check_steps(browser, steps, lines, shots):
    problems = []
    written = 0
    for index, step in enumerate(steps):
        if index:
            browser.key("ArrowRight", 39)
        view = browser.see()
        number = index + 1
        where = f"step {number} ({step['event']}, {step['source']})"
        written += step["event"] == "write"
        browser.screenshot(os.path.join(shots, f"step-{number}.png"))
        problems += check_step(view, step, steps[index - 1] if index else None,
                               number, where)
        if view["written"] != lines[:written]:
            problems.append(f"{where}: the program's lines shown are "
                            f"{view['written']}")
        if view["hash"] != f"#step={number}&lang=en":
            problems.append(f"{where}: the address bar says {view['hash']!r}")
        if view["counter"] != f"step {number} of {len(steps)}":
            problems.append(f"{where}: the counter says {view['counter']!r}")
    browser.key("ArrowRight", 39)  # past the last step: stays there
    if browser.see()["hash"] != f"#step={len(steps)}&lang=en":
        problems.append("the last step is not the last")
    return problems


def box_key(box):
    """A box as a learner follows it from step to step: by the address it
    shows, or by its name where it shows none (a variable in a register)."""
    for line in box["text"].split("\n"):
        if re.fullmatch(r"0x[0-9a-f]+", line.strip()):
            return line.strip()
    return box["what"]


# Drawn at every step of every platform's page.
REGION_ORDER = ["static data", "heap", "main's frame"]


def picture_places(view):
    """Each box's and each region's top left corner, in px from the
    picture's own."""
    if view["svg_rect"] is None:
        return {}, {}
    left, top = view["svg_rect"][:2]
    boxes = {}
    for box in view["boxes"]:
        # Whether it is drawn gone: it lives on in no later step, and a
        # block made again at its address is another box.
        boxes.setdefault(box_key(box), (box["rect"][0] - left,
                                        box["rect"][1] - top,
                                        "gone" in box["classes"]))
    regions = {r["name"]: (r["rect"][0] - left, r["rect"][1] - top, False)
               for r in view["regions"]}
    return boxes, regions


def box_region(box, step, previous):
    """The region that holds what a box draws, as the step's facts say: the
    place's (a place with no address is drawn in the no-address region), as
    it was before the step for what the step took away; a heap block that
    is no place (a temporary's) is the heap's."""
    now = {p["what"]: p for p in step["places"]}
    then = {p["what"]: p for p in (previous or {}).get("places", [])}
    first, second = (then, now) if "gone" in box["classes"] else (now, then)
    place = first.get(box["what"]) or second.get(box["what"])
    if place is None:
        return "heap"
    return place["region"] if addressed(place) else "register"


def check_groups(view, step, previous):
    """The picture grouped by region: each box inside the region that holds
    it, no two regions on each other, so that no region's boxes fall among
    another's; the call stack's frames one after another in call order, in
    one column, with neither static data nor the heap between two of them.
    Returns the problems and which way the stack grows (1 down, -1 up, 0
    with one frame)."""
    problems = []
    regions = {r["name"]: r["rect"] for r in view["regions"]}
    for box in view["boxes"]:
        region = box_region(box, step, previous)
        if region not in regions:
            # A local that ended as its function returned is drawn gone
            # where it was, its frame not: it falls in no other region.
            among = [name for name, rect in regions.items()
                     if overlap(box["rect"], rect)]
            if "gone" not in box["classes"] or among:
                problems.append(f"{box['what']!r} is drawn, its region "
                                f"{region!r} is not; it lies in {among}")
        elif not within(box["rect"], regions[region]):
            problems.append(f"{box['what']!r} at {box['rect']} lies outside "
                            f"its region {region!r} at {regions[region]}")
    names = list(regions)
    for k, one in enumerate(names):
        for two in names[k + 1:]:
            if overlap(regions[one], regions[two]):
                problems.append(f"the regions {one!r} and {two!r} lie on "
                                "each other")
    # Called first, main's frame first.
    calls = ["main's frame"] + [f"{f}'s frame" for f in reversed(
        step["running"]) if f != "main" and f"{f}'s frame" in regions]
    frames = [regions[name] for name in calls if name in regions]
    way = 0
    if len(frames) > 1:
        tops = [rect[1] for rect in frames]
        way = 1 if tops[1] > tops[0] else -1
        if any((b - a) * way <= 0 for a, b in zip(tops, tops[1:])) or \
                max(r[0] for r in frames) - min(r[0] for r in frames) > 1:
            corners = [(round(r[0]), round(r[1])) for r in frames]
            problems.append(f"the call stack's frames {calls} lie at "
                            f"{corners}: not one column in call order")
        top = min(r[1] for r in frames)
        bottom = max(r[3] for r in frames)
        for name in ("static data", "heap"):
            rect = regions.get(name)
            if rect and rect[1] < bottom and top < rect[3] and \
                    rect[0] < frames[0][2] and frames[0][0] < rect[2]:
                problems.append(f"{name} lies between the call stack's "
                                "frames")
    return problems, way


def check_places(browser, steps):
    """One picture for the whole run, grouped by region: a box that lives
    in two consecutive steps moves at most 2 px, every step draws static
    data and the heap, and main's frame while main runs, each where it
    was, each box in its
    region, no region among another's boxes, the call stack's frames in
    call order."""
    problems = []
    for language in ("en", "zh"):
        seen = []
        groups = []
        stack_ways = []
        tops = set()
        for number in range(1, len(steps) + 1):
            browser.address(f"step={number}&lang={language}")
            view = browser.see()
            seen.append(picture_places(view))
            found, way = check_groups(view, steps[number - 1],
                                      steps[number - 2] if number > 1
                                      else None)
            groups.append(found)
            stack_ways.append(way)
            tops.add(round(view["picture_top"]))
        # The picture itself stays put on the page: a longer caption
        # does not push it down.
        if max(tops) - min(tops) > 2:
            problems.append(f"{language}: the picture's top moves between "
                            f"{min(tops)} and {max(tops)} px from step to "
                            "step")
        for number, (boxes, regions) in enumerate(seen, 1):
            # main's frame while main runs, as every other frame.
            wanted = [name for name in REGION_ORDER if name != "main's frame"
                      or "main" in running(steps[number - 1])]
            found = [name for name in REGION_ORDER if name in regions]
            if found != wanted:
                problems.append(f"step {number} ({language}): the regions "
                                f"drawn are {found}, not {wanted}")
                continue
            problems += [f"step {number} ({language}): {problem}"
                         for problem in groups[number - 1]]
        # The call stack grows one way for the whole run.
        ways = {way for way in stack_ways if way}
        if len(ways) > 1:
            problems.append(f"{language}: the call stack grows downwards at "
                            "some steps and upwards at others")
        moves = []
        for number, ((boxes, regions), (then_boxes, then_regions)) in \
                enumerate(zip(seen[1:], seen), 2):
            for kind, now, then in (("box", boxes, then_boxes),
                                    ("region", regions, then_regions)):
                for key in now.keys() & then.keys():
                    if then[key][2]:
                        continue
                    moved = ((now[key][0] - then[key][0]) ** 2
                             + (now[key][1] - then[key][1]) ** 2) ** 0.5
                    moves.append((moved, number, kind, key))
        far = sorted((m for m in moves if m[0] > 2), reverse=True)
        if far:
            largest = far[0]
            problems.append(
                f"{language}: of {len(moves)} places kept from one step to "
                f"the next, {len(far)} move more than 2 px (median of all "
                f"{sorted(m[0] for m in moves)[len(moves) // 2]:.0f} px); "
                f"the largest: the {largest[2]} {largest[3]} moves "
                f"{largest[0]:.0f} px at step {largest[1]}")
    return problems


def check_address_bar(browser, steps, shots):
    """#step=N&lang=... opens its step, also when only the address bar
    changes; the buttons move and keep the address up to date."""
    problems = []
    # A growth that gives the old buffer back shows the most.
    growths = [i + 1 for i, s in enumerate(steps) if s["event"] == "growth"]
    growth = next((i for i in growths if steps[i - 1]["released"]),
                  growths[0] if growths else len(steps))
    browser.address(f"step={growth}&lang=zh")
    view = browser.see()
    browser.screenshot(os.path.join(shots, f"step-{growth}-zh.png"))
    if view["lang"] != "zh-CN":
        problems.append(f"#step={growth}&lang=zh: the page is in "
                        f"{view['lang']}")
    problems += check_step(view, steps[growth - 1], steps[growth - 2],
                           growth, f"#step={growth}&lang=zh")
    title = browser.run("document.title")
    if title != browser.run("document.querySelector('h1 .zh').textContent"):
        problems.append(f"#step={growth}&lang=zh: the title is {title!r}")
    said = browser.run("[...document.querySelectorAll('[aria-live]')]"
                       ".map((e) => e.textContent.trim())")
    if steps[growth - 1]["caption"]["zh"] not in said:
        problems.append(f"#step={growth}&lang=zh: screen readers are told "
                        f"{said!r}, not the caption")
    # One Chinese word for each thing, as the docs use them.
    text = browser.run("document.documentElement.textContent")
    for word, instead in (("条目", "元素"), ("长度", "元素个数"),
                          ("归还", "释放"), ("全局所有者", "全局变量"),
                          ("报告行", "输出行"), ("只看着", "指向（不拥有）"),
                          ("size 为", "大小为"), ("capacity 为", "容量为")):
        if word in text:
            problems.append(f"the page says {word}, not {instead}")
    # In the pictures "holds" is the legend's raw owning pointer only: a
    # box shows a pointer's value as → 0x… (a caption may say it holds an
    # address).
    drawn = browser.run("[...document.querySelectorAll('svg')]"
                        ".map((e) => e.textContent).join(' ')")
    for word in ("holds 0x", "持有 0x"):
        if word in drawn:
            problems.append(f"the picture says {word}, not → 0x")
    # An address the page cannot follow changes nothing.
    browser.address("step=nine&lang=fr")
    view = browser.see()
    if view["lang"] != "zh-CN" or view["counter"] != browser.run(
            "document.getElementById('counter').textContent") or \
            f"第 {growth} 步" not in view["counter"]:
        problems.append(f"#step=nine&lang=fr: now {view['lang']}, "
                        f"{view['counter']!r}")
    browser.address(f"step={growth}&lang=zh")
    browser.run("document.getElementById('back').click()")
    if browser.see()["hash"] != f"#step={growth - 1}&lang=zh":
        problems.append(f"the back button leads to {browser.see()['hash']}")
    browser.run("document.getElementById('next').click()")
    browser.run("document.getElementById('next').click()")
    if browser.see()["hash"] != f"#step={growth + 1}&lang=zh":
        problems.append(f"the next button leads to {browser.see()['hash']}")
    browser.run("document.getElementById('language').click()")
    if browser.see()["hash"] != f"#step={growth + 1}&lang=en":
        problems.append(f"the language button leads to "
                        f"{browser.see()['hash']}")
    # The picture scrolls: it takes the focus, the keys then scroll it.
    focused = browser.run(
        "(() => { const p = [...document.querySelectorAll('.picture')].find("
        "(e) => e.getClientRects().length); p.focus();"
        " return [document.activeElement === p, p.closest("
        "'[aria-hidden=true]') === null]; })()")
    if focused != [True, True]:
        problems.append(f"the picture's scroll box: focusable, not hidden "
                        f"from screen readers: {focused}")
    before = browser.see()["hash"]
    browser.key("ArrowRight", 39)
    if browser.see()["hash"] != before:
        problems.append("an arrow key in the picture's scroll box changes "
                        "the step")
    browser.run("document.activeElement.blur()")
    browser.key("Home", 36)
    if browser.see()["hash"] != "#step=1&lang=en":
        problems.append("Home does not go back to the first step")
    return problems


# What a 1280x800 window shows of the picture: the page's and the pane's
# widths, the pane's inner rectangle and the boxes the step made or changed.
SCREEN = r"""(() => {
  const shown = (e) => e.getClientRects().length > 0;
  const pane = [...document.querySelectorAll(".picture")].find(shown);
  if (!pane) return null;
  const outer = pane.getBoundingClientRect();
  const left = outer.left + pane.clientLeft, top = outer.top + pane.clientTop;
  const marked = [...pane.querySelectorAll("g.box.new, g.box.changed")]
      .filter(shown).map((g) => { const rects = [...g.querySelectorAll(
          "rect, polygon")].filter(shown).map((e) => e.getBoundingClientRect());
        return {what: g.dataset.what || g.id,
                made: g.classList.contains("new"),
                rect: [Math.min(...rects.map((r) => r.left)),
                       Math.min(...rects.map((r) => r.top)),
                       Math.max(...rects.map((r) => r.right)),
                       Math.max(...rects.map((r) => r.bottom))]}; });
  return {page: document.documentElement.scrollWidth, window: [innerWidth,
          innerHeight], pane: [left, top, left + pane.clientWidth,
          top + pane.clientHeight], pane_scroll: pane.scrollWidth,
          pane_width: pane.clientWidth, marked,
          anchor: getComputedStyle(pane).overflowAnchor};
})()"""


def running(step):
    """The functions running at a step, as the story's step records them
    (where_timeline_check proves that record against the places)."""
    return set(step["running"])


def drawn_path(arrow):
    """An arrow's line as drawn, in window px: its path's straight pieces
    as they are, each curve cut into pieces shorter than 0.1 px of bend."""
    numbers = [float(n) for n in re.findall(
        r"-?\d*\.?\d+(?:e-?\d+)?", arrow["d"])]
    commands = re.findall(r"[MLC]", arrow["d"])
    if re.search(r"[^MLC\d\s,.e-]", arrow["d"]):
        raise AssertionError(f"an arrow's path says more than M, L and C: "
                             f"{arrow['d']!r}")
    a, b, c, d, e, f = arrow["matrix"]

    def window(x, y):
        return (a * x + c * y + e, b * x + d * y + f)

    def flat(p0, p1, p2, p3, out):
        # Flat when the control points lie within 0.1 px of the chord.
        def off(p):
            dx, dy = p3[0] - p0[0], p3[1] - p0[1]
            length = (dx * dx + dy * dy) ** 0.5
            if length == 0:
                return ((p[0] - p0[0]) ** 2 + (p[1] - p0[1]) ** 2) ** 0.5
            return abs(dx * (p[1] - p0[1]) - dy * (p[0] - p0[0])) / length
        if max(off(p1), off(p2)) < 0.1:
            out.append(p3)
            return
        mid = lambda u, v: ((u[0] + v[0]) / 2, (u[1] + v[1]) / 2)
        q0, q1, q2 = mid(p0, p1), mid(p1, p2), mid(p2, p3)
        r0, r1 = mid(q0, q1), mid(q1, q2)
        s0 = mid(r0, r1)
        flat(p0, q0, r0, s0, out)
        flat(s0, r1, q2, p3, out)

    points = []
    taken = 0
    for command in commands:
        count = {"M": 2, "L": 2, "C": 6}[command]
        values = numbers[taken:taken + count]
        taken += count
        corners = [window(values[i], values[i + 1])
                   for i in range(0, count, 2)]
        if command == "C":
            flat(points[-1], *corners, points)
        else:
            points.append(corners[0])
    return points


def segments_cross(a, b, c, d):
    """Whether two pieces of line meet: cross, touch or overlap."""
    def side(p, q, r):
        value = (q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0])
        return 0 if abs(value) < 1e-6 else (1 if value > 0 else -1)

    def on(p, q, r):
        return (min(p[0], q[0]) - 1e-6 <= r[0] <= max(p[0], q[0]) + 1e-6
                and min(p[1], q[1]) - 1e-6 <= r[1] <= max(p[1], q[1]) + 1e-6)
    s1, s2 = side(a, b, c), side(a, b, d)
    s3, s4 = side(c, d, a), side(c, d, b)
    if s1 * s2 < 0 and s3 * s4 < 0:
        return True
    return any(s == 0 and on(p, q, r) for s, p, q, r in (
        (s1, a, b, c), (s2, a, b, d), (s3, c, d, a), (s4, c, d, b)))


def crossings(arrows):
    """Pairs of element arrows whose lines, as drawn, meet anywhere: each
    starts at a cell of its own and ends at an object of its own, so two
    that meet cross or run on one another."""
    lines = [(a["label"], drawn_path(a)) for a in arrows
             if "entry" in a["classes"]]
    found = []
    for i, (one, a) in enumerate(lines):
        for two, b in lines[i + 1:]:
            if any(segments_cross(p, q, r, s)
                   for p, q in zip(a, a[1:]) for r, s in zip(b, b[1:])):
                found.append((one.strip(), two.strip()))
    return found


def check_screen(browser, steps):
    """In a 1280x800 window, every step is seen whole where it matters: no
    sideways scrolling of the page or the picture, what the step made or
    changed inside the window and the picture's pane, labels at least
    11 px, no frame of a function that is not running, no two element
    arrows crossing, and a box that lives on held within 2 px."""
    problems = []
    browser.width(1280, 800)
    counts = {}

    def fault(kind, text):
        counts.setdefault(kind, []).append(text)

    seen = []
    try:
        for number, step in enumerate(steps, 1):
            browser.address(f"step={number}&lang=en")
            screen = browser.run(SCREEN)
            view = browser.see()
            seen.append(picture_places(view))
            where = f"step {number}"
            if screen is None:
                fault("no picture", where)
                continue
            if screen["page"] > screen["window"][0] or \
                    screen["pane_scroll"] > screen["pane_width"] + 1:
                fault("sideways", f"{where}: the page is {screen['page']} px "
                      f"wide, the picture {screen['pane_scroll']} px in a "
                      f"pane of {screen['pane_width']} px")
            # The browser's scroll anchoring would undo the page's own
            # scroll to what changed, a step later.
            if screen["anchor"] != "none":
                fault("anchored", f"{where}: the pane's overflow-anchor is "
                      f"{screen['anchor']!r}, not 'none'")
            window = [0, 0, *screen["window"]]
            # What the step made or changed is in view, all of it.
            out = [m["what"] for m in screen["marked"]
                   if not within(m["rect"], window)
                   or not within(m["rect"], screen["pane"])]
            if out:
                fault("out of view", f"{where}: {out} outside the window or "
                      "the pane")
            small = [t for t in view["texts"] if t["px"] < 11 - 0.05]
            if small:
                fault("small", f"{where}: {len(small)} labels under 11 px, "
                      f"e.g. {small[0]['text']!r} at {small[0]['px']:.1f} px")
            # main's too: not before it runs, nor once it has returned.
            idle = [r["name"] for r in view["regions"]
                    if r["name"].endswith("'s frame")
                    and r["name"][:-len("'s frame")] not in running(step)]
            if idle:
                fault("idle frame", f"{where}: {idle} drawn, not running")
            crossed = crossings(view["arrows"])
            if crossed:
                fault("crossing", f"{where}: element arrows cross: "
                      f"{crossed}")
    finally:
        browser.width(1280)
    moves = []
    for number, ((boxes, _), (then, _)) in enumerate(zip(seen[1:], seen), 2):
        for key in boxes.keys() & then.keys():
            if then[key][2]:
                continue
            moved = ((boxes[key][0] - then[key][0]) ** 2
                     + (boxes[key][1] - then[key][1]) ** 2) ** 0.5
            if moved > 2:
                moves.append(f"step {number}: {key} moves {moved:.0f} px")
    for kind, found in counts.items():
        problems.append(f"at 1280x800, {kind}: {len(found)} of {len(steps)}"
                        f" steps: " + "; ".join(found[:6]))
    if moves:
        problems.append(f"at 1280x800, {len(moves)} times a box that lives "
                        "on moves more than 2 px: " + "; ".join(moves[:6]))
    return problems


def check_narrow(browser, steps):
    """At a phone's width the picture's text stays readable (it scrolls); at
    a tablet's the header's buttons stay on one line."""
    problems = []
    for language in ("en", "zh"):
        browser.width(390)
        for number in range(1, len(steps) + 1):
            browser.address(f"step={number}&lang={language}")
            view = browser.see()
            if view["page_width"] > 390:
                problems.append(f"at 390 px, step {number} ({language}): the "
                                f"page is {view['page_width']} px wide; only "
                                "the picture and the code may scroll "
                                "sideways")
                break
            small = [t for t in view["texts"] if t["px"] < 12]
            if small:
                problems.append(f"at 390 px, step {number} ({language}): "
                                f"{len(small)} labels under 12 px, e.g. "
                                f"{small[0]['text']!r} at "
                                f"{small[0]['px']:.1f} px")
                break
        browser.width(768)
        buttons = browser.run(HEADER)
        tops = {round(b["top"]) for b in buttons}
        split = [b["text"] for b in buttons if b["height"] > 2.2 * b["line"]]
        if len(tops) > 1 or split:
            problems.append(f"at 768 px ({language}) the header's buttons "
                            "split: " + str([(b["text"], round(b["top"]))
                                             for b in buttons]))
    browser.width(1280)
    return problems


def check_print(browser, steps):
    """Printed, every step is there, one after another, each with its own
    facts."""
    browser.address("step=1&lang=en")
    browser.call("Emulation.setEmulatedMedia", media="print")
    try:
        view = browser.see()
    finally:
        browser.call("Emulation.setEmulatedMedia", media="")
    printed = view["printed"]
    if [s["number"] for s in printed] != list(range(1, len(steps) + 1)):
        return [f"printed, the steps are {[s['number'] for s in printed]} "
                f"({view['visible_boxes']} boxes drawn at once), not 1 to "
                f"{len(steps)}"]
    problems = []
    for section, step in zip(printed, steps):
        problems += check_rows(section["rows"], step,
                               f"printed step {section['number']}")
        if section["pictures"] != 1:
            problems.append(f"printed step {section['number']}: "
                            f"{section['pictures']} pictures shown, not 1")
    return problems
