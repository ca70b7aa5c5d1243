"""Draws the story's steps as SVG pictures, grouped by region, each region
of memory a band of its own: static data, the heap (its buffers above its
other objects), the call stack (the frames of our functions while they run,
in call order, and main's frame), and what has no address (a variable in a
register, or one the debug information records no location for). Static
data, the call stack and what has no address lie one under another in a
column beside the heap; where that leaves some step's changes too far apart
to be seen at once and the call stack above the heap leaves fewer, the call
stack goes there, with static data and what has no address beside them.
Boxes are placed step by step: a box keeps its place while it lives from one
step to the next, known by the address of what it draws (identity()); a new
box takes free space; the space a box leaves stands empty for a step before
another takes it, except by what was there (a call's variable made again). A
vector's objects follow one another in element order, and a heap object's
field that is a box of its own lies under it. Each step draws the boxes that
live then, valued as they were, and the blocks given back and places that
ended in it dashed, where they were; Graphviz's neato routes the step's
arrows around its boxes, and a vector's element arrows are drawn in element
order so that none crosses another. Arrows are of six kinds (owns, shares,
holds, looks at, buffer, element) and differ in line and head, not only in
colour.

Layout(steps, sections, language).svg(number) returns a step's SVG text.
"""

import html
import json
import re
import subprocess

from objects import text_form

FONT = "DejaVu Sans Mono,WenQuanYi Micro Hei,monospace"

WORDS = {
    "register": ("no address (a register, or none recorded)",
                 "没有地址（寄存器，或未记录位置）"),
    "static data": ("static data", "静态数据"),
    "heap": ("heap", "堆"),
    "main's frame": ("main's frame", "main 的栈帧"),
    "frame of": ("{}'s frame", "{} 的栈帧"),
    "owns": ("owns", "拥有"),
    "shares": ("shares", "共享"),
    "holds": ("holds (raw)", "持有（裸指针）"),
    "looks at": ("looks at", "指向（不拥有）"),
    "refers to": ("refers to", "引用"),
    "buffer": ("its buffer", "它的缓冲区"),
    "in register": ("in register {}", "在寄存器 {} 里"),
    "no location": ("computed, no address", "计算得出，没有地址"),
    "optimized out": ("not visible to the debugger\nhere (no location)",
                      "调试器在此处看不到它\n（没有记录位置）"),
    "not visible, known": (
        "not visible to the debugger\nhere; known from the call",
        "调试器在此处看不到它；\n由这次调用可知"),
    "not owned yet": ("not owned yet by our code:\na temporary owns it",
                      "还没有我们的所有者：\n由临时对象拥有"),
    "destroyed, briefly": ("destroyed", "已销毁"),
    "destroyed": ("destroyed: left-over bytes, no object",
                  "已销毁：只剩残留的字节，不再是对象"),
    "null": ("empty (nullptr)", "为空（nullptr）"),
    # A pointer's value, in words no arrow of the legend uses.
    "points": ("→ {}", "→ {}"),
    "vector": ("size {}, capacity {}", "大小为 {}，容量为 {}"),
    "no buffer": ("no buffer", "没有缓冲区"),
    "buffer at": ("buffer {}", "缓冲区 {}"),
    "buffer of": ("buffer of {}", "{} 的缓冲区"),
    "characters of": ("characters of {}", "{} 的字符"),
    "control of": ("control block of {}", "{} 的控制块"),
    "counts": ("use_count {}, weak_count {}", "use_count {}，weak_count {}"),
    "capacity": ("capacity {}", "容量 {}"),
    "block": ("block of {} bytes", "{} 字节的内存块"),
    "given back": ("freed", "已释放"),
    "ended": ("ended", "已结束"),
    "changed": ("changed", "有变化"),
    "temporary of": ("a temporary's block, {}", "{} 的临时对象拥有的内存"),
    "temporary": ("temporary", "临时对象"),
    "new": ("new", "新"),
    "spare": ("spare capacity", "空余容量"),
    "not read": ("not read: being freed", "未读取：正在释放"),
    "heap empty": ("empty, no block is held", "空，没有被占用的块"),
    "globals ended": ("the globals have ended", "全局变量已结束"),
    "frame returned": ("main has returned", "main 已返回"),
    "nothing yet": ("nothing made yet", "还没有创建任何东西"),
    "no address": ("no address", "没有地址"),
    "nothing in memory": ("running, nothing of it in memory",
                          "正在运行，没有东西在内存里"),
    "stored p ended": ("main's locals have ended", "main 的局部变量已结束"),
}

# Each region's border, and each arrow kind's line and head: told apart by
# more than colour. The legend on the page draws the same.
REGION_STYLE = {
    "register": 'style="dotted,filled" fillcolor="#f2f2f2" color="#555555"',
    "static data": 'style="filled" fillcolor="#e8f0ff" color="#1f3f7a" '
                   'penwidth=2',
    "heap": 'style="dashed,filled" fillcolor="#fff4dd" color="#8a5a00" '
            'penwidth=2',
    "main's frame": 'style="filled,bold" fillcolor="#e9f7ea" '
                    'color="#1d6b2a" penwidth=2',
}
ARROW_STYLE = {
    "owns": 'style=solid penwidth=2.5 arrowhead=normal color="#1a4fa0"',
    "entry": 'style=solid penwidth=1.5 arrowhead=vee color="#1a4fa0"',
    "looks": 'style=dashed penwidth=1.5 arrowhead=empty color="#7a1f7a"',
    "shares": 'style=bold penwidth=2 arrowhead=dot color="#1a6f4a"',
    "holds": 'style=dashed penwidth=2.5 arrowhead=normal color="#a01a1a"',
    "refers": 'style=dashed penwidth=1.5 arrowhead=empty color="#2a6f8f"',
    "buffer": 'style=dotted penwidth=2.5 arrowhead=odiamond color="#8a5a00"',
}


def say(key, language, *values):
    text = WORDS[key][0 if language == "en" else 1]
    return text.format(*values) if values else text


def value_lines(place, language, picture=False):
    """The lines that show a place's value, in the language of the page; in
    the picture a long note takes two lines."""
    kind = place.get("kind")
    shape = place.get("shape")
    lines = [place["type"]] if place.get("type") else []
    if kind == "buffer":
        return [say("vector", language, place.get("length", 0),
                    place.get("capacity", 0))]
    if kind == "characters":
        return [say("capacity", language, place.get("capacity")),
                f'"{place.get("value")}"']
    if kind == "control":
        return [say("counts", language, place.get("use_count"),
                    place.get("weak_count"))]
    if place.get("location") == "optimized out" or (
            place.get("location") == "not visible"
            and place.get("shape") is None):
        return lines + lines_of(say("optimized out", language), language,
                                picture)
    if shape in ("unique_ptr", "shared_ptr", "pointer"):
        lines.append(say("points", language, f"{place['holds']:#x}")
                     if place.get("holds") else say("null", language))
        if shape == "shared_ptr" and place.get("holds"):
            lines.append(say("counts", language, place.get("use_count"),
                             place.get("weak_count")))
    elif shape == "vector":
        lines.append(say("vector", language, place.get("length", 0),
                         place.get("capacity", 0)))
        lines.append(say("buffer at", language, f"{place['storage']:#x}")
                     if place.get("storage") else say("no buffer", language))
    elif shape == "record":
        lines.append(text_form(place.get("value")))
    elif place.get("value") is not None:
        value = place["value"]
        lines.append(f'"{value}"' if isinstance(value, str) and shape in (
            "string", "string_view") else str(value))
    if place.get("location") == "register":
        lines.append(say("in register", language, place.get("register")))
    elif place.get("location") == "not visible":
        # A temporary the debug information has no location for: what it
        # holds is known from the library call that made it.
        lines += lines_of(say("not visible, known", language), language,
                          picture)
    elif place.get("location") == "no address":
        lines.append(say("no location", language))
    return lines


def lines_of(text, language, picture):
    """A text that the picture gives two lines, on one line elsewhere."""
    if picture:
        return text.split("\n")
    return [text.replace("\n", " " if language == "en" else "")]


def has_address(place):
    """Whether a place is drawn in the memory that holds it: a variable in
    a register, computed, or optimized out has no address."""
    return place.get("address") is not None and place.get("location") in (
        None, "memory")


def title(place, step, language, picture=False):
    """A place's name as the picture and the table show it: its owner
    path; a buffer, a string's characters or a control block said as what
    they are."""
    what = place["what"]
    kind = place.get("kind")
    if kind == "buffer":
        return say("buffer of", language, place.get("of", what))
    if kind == "characters":
        return say("characters of", language, what[:-len("'s characters")])
    if kind == "control":
        return say("control of", language,
                   what[:-len("'s control block")])
    return what


