"""The placement report as one self-contained HTML page: the address space as
regions in address order, every record as a box inside its region, every
store with an arrow to what it reaches, stepped through stop by stop (and
growth by growth within the third stop). Drawn from the same report as the
table; no network, no external file: inline SVG, CSS and a little script.

page(seen) returns the page's text, for report.py --html.
"""

import html
import json
import os

WIDTH = 880
BOX_X, BOX_W, BOX_H, GAP = 300, 320, 38, 10
BAND_PAD, GAP_H = 34, 44
REGION_WORDS = {
    "static data": ("static data", "静态数据"),
    "heap": ("heap", "堆"),
    "main's frame": ("main's frame", "main 的栈帧"),
}
REGION_STYLE = {"static data": "static", "heap": "heap",
                "main's frame": "frame"}


def cell_x(capacity, index):
    """Where entry index of a storage block's cells starts: the cells sit at
    the box's right end."""
    return BOX_X + BOX_W - 26 * (capacity - index) - 6


def words(text):
    """(English, Chinese) for a text that is either a pair or the same in
    both, such as a name from the code."""
    return text if isinstance(text, tuple) else (text, text)


def both(en, zh):
    return (f'<tspan class="en">{html.escape(en)}</tspan>'
            f'<tspan class="zh">{html.escape(zh)}</tspan>')


def both_html(en, zh):
    return (f'<span class="en">{html.escape(en)}</span>'
            f'<span class="zh">{html.escape(zh)}</span>')


def text_form(value):
    return "{Name:%s Age:%d}" % (value["Name"], value["Age"])


class Steps:
    """The page's steps: one per stop, and within the third stop one per
    growth of the sequence, before the stop itself."""

    def __init__(self, seen):
        self.names = []
        for number, stop in enumerate(seen["stops"], 1):
            for count, growth in enumerate(stop.get("growths", []), 1):
                self.names.append((
                    f"stop {number}, growth {count}: capacity "
                    f"{growth['capacity_before']} \u2192 "
                    f"{growth['capacity_after']}",
                    f"第 {number} 个停止点，第 {count} 次增长：容量 "
                    f"{growth['capacity_before']} \u2192 "
                    f"{growth['capacity_after']}"))
            self.names.append((f"stop {number}: after {stop['after']}",
                               f"第 {number} 个停止点：{stop['after']} 返回之后"))
        self.stop_steps = []
        step = 0
        for stop in seen["stops"]:
            step += len(stop.get("growths", []))
            self.stop_steps.append(step)
            step += 1


