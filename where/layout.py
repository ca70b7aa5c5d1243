"""Draws the story's steps as SVG pictures that share one layout, made by
one run of Graphviz's dot for the whole run.

Each region of memory is a cluster, in one order on every platform: static
data, the heap, main's frame, the frames of the other functions of ours as
they are called, and last what has no address (a variable in a register, or
one the debug information records no location for). Every place and heap
block that ever lives is a box with one place for the whole run, known by
the address of what it draws (identity()); each step draws the boxes that
live then, valued as they were, and the blocks given back and places that
ended in it dashed, where they were. dot lays out the union of every step's
boxes and arrows once, so that a box stays where it is from step to step,
and only what changed is highlighted. Arrows are of six kinds (owns,
shares, holds, looks at, buffer, element) and differ in line and head, not
only in colour.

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
    "in register": ("held in register {}", "存放在寄存器 {} 里"),
    "no location": ("computed, no address", "计算得出，没有地址"),
    "optimized out": ("not visible to the debugger\nhere (no location)",
                      "调试器在此处看不到它\n（没有记录位置）"),
    "not visible, known": (
        "not visible to the debugger\nhere; known from the call",
        "调试器在此处看不到它；\n由这次调用可知"),
    "not owned yet": ("not owned yet: held by\na temporary",
                      "还没有所有者：\n由临时对象持有"),
    "destroyed": ("destroyed: left-over bytes, no object",
                  "已销毁：只剩残留的字节，不再是对象"),
    "null": ("empty (nullptr)", "为空（nullptr）"),
    "points": ("holds {}", "持有 {}"),
    "vector": ("size {}, capacity {}", "size 为 {}，capacity 为 {}"),
    "no buffer": ("no buffer", "没有缓冲区"),
    "buffer at": ("buffer {}", "缓冲区 {}"),
    "buffer of": ("buffer of {}", "{} 的缓冲区"),
    "characters of": ("characters of {}", "{} 的字符"),
    "control of": ("control block of {}", "{} 的控制块"),
    "counts": ("use_count {}, weak_count {}", "use_count {}，weak_count {}"),
    "capacity": ("capacity {}", "capacity {}"),
    "block": ("block of {} bytes", "{} 字节的内存块"),
    "given back": ("freed", "已释放"),
    "ended": ("ended", "已结束"),
    "changed": ("changed", "有变化"),
    "temporary of": ("temporary of {}", "{} 的临时对象"),
    "temporary": ("temporary", "临时对象"),
    "new": ("new", "新"),
    "spare": ("spare capacity", "空余容量"),
    "not read": ("not read: being freed", "未读取：正在释放"),
    "heap empty": ("empty, no block is held", "空，没有被占用的块"),
    "globals ended": ("the globals have ended", "全局变量已结束"),
    "frame returned": ("main has returned", "main 已返回"),
    "nothing yet": ("nothing made yet", "还没有创建任何东西"),
    "no address": ("no address", "没有地址"),
    "not running": ("not running now", "此刻未在运行"),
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


def cell_text(buffer, step, index, language, live=None):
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
            mark = say("destroyed", language)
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
          dashed=False):
    """A box's text: title, state, address and value lines, each with
    whether it is bold, and a buffer's entries, one cell each."""
    # The state goes on a line of its own, to keep the boxes narrow.
    rows = [(title, True)]
    if state_word:
        rows.append((f"[{state_word}]", True))
    if address is not None:
        rows.append((f"{address:#x}", False))
    rows += [(line, False) for line in lines]
    rows = [(part, bold) for text, bold in rows for part in wrap(text)]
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
            cells = [cell_text(place, step, i, language, live)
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
                                                   "not visible")),
            kind, what, state)
    for block in step.get("blocks", []):
        if block["address"] in places_at:
            continue
        what = block_what(block)
        picture.node("heap", identity(block["what"], block["address"]),
                     table(block_title(block["what"], language),
                           block["address"],
                           [say("block", language, block["size"])], "", False),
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
                           say("given back", language), True, dashed=True),
                     "released", was["what"] if was else block["what"],
                     "gone")
    for was in ended_places(step, before):
        what = was["what"]
        address = was.get("address") if has_address(was) else None
        picture.node(region_of(was), identity(what, address),
                     table(title(was, previous, language, True), address,
                           value_lines(was, language, True),
                           say("ended", language), True, dashed=True),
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


def region_notes(steps, regions=REGIONS):
    """For each step, what each region that holds nothing living says of
    itself: the globals have ended, the heap is empty, main has returned, a
    function is not running."""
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
            elif region.endswith("'s frame") and region != "main's frame":
                note[region] = "not running"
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
LINE = 18
PAD = 5
CELL = 22
LABEL_HEIGHT = 20


# A line of a box is at most this wide; a longer text goes on to the next.
WIDEST = 270


def text_width(text):
    return sum(15 if ord(c) > 0x2e80 else 9 for c in text)


def wrap(text):
    """A text's lines in a box, broken at spaces (a word too long for a line
    alone, between characters)."""
    lines = [""]
    for word in text.split(" "):
        joined = f"{lines[-1]} {word}" if lines[-1] else word
        if text_width(joined) <= WIDEST:
            lines[-1] = joined
            continue
        lines.append("")
        for character in word:
            if text_width(lines[-1] + character) > WIDEST:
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


def share_places(pictures):
    """The place (a slot of the layout) of each box's identity. Boxes of one
    region that are never drawn within a step of each other share a slot,
    as an allocator reuses memory: a growth's new buffer may take the place
    of a block given back earlier, rather than widen the picture by a box.
    A box keeps its slot for all its life."""
    steps = {}
    regions = {}
    for number, picture in enumerate(pictures):
        for key, box in picture.boxes.items():
            steps.setdefault(key, set()).add(number)
            regions.setdefault(key, box["region"])
    slots = []
    slot_of = {}
    for key in sorted(steps, key=lambda k: min(steps[k])):
        slot = next((s for s in slots if s["region"] == regions[key]
                     and all(abs(a - b) > 1 for a in s["steps"]
                             for b in steps[key])), None)
        if slot is None:
            slot = {"key": key, "region": regions[key], "steps": set()}
            slots.append(slot)
        slot["steps"] |= steps[key]
        slot_of[key] = slot["key"]
    return slot_of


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

    def lay_out(self, pictures):
        """Runs dot once on the union of the pictures' boxes and arrows, each
        box as large as it is at its largest; returns every box's, region's
        and arrow's place."""
        slots = {}
        arrows = {}
        slot_of = share_places(pictures)
        for picture in pictures:
            for key, box in picture.boxes.items():
                label = box["label"]
                slot = slots.setdefault(slot_of[key], {
                    "region": box["region"], "width": 0, "rows": 0,
                    "cells": 0})
                cells = [wrap(text) for text in label["cells"]]
                widths = [text_width(text) for text, _ in label["rows"]] + \
                    [text_width(line) + 6 for lines in cells for line in lines]
                slot["width"] = max(slot["width"], max(widths) + 2 * PAD)
                slot["rows"] = max(slot["rows"], len(label["rows"]))
                slot["cells"] = max(slot["cells"], len(cells))
                slot["cell"] = max([slot.get("cell", CELL)] + [
                    len(lines) * LINE + 4 for lines in cells])
            for source, target, kind, label, port in picture.edges:
                arrows[(slot_of[source], kind, slot_of[target], port)] = label
        order = [r for r in self.regions if r != "register"
                 or any(s["region"] == r for s in slots.values())]
        order += sorted({s["region"] for s in slots.values()} - set(order))
        members = {region: [k for k, s in slots.items()
                            if s["region"] == region] for region in order}
        rank = {key: order.index(slot["region"])
                for key, slot in slots.items()}
        label_width = {
            region: max(text_width(self.labels(n)[region])
                        if region in self.regions else text_width(region)
                        for n in range(1, len(self.steps) + 1))
            for region in order}
        lines = ['digraph run {',
                 'graph [rankdir=TB nodesep=0.35 ranksep=0.55 '
                 'labeljust=l];',
                 'node [shape=plain];',
                 'edge [arrowsize=1.1];']
        names = {key: f"n{i}" for i, key in enumerate(slots)}
        named = {}
        for index, region in enumerate(order):
            # dot routes arrows around boxes but not around a region's name:
            # put the name on the side no arrow leaves or enters by.
            sides = {"t" if rank[other] < index else "b"
                     for source, kind, target, _ in arrows
                     for here, other in ((source, target), (target, source))
                     if rank[here] == index and rank[other] != index}
            where = "b" if sides == {"t"} else "t"
            label = fixed_table([fixed(label_width[region] + 8,
                                       LABEL_HEIGHT)])
            if sides == {"t", "b"}:
                # Arrows leave by both sides (a result in main's frame owns
                # heap characters while a register looks at a local): the
                # name is a box of its own above the others, which dot
                # routes arrows around.
                named[region] = f"label{index}"
                lines.append(f'subgraph cluster_{index} {{ id="r{index}" '
                             'label="";')
                lines.append(f'label{index} [label=<{label}>];')
                lines += [f'label{index} -> {names[key]} [style=invis];'
                          for key in members[region] if key in slots]
            else:
                lines.append(f'subgraph cluster_{index} {{ id="r{index}" '
                             f'label=<{label}> labelloc={where};')
            if not members[region]:
                # An empty region is still drawn: it holds a blank of its
                # own.
                names[f"blank {region}"] = f"blank{index}"
                members[region] = [f"blank {region}"]
                lines.append(f'blank{index} [label=<'
                             f'{fixed_table([fixed(60, 20)])}>];')
            for key in members[region]:
                if key not in slots:
                    continue
                slot = slots[key]
                header = slot["rows"] * LINE + 2 * PAD
                if not slot["cells"]:
                    cells = [fixed(slot["width"], header)]
                else:
                    lanes = slot["cells"]
                    cells = [fixed(slot["width"] + lanes * LANE, header,
                                   f' COLSPAN="{lanes + 1}"')]
                    cells += [fixed(slot["width"], slot["cell"])
                              + fixed(lanes * LANE, slot["cell"],
                                      f' COLSPAN="{lanes}"')
                              for _ in range(lanes)]
                    cells.append(fixed(slot["width"], BOTTOM) + "".join(
                        fixed(LANE, BOTTOM, f' PORT="l{k}"')
                        for k in range(lanes)))
                lines.append(f'{names[key]} [label=<{fixed_table(cells)}>];')
            lines.append("}")
        # Keep the clusters one under another in their order.
        for upper, lower in zip(order, order[1:]):
            first = named.get(lower) or names[members[lower][0]]
            lines += [f'{names[name]} -> {first} '
                      '[style=invis weight=5];' for name in members[upper]]
        edge_names = {}
        for number, ((source, kind, target, port), label) in enumerate(
                arrows.items()):
            # An entry's arrow leaves the buffer by the bottom of its lane.
            side = ""
            if port:
                lanes = slots[source]["cells"]
                side = f":l{lanes - 1 - int(port[2:])}:s"
            ends = f"{names[source]}{side} -> {names[target]}"
            back = ""
            # An arrow to a region drawn above its start is given to dot the
            # other way round and drawn back, so that dot ranks it downwards
            # and keeps its label beside it.
            if rank[target] < rank[source]:
                ends = f"{names[target]} -> {names[source]}{side}"
                back = " dir=back"
            head = attributes(ARROW_STYLE[kind])["arrowhead"]
            arrow = (f"arrowtail={head} arrowhead=none" if back
                     else f"arrowhead={head}")
            box = fixed_table([fixed(text_width(label) + 4, LABEL_HEIGHT)])
            lines.append(f'{ends} [id="e{number}" label=<{box}> '
                         f'{arrow}{back}];')
            edge_names[f"e{number}"] = (source, kind, target, port)
        lines.append("}")
        laid = json.loads(subprocess.run(
            ["dot", "-Tjson"], input="\n".join(lines), capture_output=True,
            text=True, check=True).stdout)
        found = self.read_layout(laid, names, order, edge_names, slots,
                                 named)
        found["slot of"] = slot_of
        return found

    @staticmethod
    def read_layout(laid, names, order, edge_names, slots, named=None):
        """dot's places, turned into CSS px from the picture's top left."""
        left, bottom, right, top = (float(n) for n in laid["bb"].split(","))

        def point(x, y):
            return (x - left + 4, top - y + 4)

        found = {"width": right - left + 8, "height": top - bottom + 8,
                 "boxes": {}, "regions": {}, "arrows": {}, "slots": slots}
        keys = {name: key for key, name in names.items()}
        # A region whose name is a box of its own: the box's place.
        labels = {name: region for region, name in (named or {}).items()}
        for thing in laid.get("objects", []):
            if thing["name"] in labels:
                x, y = (float(n) for n in thing["pos"].split(","))
                spot = found["regions"].setdefault(labels[thing["name"]], {})
                spot["label"] = point(x - float(thing["width"]) * 72 / 2
                                      + 4, y)
        for thing in laid.get("objects", []):
            if thing["name"].startswith("cluster_"):
                x0, y0, x1, y1 = (float(n) for n in thing["bb"].split(","))
                region = order[int(thing["name"][8:])]
                spot = found["regions"].setdefault(region, {})
                spot["rect"] = (*point(x0, y1), x1 - x0, y1 - y0)
                if "label" not in spot:
                    lx, ly = (float(n) for n in thing["lp"].split(","))
                    lx -= float(thing["lwidth"]) * 72 / 2
                    spot["label"] = point(lx + 4, ly)
            elif thing["name"] in keys and keys[thing["name"]] in slots:
                x, y = (float(n) for n in thing["pos"].split(","))
                width = float(thing["width"]) * 72
                height = float(thing["height"]) * 72
                found["boxes"][keys[thing["name"]]] = point(
                    x - width / 2, y + height / 2)
        for edge in laid.get("edges", []):
            if edge.get("id") not in edge_names:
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
            lx, ly = (float(n) for n in edge["lp"].split(","))
            found["arrows"][edge_names[edge["id"]]] = {
                "path": " ".join(path), "heads": heads,
                "label": point(lx, ly)}
        return found

    def svg(self, number):
        """The SVG of one step, sized in CSS pixels, every box where the run's
        layout puts it."""
        picture = self.pictures[number - 1]
        places = self.places
        language = self.language
        parts = [f'<svg xmlns="http://www.w3.org/2000/svg" '
                 f'width="{places["width"]:.0f}" '
                 f'height="{places["height"]:.0f}" '
                 f'viewBox="0 0 {places["width"]:.0f} '
                 f'{places["height"]:.0f}" font-family="{FONT}">']
        labels = self.labels(number)
        for region, spot in places["regions"].items():
            x, y, width, height = spot["rect"]
            look = region if region in REGION_STYLE else "main's frame"
            found = attributes(REGION_STYLE.get(look, ""))
            words = labels.get(region, region)
            parts.append(
                f'<g id="{node_id(number, language, "region " + region)}" '
                f'class="region" data-region="{html.escape(region)}">'
                f'<rect x="{x:.1f}" y="{y:.1f}" width="{width:.1f}" '
                f'height="{height:.1f}" '
                f'fill="{found.get("fillcolor", "none")}" '
                f'{stroke(REGION_STYLE.get(look, ""))}/>'
                f'<text x="{spot["label"][0]:.1f}" '
                f'y="{spot["label"][1] + 5:.1f}">{html.escape(words)}</text>'
                '</g>')
        ids = {key: node_id(number, language, key) for key in picture.boxes}
        for key, box in picture.boxes.items():
            parts.append(self.box_svg(ids[key], key, box, places))
        before = set()
        if number > 1:
            before = {(s, k, t, p) for s, t, k, _, p in
                      self.pictures[number - 2].edges}
        slot_of = places["slot of"]
        drawn = [places["arrows"][(slot_of[source], kind, slot_of[target],
                                   port)]
                 for source, target, kind, _, port in picture.edges]
        # Each label keeps off the other arrows of the step, finely sampled.
        lines = [path_points(arrow["path"], 80) for arrow in drawn]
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
                self.box_rects(places), lines[:index] + lines[index + 1:]))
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
        """An entry's arrow inside its buffer's box: from the right of its
        cell along to its lane, and down the lane."""
        x, y = places["boxes"][slot]
        found = places["slots"][slot]
        middle = y + found["rows"] * LINE + 2 * PAD + index * found["cell"] \
            + (found["cell"] - 3) / 2
        lane = x + found["width"] + (found["cells"] - 1 - index + 0.5) * LANE
        return (f"M{x + found['width'] - 3:.1f},{middle:.1f} "
                f"L{lane:.1f},{middle:.1f} L")

    @staticmethod
    def box_svg(ident, key, box, places):
        """A box at its place: its frame as large as its largest, its text
        from the top, a buffer's cells at the bottom."""
        x, y = places["boxes"][places["slot of"][key]]
        slot = places["slots"][places["slot of"][key]]
        label = box["label"]
        width, cells, cell = slot["width"], slot["cells"], slot["cell"]
        header = slot["rows"] * LINE + 2 * PAD
        outer = width + cells * LANE
        height = header + cells * cell + (BOTTOM if cells else 0)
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
            parts.append(f'<rect x="{x + 3:.1f}" y="{top:.1f}" '
                         f'width="{width - 6:.1f}" height="{cell - 3}" '
                         f'fill="none" stroke="#000000"/>')
            parts += [f'<text x="{x + PAD + 3:.1f}" '
                      f'y="{top + (line + 1) * LINE - 3:.1f}">'
                      f'{html.escape(part)}</text>'
                      for line, part in enumerate(wrap(text))]
        parts.append("</g>")
        return "".join(parts)

    @staticmethod
    def arrow_svg(ident, kind, label, arrow, new, regions, boxes,
                  others=()):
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
        anchor, x, y = label_by_arrow(arrow["path"], arrow["label"],
                                      regions, boxes, label, others)
        parts.append(f'<text text-anchor="{anchor}" x="{x:.1f}" '
                     f'y="{y:.1f}" fill="#111111">{html.escape(label)}'
                     '</text></g>')
        return "".join(parts)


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
    goes to the side of the arrow at its own height, 3 px from the line, or
    up or down the arrow to the nearest height where it crosses no region's
    border, lies on no box and on no other arrow (others: their points):
    (anchor, x, baseline)."""
    x, middle = centre
    points = path_points(path)
    width = text_width(text) * 14 / 15
    top = int(min(p[1] for p in points)) + 12
    bottom = int(max(p[1] for p in points)) - 12
    for height in sorted(range(top, bottom, 2),
                         key=lambda h: abs(h - middle)):
        line_x = min(points, key=lambda p: abs(p[1] - height))[0]
        sides = [("start", line_x + 3), ("end", line_x - 3)]
        for anchor, at in sides if x >= line_x else sides[::-1]:
            left = at if anchor == "start" else at - width
            label = (left, height - 9, left + width, height + 9)
            if not any(crosses(label, region) for region in regions) \
                    and not any(label[0] < box[2] and box[0] < label[2]
                                and label[1] < box[3] and box[1] < label[3]
                                for box in boxes) \
                    and not any(label[0] - 2 <= px <= label[2] + 2
                                and label[1] - 2 <= py <= label[3] + 2
                                for line in others for px, py in line):
                return anchor, at, height + 5
    line_x = min(points, key=lambda p: abs(p[1] - middle))[0]
    return ("start", line_x + 3, middle + 5) if x >= line_x \
        else ("end", line_x - 3, middle + 5)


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