def ended_places(step, before):
    """The places, as they were before this step, that ended in it other
    than by their block being given back (p when main returns, say), as the
    story decided once for the step (where/changes.py)."""
    return [before[what] for what in step["changes"]["ended"]
            if before.get(what) is not None]


def drawn(place):
    """Whether a place is a box of its own: a field with an owner of its
    own is one, an element held by value is a cell of its buffer."""
    return place.get("kind") != "element"


def block_what(block):
    """What a live block that is no place stands for at a step: a block its
    owner does not hold yet (or any more) is not that owner's object."""
    what = block["what"] or "?"
    if block.get("owned", True) or what.startswith("temporary"):
        return what
    return f"{what} (not owned)"


def block_title(what, language):
    """A heap block that holds no place, named in the page's language."""
    if what and what.startswith("temporary of "):
        return say("temporary of", language, what[len("temporary of "):])
    if what and what.startswith("*"):
        return " ".join(lines_of(say("not owned yet", language), language,
                                 False)) + f" ({what})"
    return say(what, language) if what in WORDS else (what or "?")


def cell_text(buffer, step, index, language, live=None, picture=False):
    """A buffer's cell: the address its element owns (marked where that
    object was destroyed), the element itself where it is held by value,
    or spare capacity past the vector's size."""
    if index >= buffer.get("length", 0):
        return f"[{index}] " + say("spare", language)
    if buffer.get("unreadable"):
        return f"[{index}] " + say("not read", language)
    if buffer.get("entries") is not None:
        held = buffer["entries"]
        if index >= len(held):
            return f"[{index}] "
        text = f"[{index}] \u2192 {held[index]:#x}" if held[index] \
            else f"[{index}] nullptr"
        if live is not None and held[index] and held[index] not in live:
            # The picture's cell says it in a word; the table in full.
            mark = say("destroyed, briefly" if picture else "destroyed",
                       language)
            text += f" ({mark})" if language == "en" else f"（{mark}）"
        return text
    element = next((p for p in step["places"]
                    if p["what"] == f"{buffer['of']}[{index}]"), None)
    if element is None:
        return f"[{index}] "
    return f"[{index}] " + " ".join(value_lines(
        {**element, "type": None}, language))


def node_id(step_number, language, name):
    """An id for SVG: letters, digits and _ only; "-" joins an arrow's ends."""
    return f"s{step_number}_{language}_" + re.sub(
        r"[^A-Za-z0-9]", lambda m: f"_{ord(m.group()):x}", name)


def identity(what, address):
    """What makes the boxes of two steps one box, drawn in one place for the
    whole run: the address of what it draws, or its name where it has none
    (a variable in a register). So an object that make_unique made keeps
    its place once it is stored in the vector, and a block given back is
    drawn where it lived."""
    return f"at {address:#x}" if address is not None else what


class Picture:
    """One step's boxes, each known by its identity, and its arrows."""

    def __init__(self, number, language):
        self.number = number
        self.language = language
        self.boxes = {}
        self.edges = []

    def node(self, region, name, label, kind, what, state=""):
        # Two things at one address in one step (a block given back and a
        # new one at once) are both drawn: the second gets a box of its own.
        while name in self.boxes:
            name += " again"
        self.boxes[name] = {"region": region, "label": label, "kind": kind,
                            "what": what, "state": state}
        return name

    def edge(self, source, target, kind, label, port=""):
        self.edges.append((source, target, kind, label, port))


def table(title, address, lines, state_word, highlight, cells=None,
          dashed=False, widest=None):
    """A box's text: title, state, address and value lines, each with
    whether it is bold, and a buffer's entries, one cell each."""
    # The state goes on a line of its own, to keep the boxes narrow.
    rows = [(title, True)]
    if state_word:
        rows.append((f"[{state_word}]", True))
    if address is not None:
        rows.append((f"{address:#x}", False))
    rows += [(line, False) for line in lines]
    rows = [(part, bold) for text, bold in rows for part in wrap(text, widest or WIDEST)]
    colour = "#eeeeee" if dashed else ("#fff0a0" if highlight else "white")
    return {"rows": rows, "cells": cells or [], "fill": colour,
            "dashed": dashed}


# The regions, top to bottom, the same on every platform's page: the other
# functions' frames come after main's, in the order they are first called;
# last, what has no address (a register, or no location recorded).
REGIONS = ["static data", "heap", "main's frame", "register"]


def regions_of(steps):
    frames = []
    for step in steps:
        for place in step["places"]:
            region = place.get("region", "")
            if has_address(place) and region.endswith("'s frame") and \
                    region != "main's frame" and region not in frames:
                frames.append(region)
    return REGIONS[:3] + frames + REGIONS[3:]


def region_of(place):
    return place["region"] if has_address(place) else "register"


def picture_of(step, previous, number, language):
    """The boxes and arrows of one step."""
    picture = Picture(number, language)
    changed = set(step.get("changed", []))
    places_at = {}
    keys = {}
    before = {p["what"]: p for p in (previous or {}).get("places", [])}
    for place in step["places"]:
        if has_address(place) and drawn(place):
            places_at.setdefault(place["address"], place)
    live = {p["address"] for p in step["places"]
            if p.get("address") is not None}
    # Places first, then heap blocks that are not places (temporaries), then
    # what this step took away: blocks given back and places that ended.
    for place in step["places"]:
        if not drawn(place):
            continue
        what = place["what"]
        state = ""
        if what in changed:
            state = "changed" if what in before else "new"
        address = place.get("address") if has_address(place) else None
        cells = None
        kind = "record"
        if place.get("kind") == "buffer":
            kind = "buffer"
            cells = [cell_text(place, step, i, language, live, True)
                     for i in range(place.get("capacity", 0))]
        elif place.get("shape") in ("unique_ptr", "shared_ptr", "vector"):
            kind = "store"
        elif place.get("shape") == "pointer":
            kind = "pointer"
        keys[what] = picture.node(
            region_of(place), identity(what, address),
            table(title(place, step, language, True), address,
                  value_lines(place, language, True),
                  say(state, language) if state else "", state, cells,
                  dashed=place.get("location") in ("optimized out",
                                                   "not visible"),
                  widest=WIDEST),
            kind, what, state)
    # A field that is a box of its own, and the record it is inside.
    for place in step["places"]:
        if place.get("inside") in keys and place["what"] in keys:
            picture.boxes[keys[place["what"]]]["inside"] = \
                keys[place["inside"]]
    for block in step.get("blocks", []):
        if block["address"] in places_at:
            continue
        what = block_what(block)
        picture.node("heap", identity(block["what"], block["address"]),
                     table(block_title(block["what"], language),
                           block["address"],
                           [say("block", language, block["size"])], "",
                           False),
                     "block", what)
    before_at = {p["address"]: p for p in before.values()
                 if has_address(p) and drawn(p)}
    for block in step.get("released", []):
        was = before_at.get(block["address"])
        name = title(was, previous, language, True) if was \
            else block_title(block["what"], language)
        lines = value_lines(was, language, True) if was else []
        lines.append(say("block", language, block["size"]))
        picture.node("heap", identity(block["what"], block["address"]),
                     table(name, block["address"], lines,
                           say("given back", language), True, dashed=True,
                           widest=CELL_WIDEST if was and was.get("kind")
                           == "buffer" else WIDEST),
                     "released", was["what"] if was else block["what"],
                     "gone")
    for was in ended_places(step, before):
        what = was["what"]
        address = was.get("address") if has_address(was) else None
        picture.node(region_of(was), identity(what, address),
                     table(title(was, previous, language, True), address,
                           value_lines(was, language, True),
                           say("ended", language), True, dashed=True,
                           widest=CELL_WIDEST if was.get("kind") == "buffer"
                           else WIDEST),
                     "ended", what, "gone")
    # Arrows, as the step gives them.
    words = {"owns": "owns", "shares": "shares", "holds": "holds",
             "looks": "looks at", "refers": "refers to", "buffer": "buffer"}
    for arrow in step.get("arrows", []):
        target = places_at.get(arrow["to"])
        source = keys.get(arrow["from"])
        if target is None or source is None or target["what"] not in keys:
            continue
        kind = arrow["kind"]
        if kind == "entry":
            picture.edge(source, keys[target["what"]], "entry",
                         f"[{arrow['cell']}]", port=f":c{arrow['cell']}")
            continue
        label = say(words[kind], language)
        if arrow.get("label"):
            label = f"{arrow['label']}: {label}" if language == "en" \
                else f"{arrow['label']}：{label}"
        picture.edge(source, keys[target["what"]], kind, label)
    return picture


def running(step):
    """The functions running at a step: a frame is drawn only while its
    function runs, as the story's step says."""
    return set(step["running"])