def layout(seen):
    """Boxes and arrows, each with the step from which it shows."""
    steps = Steps(seen)
    # Records and stores are known by their address, storage blocks by their
    # growth: the allocator may hand a released block's address to a record.
    boxes = {}

    def add(key, address, region, label, value, step, kind, **extra):
        box = boxes.get(key)
        if box is None or step < box["from"]:
            boxes[key] = {"address": address, "region": region,
                          "label": label, "value": value, "from": step,
                          "kind": kind, **extra}

    arrows = []
    last = seen["stops"][-1]
    for number, stop in enumerate(seen["stops"]):
        step = steps.stop_steps[number]
        for place in stop["places"]:
            if "region" not in place or place["what"] == "its storage":
                continue
            value = ""
            if "value" in place:
                value = text_form(place["value"])
            elif "holds" in place:
                value = f"unique_ptr \u2192 {place['holds']:#x}"
            elif "length" in place:
                value = (f"vector: length {place['length']}, capacity "
                         f"{place['capacity']}")
            kind = "store" if place["what"].startswith("global") else "record"
            label = ((place["what"], "main 自己的记录")
                     if place["what"] == "the driver's record"
                     else place["what"])
            add(("at", place["address"]), place["address"], place["region"],
                label, value, step, kind)
            if "holds" in place:
                arrows.append({"from_box": ("at", place["address"]),
                               "to": ("at", place["holds"]), "step": step,
                               "label": ("owns", "拥有")})
    # The sequence's storage blocks, one per growth, and what they held.
    growths = last.get("growths", [])
    first_growth_step = steps.stop_steps[-1] - len(growths)
    final_step = steps.stop_steps[-1]
    sequence = next(p for p in last["places"]
                    if p["what"] == "globalPersonSlice")
    final_records = [p["address"] for p in last["places"]
                     if p["what"].startswith("*globalPersonSlice[")]
    # The sequence lives in static data from the start; it shows from its
    # first growth on, when it first holds something to point at.
    sequence_key = ("at", sequence["address"])
    if growths:
        boxes[sequence_key]["from"] = min(boxes[sequence_key]["from"],
                                          first_growth_step)
    storages = []
    for count, growth in enumerate(growths):
        step = first_growth_step + count
        until = (first_growth_step + count + 1 if count + 1 < len(growths)
                 else None)
        storages.append((growth["storage_after"], growth["capacity_after"],
                         growth["records_after"], step, until,
                         growth["storage_after_region"]["region"]))
    for index, (address, capacity, held, step, until, region) in \
            enumerate(storages):
        final = until is None
        entries = final_records if final else held
        key = ("storage", index)
        add(key, address, region, ("storage", "缓冲区"),
            (f"of globalPersonSlice, capacity {capacity}",
             f"globalPersonSlice 的缓冲区，容量 {capacity}"), step,
            "storage", capacity=capacity, released=until)
        arrows.append({"from_box": sequence_key, "to": key,
                       "step": step, "until": until,
                       "label": ("storage", "缓冲区")})
        for i, record in enumerate(entries):
            record_step = step if i < len(held) else final_step
            add(("at", record), record, "heap", f"*globalPersonSlice[{i}]",
                "", record_step, "record")
            arrows.append({"from_box": key, "to": ("at", record),
                           "step": record_step, "until": until,
                           "label": f"[{i}]", "cell": i})
    # Records the sequence reached show from the first step that held them.
    for place in last["places"]:
        if place["what"].startswith("*globalPersonSlice["):
            boxes[("at", place["address"])]["value"] = \
                text_form(place["value"])
    stored_p = next(p for p in seen["stops"][0]["places"]
                    if p["what"] == "storedP")
    return steps, boxes, arrows, stored_p


def region_span(seen, region, members):
    """The region's address range as the report knows it: lines of
    (English, Chinese)."""
    if region == "main's frame":
        frame = seen["stops"][-1]["frame"]
        return [(f"sp {frame['low']:#x}",) * 2,
                (f"to {frame['high']:#x}", f"至 {frame['high']:#x}")]
    if region == "static data":
        lines = []
        for section in seen["sections"]:
            if any(section["start"] <= b["address"] < section["end"]
                   for b in members):
                lines += [(f"{section['name']} {section['start']:#x}",) * 2,
                          (f"to {section['end']:#x}",
                           f"至 {section['end']:#x}")]
        return lines
    low = min(b["address"] for b in members)
    high = max(b["address"] for b in members)
    return [(f"blocks from {low:#x}", f"内存块从 {low:#x}"),
            (f"to {high:#x}", f"至 {high:#x}")]