def frame_function(region):
    """The function a frame region belongs to; None for other regions and
    for main's frame, which is drawn at every step."""
    if region.endswith("'s frame") and region != "main's frame":
        return region[:-len("'s frame")]
    return None


def region_notes(steps, regions=REGIONS):
    """For each step, what each region that holds nothing living says of
    itself: the globals have ended, the heap is empty, main has returned, a
    function runs with nothing of it in memory. A function that is not
    running has no frame and says nothing."""
    notes = []
    lived = set()
    for step in steps:
        here = {region_of(p) for p in step["places"] if drawn(p)}
        if any(b["address"] not in {p.get("address") for p in step["places"]}
               for b in step.get("blocks", [])):
            here.add("heap")
        note = {}
        for region in regions:
            if region in here:
                continue
            if region == "heap":
                note[region] = "heap empty"
            elif frame_function(region):
                if frame_function(region) in running(step):
                    note[region] = "nothing in memory"
            elif region not in lived:
                note[region] = "nothing yet"
            else:
                note[region] = {"static data": "globals ended",
                                "main's frame": "frame returned",
                                "register": "stored p ended"}[region]
        lived |= here
        notes.append(note)
    return notes


def region_words(region, step, sections, addresses, language):
    """A region's name as the picture shows it at a step."""
    return region_label(region, addresses, sections, language)


def region_label(region, addresses, sections, language):
    if region in WORDS:
        words = say(region, language)
    elif region.endswith("'s frame"):
        words = say("frame of", language, region[:-len("'s frame")])
    else:
        words = region
    if region == "static data" and addresses:
        names = [s["name"] for s in sections
                 if any(s["start"] <= a < s["end"] for a in addresses)]
        if names:
            words += " (" + ", ".join(names) + ")"
    return words


def with_note(words, note, language):
    if not note:
        return words
    return f"{words}: {say(note, language)}" if language == "en" \
        else f"{words}：{say(note, language)}"


def attributes(style):
    """A dot style string's attributes, as a dict."""
    return {key: (quoted if quoted or not plain else plain)
            for key, quoted, plain in re.findall(
                r'(\w+)=(?:"([^"]*)"|(\S+))', style)}


DASH = {"dashed": "5,2", "dotted": "1,5"}


def stroke(style):
    """SVG stroke attributes for a dot style string."""
    found = attributes(style)
    words = found.get("style", "").split(",")
    dash = next((DASH[w] for w in words if w in DASH), None)
    width = found.get("penwidth", "1")
    text = (f'stroke="{found.get("color", "#000000")}" '
            f'stroke-width="{width}"')
    return text + (f' stroke-dasharray="{dash}"' if dash else "")


# Sizes in CSS px. Text is measured as DejaVu Sans Mono at 15 px (0.6 em
# each, a Chinese character 1 em) and drawn at 14 (page.css), so that a
# browser's font a little wider than the measure still fits its box.
LINE = 17
PAD = 5
CELL = 20
LABEL_HEIGHT = 20


# A line of a box is at most this wide; a longer text goes on to the next:
# two objects side by side in the heap beside a call stack two boxes wide.
WIDEST = 190


def text_width(text):
    return sum(15 if ord(c) > 0x2e80 else 9 for c in text)


# A buffer's cell: an index, an address and a word, on one line; its name
# as wide, so that it takes a line less.
CELL_WIDEST = 256


def wrap(text, widest=WIDEST):
    """A text's lines in a box, broken at spaces (a word too long for a line
    alone, between characters)."""
    lines = [""]
    for word in text.split(" "):
        joined = f"{lines[-1]} {word}" if lines[-1] else word
        if text_width(joined) <= widest:
            lines[-1] = joined
            continue
        lines.append("")
        for character in word:
            if text_width(lines[-1] + character) > widest:
                lines.append("")
            lines[-1] += character
    return lines


# Beside a buffer's cells, a lane for each entry's arrow to run down inside
# the buffer's box, clear of the cells below its own, to leave the box at
# its bottom: the first cell's lane the rightmost, so that no two cross.
LANE = 8
BOTTOM = 8


def fixed(width, height, more=""):
    return (f'<TD FIXEDSIZE="TRUE" WIDTH="{width:.0f}" '
            f'HEIGHT="{height:.0f}"{more}></TD>')


def fixed_table(cells):
    return ('<TABLE BORDER="0" CELLBORDER="0" CELLSPACING="0" '
            'CELLPADDING="0">' + "".join(f"<TR>{c}</TR>" for c in cells)
            + "</TABLE>")


# The widest the picture may be, in px at full size: at the smallest its
# text may be drawn (11 px of 14) it fits a pane of about 785 px. Static
# data and the call stack take the left column, one or two boxes wide; the
# heap the rest, beside them.
ROW = 990
STACK_ROWS = (250, 488)
COLUMN_GAP = 24
GAP = 20


# Around the picture, inside a region, between rows and between regions,
# in px: room for an arrow and its label to pass.
EDGE = 4
INSET = 8
ROW_GAP = 38
# Between the buffers and the objects their elements own, room for each
# element's arrow to bend and for its index.
BAND_GAP = 46
# Right of every row, room for element arrows to go round it.
CORRIDOR = 24
REGION_GAP = 28
# Between the two rows of buffers: only the arrow to a buffer of the second
# row passes, from the side.
BAND_ROW_GAP = 28
# Left of the heap's buffers, room for the label of the arrow that comes to
# one from a vector beside the heap.
LEAD = 100


def outer_width(slot):
    return slot["width"] + slot["cells"] * LANE


def outer_height(slot):
    return slot["rows"] * LINE + 2 * PAD + slot["cells"] * slot["cell"] \
        + (BOTTOM if slot["cells"] else 0)


def node_table(slot):
    """A box's size for Graphviz: a buffer's lanes left of its cells, and
    under them a port for each element's arrow to leave by."""
    header = slot["rows"] * LINE + 2 * PAD
    lanes = slot["cells"]
    if not lanes:
        return fixed_table([fixed(slot["width"], header)])
    rows = [fixed(slot["width"] + lanes * LANE, header,
                  f' COLSPAN="{lanes + 1}"')]
    rows += [fixed(lanes * LANE, slot["cell"], f' COLSPAN="{lanes}"')
             + fixed(slot["width"], slot["cell"]) for _ in range(lanes)]
    rows.append("".join(fixed(LANE, BOTTOM, f' PORT="l{k}"')
                        for k in range(lanes)) + fixed(slot["width"], BOTTOM))
    return fixed_table(rows)


def route(boxes, slots, arrows, regions, label_width, cache=None):
    """Each arrow's path, head and label's place, routed by neato around the
    boxes and the regions' names where they are placed (nothing moves)."""
    lines = ["digraph run {",
             "graph [splines=true overlap=true esep=\"+1\"];",
             "node [shape=plain];",
             "edge [arrowsize=1.1];"]
    names = {}
    centres = {}
    for index, (key, (x, y)) in enumerate(boxes.items()):
        slot = slots[key]
        names[key] = f"n{index}"
        centres[f"n{index}"] = (x + outer_width(slot) / 2,
                                y + outer_height(slot) / 2)
    for index, (region, spot) in enumerate(regions.items()):
        width = label_width[region] + 8
        tall = spot.get("lines", 1) * LABEL_HEIGHT
        centres[f"label{index}"] = (spot["label"][0] - 4 + width / 2,
                                    spot["label"][1] + (tall - LABEL_HEIGHT)
                                    / 2)
        lines.append(f'label{index} [pos="{centres[f"label{index}"][0]:.1f},'
                     f'{-centres[f"label{index}"][1]:.1f}!" '
                     f'label=<{fixed_table([fixed(width, tall)])}>];')
    for key, name in names.items():
        x, y = centres[name]
        lines.append(f'{name} [pos="{x:.1f},{-y:.1f}!" '
                     f'label=<{node_table(slots[key])}>];')
    edge_names = {}
    for number, ((source, kind, target, port), label) in enumerate(
            arrows.items()):
        side = f":l{int(port[2:])}:s" if port else ""
        head = attributes(ARROW_STYLE[kind])["arrowhead"]
        box = fixed_table([fixed(text_width(label) + 4, LABEL_HEIGHT)])
        lines.append(f'{names[source]}{side} -> {names[target]} '
                     f'[id="e{number}" label=<{box}> arrowhead={head}];')
        edge_names[f"e{number}"] = (source, kind, target, port)
    found = element_arrows(boxes, slots, arrows)
    # An arrow from a box to the one just above or below it has only the
    # gap between them for its label: the gap beside its line is kept from
    # the other arrows.
    rects = {key: (x, y, x + outer_width(slots[key]),
                   y + outer_height(slots[key]))
             for key, (x, y) in boxes.items()}
    for number, ((source, kind, target, port), label) in enumerate(
            arrows.items()):
        if port or source == target:
            continue
        upper, lower = sorted((rects[source], rects[target]),
                              key=lambda r: r[1])
        gap = lower[1] - upper[3]
        if not 30 < gap < 3 * LABEL_HEIGHT or upper[2] <= lower[0] \
                or lower[2] <= upper[0]:
            continue
        line = ((upper[0] + upper[2]) / 2 + (lower[0] + lower[2]) / 2) / 2
        width = text_width(label)
        middle = (upper[3] + lower[1]) / 2
        spot = (line + 6, middle - 9, line + 6 + width, middle + 9)
        if any(spot[0] < r[2] and r[0] < spot[2] and spot[1] < r[3]
               and r[1] < spot[3] for r in rects.values()):
            continue
        lines.append(f'keep{number} [pos="{(spot[0] + spot[2]) / 2:.1f},'
                     f'{-(spot[1] + spot[3]) / 2:.1f}!" label=<'
                     f'{fixed_table([fixed(width, spot[3] - spot[1])])}>];')
    # The other arrows keep off the elements' indexes.
    for number, ends in enumerate(found):
        x, y = found[ends]["at"]
        width = text_width(f"[{ends[3][2:]}]")
        # Its middle only: neato routes nothing at all by nodes that touch.
        lines.append(f'index{number} [pos="{x + width / 2:.1f},'
                     f'{-(y - 6):.1f}!" label=<'
                     f'{fixed_table([fixed(width + 4, 10)])}>];')
    lines.append("}")
    text = "\n".join(lines)
    # Two steps that place the same boxes alike share their routes; the
    # text names no box, so the routes are kept by arrow number.
    if cache is not None and text in cache:
        return {edge_names[number]: way
                for number, way in cache[text].items()}
    laid = json.loads(subprocess.run(
        ["neato", "-n2", "-Tjson"], input=text,
        capture_output=True, text=True, check=True).stdout)
    # neato moves the whole drawing to its own origin: move it back.
    first = next(o for o in laid["objects"] if o["name"] in centres)
    gx, gy = (float(n) for n in first["pos"].split(","))
    cx, cy = centres[first["name"]]
    dx, dy = gx - cx, gy + cy

    def point(x, y):
        return (x - dx, dy - y)

    for edge in laid.get("edges", []):
        if edge.get("id") not in edge_names or \
                edge_names[edge["id"]] in found:
            continue
        curves = [op["points"] for op in edge.get("_draw_", [])
                  if op["op"] == "b"]
        heads = [(op["op"], [point(*p) for p in op["points"]])
                 for op in edge.get("_hdraw_", []) + edge.get(
                     "_tdraw_", []) if op["op"] in "PpL"]
        path = []
        for curve in curves:
            spots = [f"{x:.1f},{y:.1f}" for x, y in
                     (point(*p) for p in curve)]
            path.append(f"M{spots[0]}" + "".join(
                " C" + " ".join(spots[i:i + 3])
                for i in range(1, len(spots), 3)))
        lx, ly = (float(n) for n in edge["lp"].split(",")) \
            if "lp" in edge else curves[0][len(curves[0]) // 2]
        found[edge_names[edge["id"]]] = {
            "path": " ".join(path), "heads": heads, "label": point(lx, ly)}
    if cache is not None:
        numbers = {ends: number for number, ends in edge_names.items()}
        cache[text] = {numbers[ends]: way for ends, way in found.items()}
    return found


def placing_order(keys, arrows, made):
    """New boxes, those an arrow leaves before those it leads to, each in
    the order made: a vector's objects after its buffer, in element
    order."""
    keys = set(keys)
    order = []
    waiting = sorted(keys, key=lambda k: (made.get(k, 0), k))
    while waiting:
        ready = [k for k in waiting if not any(
            target == k and source in waiting and source != k
            for source, _, target, _ in arrows)] or waiting[:1]
        order.append(ready[0])
        waiting.remove(ready[0])
    return order


def free_spot(taken, width, height, room, lowest=0, corridor=CORRIDOR):
    """The highest, then leftmost, place in a region room px wide, no higher
    than lowest, where a box of this size keeps clear of every rectangle
    taken (left, top, right, bottom, from the region's corner): (left, top,
    right, bottom)."""
    tops = sorted(t for t in {0, lowest} | {rect[3] + ROW_GAP
                                            for rect in taken}
                  if t >= lowest)
    lefts = sorted({0} | {rect[2] + GAP for rect in taken})
    for top in tops:
        for left in lefts:
            if left + width > room - 2 * INSET - corridor and left > 0:
                break
            spot = (left, top, left + width, top + height)
            if not any(spot[0] < rect[2] + GAP and rect[0] < spot[2] + GAP
                       and spot[1] < rect[3] + ROW_GAP
                       and rect[1] < spot[3] + ROW_GAP for rect in taken):
                return spot
    bottom = max([rect[3] + ROW_GAP for rect in taken] + [lowest])
    return (0, bottom, width, bottom + height)


def element_spot(taken, before, width, height, room, lowest=0,
                 corridor=CORRIDOR):
    """Where an element's object goes: after the object of the element
    before it (at before, if any) in reading order, right of it in its row
    or under everything beside that row; and where an arrow that comes
    round the right end of the rows can reach its top, with nothing right
    of it reaching down into the gap above it."""
    def blocked(spot):
        return max([rect[3] + ROW_GAP for rect in taken
                    if rect[2] > spot[0] and rect[1] < spot[1]
                    and rect[3] > spot[1] - ROW_GAP], default=None)

    if before:
        for left in sorted({before[2] + GAP} | {
                rect[2] + GAP for rect in taken if rect[2] > before[2]}):
            spot = (left, before[1], left + width, before[1] + height)
            if spot[2] > room - 2 * INSET - corridor:
                break
            if not any(spot[0] < rect[2] + GAP and rect[0] < spot[2] + GAP
                       and spot[1] < rect[3] + ROW_GAP
                       and rect[1] < spot[3] + ROW_GAP for rect in taken) \
                    and blocked(spot) is None:
                return spot
        lowest = max([lowest] + [rect[3] + ROW_GAP for rect in taken
                                 + [before] if rect[1] < before[3]
                                 and rect[3] > before[1]])
    while True:
        spot = free_spot(taken, width, height, room, lowest, corridor)
        need = blocked(spot)
        if need is None or need <= lowest:
            return spot
        lowest = need


# How tall, in px, the part of the picture that a step changes may be to be
# seen whole at once: a 1280x800 window's pane, with the text at 11 px.
FITS = 1000
# How far one column of the picture may be let down beside the other, in
# px: (left, heap).
SHIFTS = [(0, 0)] + [(down, 0) for down in range(40, 281, 40)] + [
    (0, down) for down in range(40, 281, 40)]


class Layout:
    """One layout of every step's boxes and arrows, in one language: one dot
    run for the whole story."""

    def __init__(self, steps, sections, language):
        self.steps = steps
        self.language = language
        self.pictures = [picture_of(step, steps[i - 1] if i else None, i + 1,
                                    language)
                         for i, step in enumerate(steps)]
        self.regions = regions_of(steps)
        self.notes = region_notes(steps, self.regions)
        # Static data's sections are named from every address it holds in
        # the run, so that its name stays the same from step to step.
        self.addresses = {}
        for step in steps:
            for place in step["places"]:
                if has_address(place):
                    self.addresses.setdefault(region_of(place), set()).add(
                        place["address"])
        self.sections = sections
        self.places = self.lay_out(self.pictures)

    def labels(self, number):
        """Each region's name at a step, with what it says of itself."""
        step = self.steps[number - 1]
        return {region: with_note(
            region_words(region, step, self.sections,
                         self.addresses.get(region, ()), self.language),
            self.notes[number - 1].get(region), self.language)
            for region in self.regions}

    def label_lines(self, region, number):
        """A region's name at a step as its lines: where it is wider than
        its column, its note on a line of its own, each broken at spaces to
        fit."""
        step = self.steps[number - 1]
        words = region_words(region, step, self.sections,
                             self.addresses.get(region, ()), self.language)
        note = self.notes[number - 1].get(region)
        room = getattr(self, "label_room", {}).get(region)
        whole = with_note(words, note, self.language)
        if room is None or text_width(whole) <= room:
            return [whole]
        mark = ":" if self.language == "en" else "："
        parts = [words + mark, say(note, self.language)] if note else [words]
        return [line for part in parts for line in wrap(part, room)]

    def lay_out(self, pictures):
        """Places each step's boxes, each as large as it is at its largest
        in its life, in regions no wider than ROW, one under another; then
        has Graphviz's neato route each step's arrows around its boxes.
        Returns each region's place and, for each step, every box's and
        arrow's."""
        slots = {}
        arrows = {}
        # A box's life: the steps it is drawn in one after another, up to
        # the step it is drawn gone. An address used again (a block freed,
        # then another made there) is another box, of its own size and kind.
        lives = [{} for _ in pictures]
        last, runs = {}, {}
        for index, picture in enumerate(pictures):
            for key in picture.boxes:
                if last.get(key) != index - 1 or pictures[index - 1].boxes[
                        key]["state"] == "gone":
                    runs[key] = runs.get(key, -1) + 1
                last[key] = index
                lives[index][key] = f"{key} #{runs[key]}" if runs[key] \
                    else key
        made = {}
        inside = {}
        for index, picture in enumerate(pictures):
            slot_of = lives[index]
            for key, box in picture.boxes.items():
                made.setdefault(slot_of[key], index)
                if box.get("inside") in slot_of and box["region"] == "heap":
                    inside.setdefault(slot_of[key], slot_of[box["inside"]])
                label = box["label"]
                slot = slots.setdefault(slot_of[key], {
                    "region": box["region"], "width": 0, "rows": 0,
                    "cells": 0})
                cells = [wrap(text, CELL_WIDEST) for text in label["cells"]]
                widths = [text_width(text) for text, _ in label["rows"]] + \
                    [text_width(line) + 6 for lines in cells for line in lines]
                slot["width"] = max(slot["width"], max(widths) + 2 * PAD)
                slot["rows"] = max(slot["rows"], len(label["rows"]))
                slot["cells"] = max(slot["cells"], len(cells))
                slot["cell"] = max([slot.get("cell", CELL)] + [
                    len(lines) * LINE + 3 for lines in cells])
            for source, target, kind, label, port in picture.edges:
                arrows[(slot_of[source], kind, slot_of[target], port)] = label
        order = [r for r in self.regions if r != "register"]
        order += sorted({s["region"] for s in slots.values()} - set(order)
                        - {"register"})
        # The call stack's frames, the latest called nearest the heap, then
        # main's frame.
        frames = [r for r in order if frame_function(r)][::-1]
        order = [r for r in order if not frame_function(r)]
        at = order.index("main's frame")
        order[at:at] = frames
        # The call stack either way: the latest called frame nearest static
        # data, main's last; or main's first, the latest called last. What
        # has no address goes between any two of them, wherever what a step
        # changes lies closer together.
        stacks = [frames + ["main's frame"], ["main's frame"] + frames[::-1]]
        rest = [r for r in order if r not in frames and r != "main's frame"]
        # Or the call stack above the heap, where what has no address is a
        # tall column of boxes: static data and what has no address beside
        # it, in either order.
        beside = [r for r in rest if r != "heap"]
        ends = stacks
        if any(s["region"] == "register" for s in slots.values()):
            beside = [beside + ["register"], ["register"] + beside]
            stacks = [stack[:at] + ["register"] + stack[at:]
                      for stack in stacks for at in range(len(stack) + 1)]
        else:
            beside = [beside]
        orders = [rest + stack for stack in stacks]
        order = orders[0]
        # Each way as the regions of the heap's column and the orders that
        # stack the regions of each column.
        ways = [(["heap"], orders),
                (frames + ["main's frame", "heap"],
                 [left + stack + ["heap"] for left in beside
                  for stack in ends])]
        label_width = {
            region: max(text_width(self.labels(n)[region])
                        if region in self.regions else text_width(region)
                        for n in range(1, len(self.steps) + 1))
            for region in order}
        drawn = [set(life.values()) for life in lives]
        base_of = {slot: key for life in lives for key, slot in life.items()}
        # A region's buffers (and blocks that are no object yet) lie in a
        # band of their own above its other boxes, so that the elements'
        # arrows all lead down to their objects.
        # A box is in the band of what it is last in its life: a block
        # that becomes an object (make_unique's) is an object.
        last_kind = {}
        for life, picture in zip(lives, pictures):
            for key, box in picture.boxes.items():
                if box["state"] != "gone":
                    last_kind[life[key]] = box["kind"]
        band = {key: (slots[key]["region"], "buffer" if last_kind.get(key)
                      in ("buffer", "block") else "") for key in slots}
        # Each object that a vector's element N leads to, at the first step
        # it does: the vector (what owns the buffer) and N. Its objects lie
        # in element order, so that their arrows need not cross.
        owner_of = {target: source for source, kind, target, _ in arrows
                    if kind == "buffer"}
        element = {}
        for source, kind, target, port in arrows:
            if kind == "entry":
                element.setdefault(target, (owner_of.get(source, source),
                                            int(port[2:])))
        # Two columns, as teaching visualisers draw memory: static data, the
        # call stack and what has no address on the left, one under another;
        # the heap beside them, so that a variable and what it owns, or a
        # global and the loop that fills it, lie side by side; or the call
        # stack above the heap, as wide as it, where that leaves fewer steps
        # whose changes are too far apart to be seen at once. The left
        # column is one box wide or two, whichever keeps what each step
        # changes closer together.
        heap_name = label_width["heap"]

        def arrange(stack_row, right, orders):
            left = [r for r in order if r not in right]
            columns = [left, right]
            room = {r: stack_row for r in left}
            room["heap"] = max(ROW - stack_row - COLUMN_GAP, heap_name + 24)
            for r in right:
                room[r] = room["heap"]
            self.label_room = {r: room[r] - 24 for r in order}
            for region in order:
                label_width[region] = max(
                    text_width(part) for n in range(1, len(self.steps) + 1)
                    for part in self.label_lines(region, n))
            # Every step's name of a region takes as many lines as its
            # longest.
            self.label_count = {
                region: max(len(self.label_lines(region, n))
                            for n in range(1, len(self.steps) + 1))
                for region in order}
            # Each region's boxes, step by step: a box keeps its place while
            # it lives from one step to the next; a new one takes free
            # space; the space a box leaves stands empty for a step before
            # another takes it; nothing is held for boxes not drawn now.
            def place(second):
                spots = [{} for _ in pictures]
                # Beside a box whose arrow leaves for the heap, room for the
                # arrow's label before the column's border.
                leaving = {}
                for (source, kind, target, port), label in arrows.items():
                    for key, other in ((source, target), (target, source)):
                        if slots[key]["region"] != "heap" and \
                                slots[other]["region"] == "heap":
                            leaving[key] = max(leaving.get(key, 0),
                                               text_width(label) + 8)
                last_spot = {}
                for index, now in enumerate(drawn):
                    before = drawn[index - 1] if index else set()
                    fresh = now - before
                    kept = {key: spots[index - 1][key]
                            for key in now - fresh}
                    taken = [spots[index - 1][key] for key in before]
                    # A record's fields after the record, each under it.
                    order = placing_order(fresh, arrows, made)
                    order.sort(key=lambda k: inside.get(k) in fresh)
                    for key in order:
                        # Under what it is linked to in its band (what owns
                        # it, or what it owns): beside it, an arrow would
                        # have no room for its label.
                        owners = [kept[other][3] for source, kind, target, _
                                  in arrows if kind != "entry"
                                  and key in (source, target)
                                  for other in (source, target)
                                  if other != key and other in kept
                                  and band[other] == band[key]]
                        near = [(k, rect) for k, rect in kept.items()
                                if band[k] == band[key]] + [
                            (k, rect) for k, rect in zip(before, taken)
                            if band[k] == band[key]]
                        others = [rect for _, rect in near]
                        size = (outer_width(slots[key]),
                                outer_height(slots[key]),
                                room[band[key][0]]
                                - (LEAD if band[key] == ("heap", "buffer")
                                   else 0))
                        corridor = CORRIDOR if band[key][0] == "heap" \
                            else leaving.get(key, 0)
                        spot = free_spot(others, *size, max(owners) + ROW_GAP
                                         if owners else 0, corridor)
                        record = kept.get(inside.get(key))
                        if record and band[inside[key]] == band[key]:
                            under = (record[0], record[3] + ROW_GAP,
                                     record[0] + size[0],
                                     record[3] + ROW_GAP + size[1])
                            spot = under if (under[0] == 0 or under[2]
                                             <= size[2] - 2 * INSET
                                             - corridor) and not any(
                                under[0] < rect[2] + GAP
                                and rect[0] < under[2] + GAP
                                and under[1] < rect[3] + ROW_GAP
                                and rect[1] < under[3] + ROW_GAP
                                for rect in others) else free_spot(
                                others, *size, record[3] + ROW_GAP, corridor)
                        if key in element:
                            vector, n = element[key]
                            before_it = [kept[k] for k in kept
                                         if element.get(k) == (vector, n - 1)]
                            spot = element_spot(
                                others, before_it[0] if before_it else None,
                                *size, max(owners) + ROW_GAP if owners else 0,
                                corridor)
                        # Buffers take two rows: one that cannot lie in the
                        # first goes to the second, under the tallest there
                        # may be, so that a buffer that grows does not push
                        # the next one lower each time.
                        if not owners and spot[1] > 0 and band[key] in second:
                            spot = free_spot(others, *size, second[band[key]],
                                             corridor)
                        # A vector's new buffer lies as far along the row
                        # from its old one as the row allows, so that the
                        # next one after it can take the old one's place
                        # rather than a row of its own. Nothing passes right
                        # of the buffers: they need no corridor there.
                        old = [kept[k] for k in kept if k != key
                               and owner_of.get(k) is not None
                               and owner_of.get(k) == owner_of.get(key)]
                        if band[key][1] == "buffer" and old:
                            end = size[2] - 2 * INSET
                            far = (end - size[0], old[0][1], end,
                                   old[0][1] + size[1])
                            if far[0] >= old[0][2] + GAP and not any(
                                    far[0] < rect[2] + GAP
                                    and rect[0] < far[2] + GAP
                                    and far[1] < rect[3] + ROW_GAP
                                    and rect[1] < far[3] + ROW_GAP
                                    for rect in others):
                                spot = far
                        # What was drawn gone here before, and now is
                        # again (a call's variable, the loop round), takes
                        # its place again where that is still free: free of
                        # every box but its own old self, not of every box
                        # that happens to lie just where it did.
                        was = last_spot.get(base_of[key])
                        if was and key not in element:
                            again = (was[0], was[1], was[0] + size[0],
                                     was[1] + size[1])
                            if (again[0] == 0 or again[2] <= size[2]
                                    - 2 * INSET - corridor) and not any(
                                    again[0] < rect[2] + GAP
                                    and rect[0] < again[2] + GAP
                                    and again[1] < rect[3] + ROW_GAP
                                    and rect[1] < again[3] + ROW_GAP
                                    for k, rect in near
                                    if base_of[k] != base_of[key]):
                                spot = again
                        kept[key] = spot
                    spots[index] = kept
                    for key, rect in kept.items():
                        last_spot[base_of[key]] = rect
                return spots

            second = {}
            for key in slots:
                if band[key][1] == "buffer":
                    second[band[key]] = max(second.get(band[key], 0),
                                            outer_height(slots[key])
                                            + BAND_ROW_GAP)
            # Or none, where the buffers lie shallower so.
            spots = min((place(second), place({})), key=lambda spots: sum(
                max([rect[3] for kept in spots for key, rect in kept.items()
                     if band[key] == b] + [0]) for b in second))
            depth = {}
            reach_right = {}
            for kept in spots:
                for key, rect in kept.items():
                    depth[band[key]] = max(depth.get(band[key], 0), rect[3])
                    # The heap's buffers lie LEAD further right than its
                    # other boxes: so far more its column must reach.
                    reach_right[band[key][0]] = max(
                        reach_right.get(band[key][0], 0), rect[2]
                        + (LEAD if band[key] == ("heap", "buffer") else 0))
            # Each column as wide as its widest region, name or boxes.
            widths = [max([room[r] for r in column]
                          + [label_width[r] + 24 for r in column]
                          + [reach_right.get(r, 0) + 2 * INSET
                             for r in column])
                      for column in columns]
            found = {"spots": spots, "depth": depth, "widths": widths,
                     "columns": columns, "label room": self.label_room,
                     "label count": self.label_count,
                     "label width": dict(label_width)}
            # And one column let down beside the other, where that brings
            # what a step changes closer together (static data's vector
            # nearer the objects its elements own, say).
            tried = []
            for shift in SHIFTS:
                found["shift"] = shift
                for o in orders:
                    tried.append((reach(found, o), shift, o))
            # Fewest steps whose changes do not fit a screen; where all fit,
            # let down no further than it takes.
            found["reach"], found["shift"], found["order"] = min(
                tried, key=lambda t: (t[0][0], sum(t[1]) if t[0][0] == 0
                                      else 0, t[0]))
            return found

        def stack(found, order):
            regions = {}
            corner = {}
            bottoms = []
            widths = found["widths"]
            for column, x, width, down in zip(found["columns"], (
                    EDGE, EDGE + widths[0] + COLUMN_GAP), widths,
                    found["shift"]):
                y = stack_column(found, [r for r in order if r in column], x,
                                 width, regions, corner, EDGE + down)
                bottoms.append(y)
            return regions, corner, max(bottoms)

        def stack_column(found, order, x, widest, regions, corner, y):
            depth = found["depth"]
            for region in order:
                top = y
                lines = found["label count"][region]
                y += LABEL_HEIGHT * lines + 12
                corner[(region, "buffer")] = (
                    x + INSET + (LEAD if region == "heap" else 0), y)
                if depth.get((region, "buffer")):
                    y += depth[(region, "buffer")] + BAND_GAP
                corner[(region, "")] = (x + INSET, y)
                if depth.get((region, "")):
                    y += depth[(region, "")] + INSET
                elif depth.get((region, "buffer")):
                    y += INSET - BAND_GAP
                else:
                    y += 20
                regions[region] = {"rect": (x, top, widest, y - top),
                                   "label": (x + 8,
                                             top + 4 + LABEL_HEIGHT / 2),
                                   "lines": lines}
                y += REGION_GAP
            return y

        def reach(found, order):
            """How many steps' changes lie too far apart to be seen at once,
            how far apart, at most, what one step changes lies, and how tall
            the picture is."""
            corner = stack(found, order)[1]
            spots = found["spots"]
            far = 0
            over = 0
            for index, picture in enumerate(pictures):
                # Each as tall as it is drawn at this step.
                marked = [(corner[band[lives[index][key]]][1] + rect[1],
                           corner[band[lives[index][key]]][1] + (
                               rect[3] if slots[lives[index][key]]["cells"]
                               else rect[1] + len(box["label"]["rows"])
                               * LINE + 2 * PAD))
                          for key, box in picture.boxes.items()
                          if box["state"] in ("new", "changed")
                          for rect in [spots[index][lives[index][key]]]]
                if marked:
                    span = max(bottom for _, bottom in marked) \
                        - min(top for top, _ in marked)
                    far = max(far, span)
                    over += span > FITS
            return over, far, stack(found, order)[2]

        # The call stack above the heap only where it leaves fewer steps
        # out of view than every way with the stack beside the heap.
        found = min((dict(arrange(row, *way), way=number)
                     for number, way in enumerate(ways)
                     for row in STACK_ROWS),
                    key=lambda f: (f["reach"][0], f["way"], f["reach"]))
        self.label_room = found["label room"]
        self.label_count = found["label count"]
        label_width.update(found["label width"])
        spots, widths, order = found["spots"], found["widths"], found["order"]
        widest = EDGE + widths[0] + COLUMN_GAP + widths[1]
        regions, corner, y = stack(found, order)
        steps = []
        routes = {}
        for index, picture in enumerate(pictures):
            slot_of = lives[index]
            boxes = {key: (corner[band[key]][0] + rect[0],
                           corner[band[key]][1] + rect[1])
                     for key, rect in spots[index].items()}
            wanted = {(slot_of[source], kind, slot_of[target], port):
                      label for source, target, kind, label, port
                      in picture.edges}
            steps.append({"boxes": boxes, "slot of": slot_of,
                          "arrows": route(boxes, slots, wanted, regions,
                                          label_width, routes)})
        return {"width": widest + EDGE,
                "height": y - REGION_GAP + EDGE, "regions": regions,
                "slots": slots, "steps": steps}

    def svg(self, number):
        """The SVG of one step, sized in CSS pixels, every box where the run's
        layout puts it."""
        picture = self.pictures[number - 1]
        places = dict(self.places, **self.places["steps"][number - 1])
        language = self.language
        parts = [f'<svg xmlns="http://www.w3.org/2000/svg" '
                 f'width="{places["width"]:.0f}" '
                 f'height="{places["height"]:.0f}" '
                 f'viewBox="0 0 {places["width"]:.0f} '
                 f'{places["height"]:.0f}" font-family="{FONT}" '
                 f'style="--wide: {places["width"]:.0f}px">']
        now = running(self.steps[number - 1])
        for region, spot in places["regions"].items():
            # A frame only while its function runs, main's too: not once
            # main has returned (its ended locals are drawn where they were).
            function = "main" if region == "main's frame" \
                else frame_function(region)
            if function and function not in now:
                continue
            x, y, width, height = spot["rect"]
            look = region if region in REGION_STYLE else "main's frame"
            found = attributes(REGION_STYLE.get(look, ""))
            words = self.label_lines(region, number) \
                if region in self.regions else [region]
            parts.append(
                f'<g id="{node_id(number, language, "region " + region)}" '
                f'class="region" data-region="{html.escape(region)}">'
                f'<rect x="{x:.1f}" y="{y:.1f}" width="{width:.1f}" '
                f'height="{height:.1f}" '
                f'fill="{found.get("fillcolor", "none")}" '
                f'{stroke(REGION_STYLE.get(look, ""))}/>'
                + "".join(f'<text x="{spot["label"][0]:.1f}" '
                          f'y="{spot["label"][1] + 5 + LABEL_HEIGHT * i:.1f}">'
                          f'{html.escape(line)}</text>'
                          for i, line in enumerate(words)) +
                '</g>')
        ids = {key: node_id(number, language, key) for key in picture.boxes}
        for key, box in picture.boxes.items():
            parts.append(self.box_svg(ids[key], key, box, places))
        before = set()
        if number > 1:
            before = {(s, k, t, p) for s, t, k, _, p in
                      self.pictures[number - 2].edges}
        slot_of = places["slot of"]
        # An arrow's label keeps off the regions' names too.
        names = [(spot["label"][0], spot["label"][1] - 10,
                  spot["label"][0] + max(
                      text_width(line) for line in self.label_lines(
                          region, number)),
                  spot["label"][1] + 10 + LABEL_HEIGHT * (
                      spot.get("lines", 1) - 1))
                 for region, spot in places["regions"].items()]
        drawn = [places["arrows"][(slot_of[source], kind, slot_of[target],
                                   port)]
                 for source, target, kind, _, port in picture.edges]
        # Each label keeps off the other arrows of the step, finely sampled.
        lines = [path_points(arrow["path"], 80) for arrow in drawn]
        # An element's index goes right of its arrow's head, or left of it
        # where another arrow passes there.
        for number, (arrow, edge) in enumerate(zip(drawn, picture.edges)):
            if "at" not in arrow:
                continue
            width = text_width(edge[3])
            x, y = arrow["at"]
            for anchor, at, up in [(anchor, at, up) for up in (0, 16, 32)
                                   for anchor, at in (("start", x),
                                                      ("end", x - 8))]:
                left = at if anchor == "start" else at - width
                rect = (left - 2, y - up - 14, left + width + 2, y - up + 5)
                if not any(rect[0] < px < rect[2] and rect[1] < py < rect[3]
                           for other in lines[:number] + lines[number + 1:]
                           for px, py in other):
                    break
            else:
                anchor, at, up = "start", x, 0
                rect = (x - 2, y - 14, x + width + 2, y + 5)
            drawn[number] = dict(arrow, at=(at, y - up), anchor=anchor,
                                 index=rect)
        # And off the elements' indexes, drawn beside their arrows' heads.
        indexes = [arrow["index"] for arrow in drawn if "index" in arrow]
        # And off the labels placed before it.
        placed = []
        for index, (source, target, kind, label, port) in enumerate(
                picture.edges):
            arrow = drawn[index]
            if port:
                arrow = dict(arrow, lead=self.lane(places, slot_of[source],
                                                   int(port[2:])))
            new = " changed" if (source, kind, target, port) not in before \
                else ""
            parts.append(self.arrow_svg(
                f"{ids[source]}-{kind}-{ids[target]}", kind, label, arrow,
                new, [r["rect"] for r in places["regions"].values()],
                self.box_rects(places) + names + indexes + placed,
                lines[:index] + lines[index + 1:], placed))
        parts.append("</svg>")
        return "\n".join(parts)

    @staticmethod
    def box_rects(places):
        """Every box's frame, (left, top, right, bottom), at its largest."""
        rects = []
        for key, (x, y) in places["boxes"].items():
            slot = places["slots"][key]
            rects.append((x, y, x + slot["width"] + slot["cells"] * LANE,
                          y + slot["rows"] * LINE + 2 * PAD
                          + slot["cells"] * slot["cell"]
                          + (BOTTOM if slot["cells"] else 0)))
        return rects

    @staticmethod
    def lane(places, slot, index):
        """An entry's arrow inside its buffer's box: from the left of its
        cell along to its lane, and down the lane; the first cell's lane the
        leftmost, so that no two cross and the arrows leave in order."""
        x, y = places["boxes"][slot]
        found = places["slots"][slot]
        middle = y + found["rows"] * LINE + 2 * PAD + index * found["cell"] \
            + (found["cell"] - 3) / 2
        lane = x + (index + 0.5) * LANE
        cell = x + found["cells"] * LANE + 3
        return (f"M{cell:.1f},{middle:.1f} "
                f"L{lane:.1f},{middle:.1f} L")

    @staticmethod
    def box_svg(ident, key, box, places):
        """A box at its place: its frame as wide as its widest, its text
        from the top, a buffer's cells at the bottom."""
        x, y = places["boxes"][places["slot of"][key]]
        slot = places["slots"][places["slot of"][key]]
        label = box["label"]
        width, cells, cell = slot["width"], slot["cells"], slot["cell"]
        header = slot["rows"] * LINE + 2 * PAD
        outer = width + cells * LANE
        height = header + cells * cell + (BOTTOM if cells else 0)
        if not cells:
            # Its frame as tall as its text now: the room below, kept for
            # a longer text at another step, is not drawn as part of it.
            height = len(label["rows"]) * LINE + 2 * PAD
        classes = " ".join(filter(None, ["box", box["kind"], box["state"]]))
        dash = ' stroke-dasharray="5,2"' if label["dashed"] else ""
        parts = [f'<g id="{ident}" data-what="{html.escape(box["what"])}" '
                 f'class="{classes}">'
                 f'<rect x="{x:.1f}" y="{y:.1f}" width="{outer:.1f}" '
                 f'height="{height:.1f}" '
                 f'fill="{label["fill"]}" stroke="#000000"{dash}/>']
        for row, (text, bold) in enumerate(label["rows"]):
            weight = ' font-weight="bold"' if bold else ""
            parts.append(f'<text x="{x + PAD:.1f}" '
                         f'y="{y + PAD + (row + 1) * LINE - 5:.1f}"{weight}>'
                         f'{html.escape(text)}</text>')
        for row, text in enumerate(label["cells"]):
            top = y + header + row * cell
            left = x + cells * LANE
            parts.append(f'<rect x="{left + 3:.1f}" y="{top:.1f}" '
                         f'width="{width - 6:.1f}" height="{cell - 3}" '
                         f'fill="none" stroke="#000000"/>')
            parts += [f'<text x="{left + PAD + 3:.1f}" '
                      f'y="{top + (line + 1) * LINE - 3:.1f}">'
                      f'{html.escape(part)}</text>'
                      for line, part in enumerate(wrap(text, CELL_WIDEST))]
        parts.append("</g>")
        return "".join(parts)

    @staticmethod
    def arrow_svg(ident, kind, label, arrow, new, regions, boxes,
                  others=(), placed=None):
        found = attributes(ARROW_STYLE[kind])
        colour = found["color"]
        path = arrow.get("lead", "M") + arrow["path"][1:]
        parts = [f'<g id="{ident}" class="arrow {kind}{new}">'
                 f'<path d="{path}" fill="none" '
                 f'{stroke(ARROW_STYLE[kind])}/>']
        for op, points in arrow["heads"]:
            spots = " ".join(f"{x:.1f},{y:.1f}" for x, y in points)
            if op == "L":
                parts.append(f'<polyline points="{spots}" fill="none" '
                             f'stroke="{colour}"/>')
            else:
                fill = colour if op == "P" else "white"
                parts.append(f'<polygon points="{spots}" fill="{fill}" '
                             f'stroke="{colour}"/>')
        if "at" in arrow:
            # An element's index, beside its arrow's head, just above the
            # object: where the arrows of a vector lie closest, it is clear.
            anchor, (x, y) = arrow.get("anchor", "start"), arrow["at"]
        else:
            anchor, x, y = label_by_arrow(arrow["path"], arrow["label"],
                                          regions, boxes, label, others)
            if placed is not None:
                width = text_width(label) * 14 / 15
                left = {"start": x, "end": x - width}.get(anchor,
                                                          x - width / 2)
                placed.append((left, y - 14, left + width, y + 4))
        parts.append(f'<text text-anchor="{anchor}" x="{x:.1f}" '
                     f'y="{y:.1f}" fill="#111111">{html.escape(label)}'
                     '</text></g>')
        return "".join(parts)


def element_arrows(boxes, slots, arrows):
    """A vector's element arrows, where they can be drawn so: each from its
    lane down to the top of its object, in element order, so that none
    crosses another. To an object under the row of the others, round the
    right end of that row and back under it; what cannot be drawn so is
    left to neato."""
    rects = {key: (x, y, x + outer_width(slots[key]),
                   y + outer_height(slots[key]))
             for key, (x, y) in boxes.items()}

    def clear(path, skip):
        points = path_points(path, 40)
        return not any(key not in skip and any(
            rect[0] - 3 < px < rect[2] + 3 and rect[1] - 3 < py < rect[3] + 3
            for px, py in points) for key, rect in rects.items())

    def way(points):
        return f"M{points[0][0]:.1f},{points[0][1]:.1f}" + "".join(
            f" C{a[0]:.1f},{a[1]:.1f} {b[0]:.1f},{b[1]:.1f} "
            f"{b[0]:.1f},{b[1]:.1f}" for a, b in zip(points, points[1:]))

    found = {}
    by_buffer = {}
    for ends in arrows:
        if ends[1] == "entry":
            by_buffer.setdefault(ends[0], []).append(ends)
    for source, entries in by_buffer.items():
        x, y = boxes[source]
        bottom = y + outer_height(slots[source])
        drop = bottom + 12
        around = []
        # Straight down only while each object lies right of the one before
        # it: an object left of an earlier element's would cross its arrow.
        rightmost = None
        for ends in sorted(entries, key=lambda e: int(e[3][2:])):
            target = ends[2]
            lane = x + (int(ends[3][2:]) + 0.5) * LANE
            tx, ty = boxes[target]
            end = (tx + min(outer_width(slots[target]) / 2, 40), ty)
            if end[1] - 9 - drop < 6:
                continue
            if around or (rightmost is not None and end[0] <= rightmost):
                around.append((ends, lane, end))
                continue
            bend = (end[1] - 9 - drop) / 2
            path = (way([(lane, bottom), (lane, drop)])
                    + f" C{lane:.1f},{drop + bend:.1f} "
                    f"{end[0]:.1f},{end[1] - 9 - bend:.1f} "
                    f"{end[0]:.1f},{end[1] - 9:.1f}")
            if clear(path, {source, target}):
                found[ends] = {"path": path, "heads": [vee(end)],
                               "label": (end[0], (drop + end[1]) / 2),
                               "at": (end[0] + 4, end[1] - 6)}
                rightmost = end[0]
            else:
                around.append((ends, lane, end))
        # Round the right end of the rows between: the later element
        # further out, along the buffer's bottom higher, under the row lower.
        step = min(3.0, 9 / max(len(around) - 1, 1))
        unders = []
        for number, (ends, lane, end) in enumerate(around):
            # Only what lies in the way: a box left of the buffer (another
            # column's) is not passed.
            between = [rect for key, rect in rects.items()
                       if key != source and rect[3] > bottom
                       and rect[1] < end[1] and rect[2] > x]
            # Right of the buffer too, so that no later lane lies beyond the
            # line down: every such arrow passes on the right.
            right = max([rect[2] for rect in between]
                        + [x + outer_width(slots[source])]) + 8 + 8 * number
            run = bottom + 2 + step * (len(around) - 1 - number)
            # Under the row, each further down than those before it to the
            # same row: the arrows to a lower row pass further out.
            row = sum(1 for other in around[:number] if other[2][1] == end[1])
            # Under those the line passes, right of the object's left; and
            # under every earlier one's, whose line down it would cross.
            under = max([rect[3] for rect in between if rect[3] < end[1]
                         and rect[2] > end[0] - 3] + [bottom]) + 8 + 6 * row
            # Below its own run along the buffer, never back above it.
            under = max(under, run + 6)
            if number:
                under = max(under, unders[-1] + 6)
            unders.append(under)
            path = way([(lane, bottom), (lane, run), (right, run),
                        (right, under), (end[0], under),
                        (end[0], end[1] - 9)])
            if clear(path, {source, ends[2]}):
                found[ends] = {"path": path, "heads": [vee(end)],
                               "label": (right, (run + under) / 2),
                               "at": (end[0] + 4, end[1] - 6)}
                continue
            # A box in the way above it (a temporary's block between the
            # rows): the arrow comes on down its right and in at its side.
            target = rects[ends[2]]
            for side in range(int(target[1]) + 12, int(target[3]) - 5, 6):
                path = way([(lane, bottom), (lane, run), (right, run),
                            (right, side), (target[2] + 9, side)])
                if clear(path, {source, ends[2]}):
                    # Its index over the line by the corner, clear of
                    # the boxes beside the object.
                    width = text_width(f"[{ends[3][2:]}]")
                    found[ends] = {"path": path,
                                   "heads": [leftward((target[2], side))],
                                   "label": (right, (run + side) / 2),
                                   "at": (right - 6 - width, side - 4)}
                    break
    return found


def leftward(end):
    """An element arrow's head, pointing left at end."""
    return ("P", [(end[0] + 11, end[1] - 5), end, (end[0] + 11, end[1] + 5),
                  (end[0] + 8, end[1])])


def vee(end):
    """An element arrow's head, pointing down at end."""
    return ("P", [(end[0] - 5, end[1] - 11), end, (end[0] + 5, end[1] - 11),
                  (end[0], end[1] - 8)])


def bezier(points):
    """An SVG path of one cubic curve through four points."""
    spots = [f"{x:.1f},{y:.1f}" for x, y in points]
    return f"M{spots[0]} C" + " ".join(spots[1:])


def path_points(d, samples=20):
    """Points along a path of the form M x,y C x,y x,y x,y ..., samples to
    each curve."""
    points = []
    for piece in d.split("M")[1:]:
        numbers = [float(n) for n in re.findall(r"-?[\d.]+", piece)]
        corners = list(zip(numbers[::2], numbers[1::2]))
        for i in range(0, len(corners) - 3, 3):
            p0, p1, p2, p3 = corners[i:i + 4]
            for k in range(samples + 1):
                t = k / samples
                points.append(tuple(
                    (1 - t) ** 3 * a + 3 * (1 - t) ** 2 * t * b
                    + 3 * (1 - t) * t * t * c + t ** 3 * e
                    for a, b, c, e in zip(p0, p1, p2, p3)))
    return points


def label_by_arrow(path, centre, regions, boxes, text, others=()):
    """dot keeps a label on the side of its arrow but, on a long curved
    arrow, sometimes a little way off, or across a region's border. The label
    goes to the side of the arrow at its own height, 2 px from the line, or
    up or down the arrow to the nearest height where it crosses no region's
    border, lies on no box and on no other arrow (others: their points):
    (anchor, x, baseline)."""
    x, middle = centre
    # Finely sampled: on a slanting arrow a coarse sample lies a few px
    # from the line at the label's height.
    points = path_points(path, 120)
    width = text_width(text) * 14 / 15
    top = int(min(p[1] for p in points))
    bottom = int(max(p[1] for p in points))
    # Away from its ends first; a short arrow's label may go as far as
    # they are, its head too, where another arrow passes by its middle.
    inner = range(top + 12, bottom - 12, 2)
    heights = sorted(inner, key=lambda h: abs(h - middle)) + sorted(
        set(range(top - 8, bottom + 8)) - set(inner),
        key=lambda h: abs(h - middle))
    for height in heights:
        line_x = min(points, key=lambda p: abs(p[1] - height))[0]
        sides = [("start", line_x + 2), ("end", line_x - 2)]
        for anchor, at in sides if x >= line_x else sides[::-1]:
            left = at if anchor == "start" else at - width
            label = (left, height - 9, left + width, height + 9)
            if clear_of(label, regions, boxes, others):
                return anchor, at, height + 5
    # A flat arrow, from one column to the other: above or below its line.
    for along in sorted(range(int(min(p[0] for p in points)) + 8,
                              int(max(p[0] for p in points)) - 8, 4),
                        key=lambda a: abs(a - x)):
        line_y = min(points, key=lambda p: abs(p[0] - along))[1]
        for baseline in (line_y - 6, line_y + 15):
            label = (along - width / 2, baseline - 14, along + width / 2,
                     baseline + 4)
            if clear_of(label, regions, boxes, others):
                return "middle", along, baseline
    line_x = min(points, key=lambda p: abs(p[1] - middle))[0]
    return ("start", line_x + 2, middle + 5) if x >= line_x \
        else ("end", line_x - 2, middle + 5)


def clear_of(label, regions, boxes, others):
    """Whether a label's box crosses no region's border, lies on no box and
    on no other arrow (others: their points)."""
    return not any(crosses(label, region) for region in regions) \
        and not any(label[0] < box[2] and box[0] < label[2]
                    and label[1] < box[3] and box[1] < label[3]
                    for box in boxes) \
        and not any(label[0] - 2 <= px <= label[2] + 2
                    and label[1] - 2 <= py <= label[3] + 2
                    for line in others for px, py in line)


def crosses(label, region):
    """Whether a label's box lies across a region's border: partly inside,
    partly out."""
    x, y, width, height = region
    left, top, right, bottom = label
    inside = x <= left and right <= x + width and y <= top \
        and bottom <= y + height
    apart = right <= x or x + width <= left or bottom <= y \
        or y + height <= top
    return not inside and not apart