def page(seen):
    steps, boxes, arrows, stored_p = layout(seen)
    # Regions in address order, each holding its boxes in address order.
    regions = {}
    for box in boxes.values():
        regions.setdefault(box["region"], []).append(box)
    order = sorted(regions, key=lambda r: min(b["address"]
                                              for b in regions[r]))
    parts = []
    y = 20
    # storedP holds an address but has none of its own to show: main keeps
    # it in a register or its frame, as the optimizer chose.
    held_y = y
    parts.append(
        f'<g class="held" data-from="0"><rect class="band held-band" x="20" '
        f'y="{y}" width="{WIDTH - 40}" height="{BOX_H + 2 * GAP}"/>'
        f'<text class="band-label" x="30" y="{y + 22}">'
        f'{both("held by main", "由 main 持有")}</text>'
        f'<text class="range" x="30" y="{y + 40}">'
        f'{both("(no address of its own)", "（本身没有地址）")}</text></g>')
    y += BOX_H + 2 * GAP + GAP_H
    previous_end = None
    for region in order:
        members = sorted(regions[region], key=lambda b: b["address"])
        low = min(b["address"] for b in members)
        high = max(b["address"] for b in members)
        if previous_end is not None:
            parts.append(
                f'<g class="gap"><line x1="20" x2="{WIDTH - 20}" '
                f'y1="{y - GAP_H / 2}" y2="{y - GAP_H / 2}"/>'
                f'<text x="{WIDTH / 2}" y="{y - GAP_H / 2 - 6}" '
                f'text-anchor="middle">'
                f'{both(f"gap of {low - previous_end:,} bytes: the scale breaks here", f"相隔 {low - previous_end:,} 字节：此处比例尺断开")}'
                f'</text></g>')
        en, zh = REGION_WORDS[region]
        span = region_span(seen, region, members)
        height = max(BAND_PAD + len(members) * (BOX_H + GAP) + GAP,
                     30 + 18 * len(span))
        parts.append(
            f'<g class="region" data-region="{html.escape(region)}">'
            f'<rect class="band {REGION_STYLE[region]}" x="20" y="{y}" '
            f'width="{WIDTH - 40}" height="{height}"/>'
            f'<text class="band-label" x="30" y="{y + 22}">{both(en, zh)}'
            f'</text>'
            + "".join(f'<text class="range" x="30" y="{y + 40 + 18 * i}">'
                      f'{both(line_en, line_zh)}</text>'
                      for i, (line_en, line_zh) in enumerate(span))
            + '</g>')
        for index, box in enumerate(members):
            box["y"] = y + BAND_PAD + index * (BOX_H + GAP)
        previous_end = high
        y += height + GAP_H
    total_height = y
    held_box_y = held_y + GAP
    parts.append(
        f'<g class="box record-box" data-from="0" data-what="storedP" '
        f'data-id="storedP" '
        f'data-region="held"><rect x="{BOX_X}" y="{held_box_y}" '
        f'width="{BOX_W}" height="{BOX_H}"/><text x="{BOX_X + 8}" '
        f'y="{held_box_y + 16}">storedP</text><text class="small" '
        f'x="{BOX_X + 8}" y="{held_box_y + 31}">Person2* '
        f'{stored_p["value"]:#x}</text></g>')
    for number, box in enumerate(sorted(boxes.values(),
                                        key=lambda b: b["address"])):
        box["id"] = f"box{number}"
        classes = f"box {box['kind']}-box"
        released = (f' data-released="{box["released"]}"'
                    if box.get("released") is not None else "")
        cells = ""
        if box["kind"] == "storage":
            for i in range(box["capacity"]):
                cells += (f'<rect class="cell" x="{cell_x(box["capacity"], i)}"'
                          f' y="{box["y"] + 8}" width="22" height="22"/>')
        parts.append(
            f'<g class="{classes}" data-from="{box["from"]}"{released} '
            f'data-what="{html.escape(words(box["label"])[0])}" '
            f'data-region="{html.escape(box["region"])}" '
            f'data-id="{box["id"]}" data-address="{box["address"]:#x}">'
            f'<rect x="{BOX_X}" y="{box["y"]}" width="{BOX_W}" '
            f'height="{BOX_H}"/>{cells}'
            f'<text x="{BOX_X + 8}" y="{box["y"] + 16}">'
            f'{both(*words(box["label"]))}  {box["address"]:#x}</text>'
            f'<text class="small" x="{BOX_X + 8}" y="{box["y"] + 31}">'
            f'{both(*words(box["value"]))}</text>'
            f'<text class="released-note" x="{BOX_X + BOX_W + 8}" '
            f'y="{box["y"] + 24}">'
            f'{both("released", "已释放")}</text></g>')
    # Arrows leave a box's right edge and end at the right edge of their
    # target, each bowing out by its own distance so none lies on another.
    all_arrows = [{"from_y": held_box_y + BOX_H / 2, "from_box": None,
                   "to": ("at", stored_p["value"]), "step": 0,
                   "label": ("looks at", "只看，不拥有")}]
    all_arrows += arrows
    for index, arrow in enumerate(all_arrows):
        source_y = arrow["from_y"] if arrow["from_box"] is None else \
            boxes[arrow["from_box"]]["y"] + BOX_H / 2
        target = boxes[arrow["to"]]
        x1, x2 = BOX_X + BOX_W, BOX_X + BOX_W
        y1, y2 = source_y, target["y"] + BOX_H / 2
        if "cell" in arrow:
            # An entry's arrow leaves from its own cell of the storage.
            source = boxes[arrow["from_box"]]
            x1 = cell_x(source["capacity"], arrow["cell"]) + 11
            y1 = source["y"] + 19
        bow = BOX_X + BOX_W + 40 + 18 * (index % 8)
        until = (f' data-until="{arrow["until"]}"'
                 if arrow.get("until") is not None else "")
        source_name = ("storedP" if arrow["from_box"] is None
                       else boxes[arrow["from_box"]]["id"])
        parts.append(
            f'<g class="arrow" data-from="{arrow["step"]}"{until} '
            f'data-source="{source_name}" '
            f'data-target="{target["id"]}">'
            f'<path d="M {x1} {y1} C {bow} {y1}, {bow} {y2}, {x2 + 2} {y2}" '
            f'marker-end="url(#head)"/>'
            f'<text class="small" x="{bow - 10}" y="{(y1 + y2) / 2}">'
            f'{both(*words(arrow["label"]))}</text></g>')
    lines = seen.get("output", "").splitlines()
    report_items = []
    for number, stop in enumerate(seen["stops"]):
        line = lines[number] if number < len(lines) else ""
        report_items.append(
            f'<li data-from="{steps.stop_steps[number]}"><span class="stop">'
            f'{both_html(f"stop {number + 1}", f"第 {number + 1} 个停止点")}'
            f'</span> <code>{html.escape(line)}</code></li>')
    step_names = json.dumps([{"en": en, "zh": zh}
                             for en, zh in steps.names], ensure_ascii=False)
    svg = "\n".join(parts)
    title_en = "Where each record lives"
    title_zh = "每条记录存放在哪里"
    return PAGE.format(
        title=html.escape(title_en), heading=both_html(title_en, title_zh),
        program=html.escape(os.path.relpath(seen["program"])),
        platform=html.escape(seen["platform"]),
        width=WIDTH, height=total_height, svg=svg,
        report="\n".join(report_items), step_names=step_names,
        back_words=both_html("back", "上一步"),
        next_words=both_html("next", "下一步"),
        last_step=len(steps.names) - 1)


PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>
  body {{ font: 15px/1.4 system-ui, sans-serif; margin: 16px; color: #111; }}
  html[lang=en] .zh, html[lang=zh-CN] .en {{ display: none; }}
  header {{ display: flex; gap: 12px; align-items: center; flex-wrap: wrap; }}
  h1 {{ font-size: 20px; margin: 0 12px 0 0; }}
  button {{ font: inherit; padding: 4px 12px; }}
  button:focus-visible {{ outline: 3px solid #000; outline-offset: 2px; }}
  #step-name {{ font-weight: bold; min-width: 22em; }}
  main {{ display: flex; gap: 16px; align-items: flex-start; flex-wrap: wrap; }}
  svg {{ max-width: 100%; height: auto; border: 1px solid #999; }}
  svg text {{ font: 13px ui-monospace, monospace; fill: #111; }}
  svg text.small {{ font-size: 12px; }}
  svg text.band-label {{ font: bold 14px system-ui, sans-serif; }}
  .band {{ fill: #fff; stroke: #333; stroke-width: 2; }}
  .band.static {{ fill: #e8f0ff; }}
  .band.heap {{ fill: #fff4dd; stroke-dasharray: 10 5; }}
  .band.frame {{ fill: #e9f7ea; stroke-dasharray: 3 3; }}
  .band.held-band {{ fill: #f4f4f4; stroke: #999; }}
  .box rect {{ fill: #fff; stroke: #111; stroke-width: 1.5; }}
  .store-box > rect {{ stroke-width: 3; }}
  .storage-box > rect {{ fill: #fffbe8; }}
  .box rect.cell {{ fill: #fff; stroke: #555; }}
  .box.released > rect {{ stroke-dasharray: 4 4; fill: #eee; }}
  .box.released text {{ fill: #666; }}
  .released-note {{ display: none; }}
  .box.released .released-note {{ display: inline; fill: #a00; }}
  .gap line {{ stroke: #777; stroke-width: 2; stroke-dasharray: 14 6 2 6; }}
  .arrow path {{ fill: none; stroke: #1a4fa0; stroke-width: 2; }}
  .arrow text {{ fill: #1a4fa0; }}
  .hidden {{ display: none; }}
  #report {{ flex: 1 1 18em; }}
  #report li.hidden {{ display: list-item; visibility: hidden; }}
  @media print {{
    header button {{ display: none; }}
    .hidden, #report li.hidden {{ display: inline; visibility: visible; }}
  }}
</style>
</head>
<body>
<header>
  <h1>{heading}</h1>
  <button id="back" type="button" aria-label="previous step">\u2190
    {back_words}</button>
  <span id="step-name" aria-live="polite"></span>
  <button id="next" type="button" aria-label="next step">{next_words}
    \u2192</button>
  <button id="language" type="button">\u4e2d\u6587 / English</button>
</header>
<p class="small">{program} ({platform}). <span class="en">Arrow keys or the
buttons step through the run; each region is drawn in address order, and
where two regions are far apart the scale breaks.</span><span class="zh">用方向键
或按钮逐步查看这次运行；各区域按地址顺序排列，相距很远的两个区域之间比例尺断开。</span></p>
<main>
<svg id="picture" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {width} {height}"
     width="{width}" height="{height}" role="img" aria-label="{title}">
<defs><marker id="head" viewBox="0 0 10 10" refX="1" refY="5"
  markerWidth="8" markerHeight="8" orient="auto-start-reverse">
  <path d="M 0 0 L 10 5 L 0 10 z" fill="#1a4fa0"/></marker></defs>
{svg}
</svg>
<section id="report">
<h2 class="small"><span class="en">What the program wrote</span><span
  class="zh">程序写出的内容</span></h2>
<ol>
{report}
</ol>
</section>
</main>
<script>
const stepNames = {step_names};
const lastStep = {last_step};
let step = 0;
function show() {{
  const zh = document.documentElement.lang === "zh-CN";
  document.getElementById("step-name").textContent =
      `${{step + 1}}/${{lastStep + 1}}: ` + stepNames[step][zh ? "zh" : "en"];
  for (const item of document.querySelectorAll("[data-from]")) {{
    const from = Number(item.dataset.from);
    const until = item.dataset.until === undefined ? Infinity
                                                   : Number(item.dataset.until);
    item.classList.toggle("hidden", step < from || step >= until);
    const released = item.dataset.released;
    if (released !== undefined) {{
      item.classList.toggle("released", step >= Number(released));
    }}
  }}
  document.getElementById("back").disabled = step === 0;
  document.getElementById("next").disabled = step === lastStep;
}}
function go(to) {{ step = Math.max(0, Math.min(lastStep, to)); show(); }}
document.getElementById("back").onclick = () => go(step - 1);
document.getElementById("next").onclick = () => go(step + 1);
document.getElementById("language").onclick = () => {{
  document.documentElement.lang =
      document.documentElement.lang === "en" ? "zh-CN" : "en";
  show();
}};
document.addEventListener("keydown", (event) => {{
  if (event.key === "ArrowRight") go(step + 1);
  if (event.key === "ArrowLeft") go(step - 1);
  if (event.key === "Home") go(0);
  if (event.key === "End") go(lastStep);
}});
// A link may name its step: page.html#step=3 opens at the third.
const named = /step=(\d+)/.exec(location.hash);
go(named ? Number(named[1]) - 1 : 0);
</script>
</body>
</html>
"""
