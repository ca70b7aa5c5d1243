"""Draws one step of the story as an SVG picture, laid out by Graphviz's dot.

Each region of memory is a cluster, the clusters in address order (storedP's
register, which has no address, beside main's frame); every
place and heap block of the step is a box inside its region, valued as it was
at that step; blocks given back and places that ended in this step are drawn
dashed. Arrows are of four kinds (owns, looks at, buffer, entry) and differ
in line and head, not only in colour. dot routes the arrows around the boxes
and places each label beside its own arrow.

draw(step, previous, number, sections, language) returns the SVG text.
"""

import html
import re
import subprocess

FONT = "DejaVu Sans Mono,WenQuanYi Micro Hei,monospace"

WORDS = {
    "register": ("a register (no address)", "寄存器（没有地址）"),
    "nowhere": ("nowhere (optimized out)", "无处（已被优化掉）"),
    "static data": ("static data", "静态数据"),
    "heap": ("heap", "堆"),
    "main's frame": ("main's frame", "main 的栈帧"),
    "owns": ("owns", "拥有"),
    "looks at": ("looks at", "指向（不拥有）"),
    "buffer": ("its buffer", "它的缓冲区"),
    "in a register": ("held in a register", "存放在寄存器里"),
    "in register": ("held in register {}", "存放在寄存器 {} 里"),
    "optimized out": ("optimized out: the optimizer\nkeeps it nowhere now",
                      "已被优化掉：优化器\n此刻不在任何地方保存它"),
    "not stored yet": ("new Person2 (held by\nmake_unique's temporary)",
                       "new Person2（由 make_unique\n返回的临时对象持有）"),
    "dangling": ("dangling: its block was given back",
                 "悬空：所指的块已释放"),
    "null": ("holds nothing (null)", "什么也不持有（空）"),
    "holds": ("holds {}", "持有 {}"),
    "vector": ("length {}, capacity {}", "元素个数 {}，容量 {}"),
    "no buffer": ("no buffer", "没有缓冲区"),
    "buffer at": ("buffer {}", "缓冲区 {}"),
    "buffer of": ("buffer of globalPersonSlice", "globalPersonSlice 的缓冲区"),
    "block": ("block of {} bytes", "{} 字节的内存块"),
    "given back": ("given back", "已释放"),
    "ended": ("ended", "已结束"),
    "changed": ("changed", "有变化"),
    "temporary text": ("temporary text", "临时文本"),
    "a block from operator new": ("a block from operator new",
                                  "operator new 分出的块"),
    "new": ("new", "新"),
    "empty": ("empty", "空"),
}

# Each region's border, and each arrow kind's line and head: told apart by
# more than colour. The legend on the page draws the same.
REGION_STYLE = {
    "register": 'style="dotted,filled" fillcolor="#f2f2f2" color="#555555"',
    "nowhere": 'style="dashed,filled" fillcolor="#f6f6f6" color="#888888"',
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
    "buffer": 'style=dotted penwidth=2.5 arrowhead=odiamond color="#8a5a00"',
}


def say(key, language, *values):
    text = WORDS[key][0 if language == "en" else 1]
    return text.format(*values) if values else text


def text_form(value):
    return "{Name:%s Age:%d}" % (value["Name"], value["Age"])


def value_lines(place, language, picture=False):
    """The lines that show a place's value, in the language of the page; in
    the picture a long note takes two lines."""
    if place["what"] == "storedP":
        if place["value"] is None:
            return lines_of(say("optimized out", language), language, picture)
        note = (say("in register", language, place["register"])
                if place.get("register") else say("in a register", language))
        return [f"Person2* {place['value']:#x}", note]
    if "holds" in place:
        return ["unique_ptr<Person2>",
                say("holds", language, f"{place['holds']:#x}")
                if place["holds"] else say("null", language)]
    if "length" in place:
        return ["vector<unique_ptr<Person2>>",
                say("vector", language, place["length"], place["capacity"]),
                say("buffer at", language, f"{place['storage']:#x}")
                if place["storage"] else say("no buffer", language)]
    if "value" in place:
        return [text_form(place["value"])]
    return []


def lines_of(text, language, picture):
    """A text that the picture gives two lines, on one line elsewhere."""
    if picture:
        return text.split("\n")
    return [text.replace("\n", " " if language == "en" else "")]


def stored_p_region(place):
    """storedP has no address: it is in a register while the optimizer keeps
    it, and nowhere where it is optimized out."""
    return "register" if place["value"] is not None else "nowhere"


def title(place, step, language, picture=False):
    """A place's name as the picture and the table show it. A record that
    make_unique made for the vector is not the vector's entry until
    push_back has stored it: until then it is named for what holds it."""
    what = place["what"]
    if what.startswith("*globalPersonSlice[") and "value" in place:
        buffer = next((p for p in step["places"]
                       if p["what"] == "globalPersonSlice buffer"), None)
        held = (buffer or {}).get("entries") or []
        if place["address"] not in held:
            return " ".join(lines_of(say("not stored yet", language),
                                     language, picture))
    return what


def ended_places(step, before):
    """The places, as they were before this step, that ended in it other
    than by their block being given back (p when main returns, say)."""
    released = {block["address"] for block in step.get("released", [])}
    present = {place["what"] for place in step["places"]}
    return [before[what] for what in step.get("changed", [])
            if what not in present and before.get(what) is not None
            and before[what].get("address") not in released]


def block_title(what, language):
    """A heap block that holds no place, named in the page's language."""
    if what.endswith("'s characters"):
        return (what if language == "en"
                else what[:-len("'s characters")] + " 的字符")
    return say(what, language) if what in WORDS else what


def entries(buffer, vector, records):
    """The addresses the buffer's entries hold: as the story gives them, or
    else the vector's records in order."""
    if buffer.get("entries") is not None:
        return buffer["entries"]
    length = vector["length"] if vector else 0
    return [records[f"*globalPersonSlice[{i}]"]["address"]
            for i in range(length) if f"*globalPersonSlice[{i}]" in records]


def entry_text(buffer, vector, index, language, live=None):
    """A buffer's cell: the address its entry holds, marked dangling where
    that block was given back (live: the addresses of the step's places)."""
    held = buffer.get("entries")
    if held is None:
        held = [None] * (vector["length"] if vector else 0)
    if index < len(held):
        if held[index] is None:
            return f"[{index}] "
        text = f"[{index}] \u2192 {held[index]:#x}"
        if live is not None and held[index] and held[index] not in live:
            mark = say("dangling", language)
            text += f" ({mark})" if language == "en" else f"（{mark}）"
        return text
    return f"[{index}] " + say("empty", language)


def node_id(step_number, language, name):
    """An id for SVG: letters, digits and _ only; "-" joins an arrow's ends."""
    return f"s{step_number}_{language}_" + re.sub(
        r"[^A-Za-z0-9]", lambda m: f"_{ord(m.group()):x}", name)


class Picture:
    """The dot source of one step, with what each node and edge stands for."""

    def __init__(self, number, language):
        self.number = number
        self.language = language
        self.clusters = {}
        self.edges = []
        self.names = {}
        self.whats = {}
        self.members = {}

    def node(self, region, name, label, kind, what, state=""):
        ident = node_id(self.number, self.language, name)
        self.names[name] = ident
        self.members.setdefault(region, []).append(name)
        classes = " ".join(filter(None, ["box", kind, state]))
        self.clusters.setdefault(region, []).append(
            f'"{name}" [id="{ident}" class="{classes}" '
            f'label=<{label}>];')
        self.whats[ident] = what
        return ident

    def edge(self, source, target, kind, label, port=""):
        self.edges.append((source, target, kind, label, port))

    def edge_lines(self, order):
        """An arrow to a region drawn above its start is given to dot the
        other way round and drawn back, so that dot ranks it downwards and
        keeps its label beside it."""
        rank = {name: order.index(region)
                for region, names in self.members.items() for name in names}
        lines = []
        for source, target, kind, label, port in self.edges:
            ident = f"{self.names[source]}-{kind}-{self.names[target]}"
            style = ARROW_STYLE[kind]
            ends = f'"{source}"{port} -> "{target}"'
            if rank[target] < rank[source]:
                ends = f'"{target}" -> "{source}"{port}'
                style = (style.replace("arrowhead=", "arrowtail=")
                         + " dir=back arrowhead=none")
            lines.append(
                f'{ends} [id="{ident}" class="arrow {kind}" {style} '
                f'label=<{html.escape(label)}> fontcolor="#111111"];')
        return lines


def table(title, address, lines, state_word, highlight, cells=None,
          dashed=False):
    """An HTML-like dot label: title, state, address, value lines, and a
    buffer's entries, each with a port so that its arrow leaves its row."""
    # The state goes on a line of its own, to keep the boxes narrow.
    rows = [f"<TR><TD ALIGN=\"LEFT\"><B>{html.escape(title)}</B></TD></TR>"]
    if state_word:
        rows.append(f"<TR><TD ALIGN=\"LEFT\"><B>[{html.escape(state_word)}]"
                    "</B></TD></TR>")
    if address is not None:
        rows.append(f"<TR><TD ALIGN=\"LEFT\">{address:#x}</TD></TR>")
    rows += [f"<TR><TD ALIGN=\"LEFT\">{html.escape(line)}</TD></TR>"
             for line in lines]
    if cells:
        inner = "".join(
            f'<TR><TD BORDER="1" ALIGN="LEFT" PORT="c{i}">'
            f'{html.escape(text)}</TD></TR>' for i, text in enumerate(cells))
        rows.append('<TR><TD><TABLE BORDER="0" CELLBORDER="1" '
                    f'CELLSPACING="0" CELLPADDING="3">{inner}'
                    '</TABLE></TD></TR>')
    style = ' STYLE="dashed"' if dashed else ""
    colour = "#eeeeee" if dashed else ("#fff0a0" if highlight else "white")
    return (f'<TABLE BORDER="1" CELLBORDER="0" CELLSPACING="0" '
            f'CELLPADDING="2" BGCOLOR="{colour}"{style}>' + "".join(rows)
            + "</TABLE>")


def region_order(regions, picture_regions):
    """Regions in address order. The register (or nowhere, where storedP
    is optimized out) has no address: it is main's, so it goes next to
    main's frame."""
    def lowest(region):
        return min(regions[region]) if regions.get(region) else 0
    unplaced = [r for r in ("register", "nowhere") if r in picture_regions]
    order = sorted((r for r in picture_regions if r not in unplaced),
                   key=lowest)
    at = order.index("main's frame") + 1 if "main's frame" in order \
        else len(order)
    order[at:at] = unplaced
    return order


def region_label(region, addresses, sections, language):
    words = say(region, language) if region in WORDS else region
    if region == "static data" and addresses:
        names = [s["name"] for s in sections
                 if any(s["start"] <= a < s["end"] for a in addresses)]
        if names:
            words += " (" + ", ".join(names) + ")"
    return words


def dot_source(step, previous, number, sections, language):
    picture = Picture(number, language)
    changed = set(step.get("changed", []))
    addresses = {}  # region -> addresses, for the order of the clusters
    places_at = {}
    before = {p["what"]: p for p in (previous or {}).get("places", [])}
    for place in step["places"]:
        if place.get("address") is not None:
            places_at[place["address"]] = place
    # Places first, then heap blocks that are not places (temporaries), then
    # what this step took away: blocks given back and places that ended.
    for place in step["places"]:
        what = place["what"]
        state = ""
        if what in changed:
            state = "changed" if what in before else "new"
        if what == "storedP":
            region, address = stored_p_region(place), None
        else:
            region, address = place["region"], place["address"]
            addresses.setdefault(region, []).append(address)
        cells = None
        kind = "record"
        if what == "globalPersonSlice buffer":
            kind = "buffer"
            vector = next((p for p in step["places"]
                           if p["what"] == "globalPersonSlice"), None)
            capacity = vector["capacity"] if vector else 0
            cells = [entry_text(place, vector, i, language, places_at)
                     for i in range(capacity)]
            name = say("buffer of", language)
        else:
            name = title(place, step, language, True)
            if "holds" in place or "length" in place:
                kind = "store"
            elif what == "storedP":
                kind = "pointer"
        picture.node(region, what,
                     table(name, address, value_lines(place, language, True),
                           say(state, language) if state else "", state,
                           cells, dashed=region == "nowhere"),
                     kind, what, state)
    for block in step.get("blocks", []):
        if block["address"] in places_at:
            continue
        name = f"block {block['address']:#x}"
        addresses.setdefault("heap", []).append(block["address"])
        picture.node("heap", name,
                     table(block_title(block["what"], language),
                           block["address"],
                           [say("block", language, block["size"])], "", False),
                     "block", block["what"])
    before_at = {p["address"]: p for p in before.values()
                 if p.get("address") is not None}
    for block in step.get("released", []):
        was = before_at.get(block["address"])
        name = title(was, previous, language, True) if was \
            else block_title(block["what"], language)
        if name == "globalPersonSlice buffer":
            name = say("buffer of", language)
        lines = value_lines(was, language, True) if was else []
        lines.append(say("block", language, block["size"]))
        addresses.setdefault("heap", []).append(block["address"])
        picture.node("heap", f"given back {block['address']:#x}",
                     table(name, block["address"], lines,
                           say("given back", language), True, dashed=True),
                     "released", block["what"], "gone")
    for was in ended_places(step, before):
        what = was["what"]
        region = stored_p_region(was) if what == "storedP" \
            else was["region"]
        if region not in ("register", "nowhere"):
            addresses.setdefault(region, []).append(was["address"])
        picture.node(region, f"ended {what}",
                     table(title(was, previous, language, True),
                           was.get("address"),
                           value_lines(was, language, True),
                           say("ended", language), True, dashed=True),
                     "ended", what, "gone")
    # Arrows, from the values of this step.
    for place in step["places"]:
        what = place["what"]
        if what == "storedP":
            target = places_at.get(place["value"])
            if target:
                picture.edge("storedP", target["what"], "looks",
                             say("looks at", language))
        elif place.get("holds") and place["holds"] in places_at:
            picture.edge(what, places_at[place["holds"]]["what"], "owns",
                         say("owns", language))
        elif place.get("storage") and place["storage"] in places_at:
            picture.edge(what, places_at[place["storage"]]["what"], "buffer",
                         say("buffer", language))
            buffer = places_at[place["storage"]]
            records = {p["what"]: p for p in step["places"]}
            for i, address in enumerate(entries(buffer, place, records)):
                if address in places_at:
                    picture.edge(buffer["what"], places_at[address]["what"],
                                 "entry", f"[{i}]", port=f":c{i}")
    lines = ['digraph step {',
             'graph [rankdir=TB nodesep=0.35 ranksep=0.55 compound=true '
             f'fontname="{FONT}" fontsize=15 bgcolor="transparent" '
             'labeljust=l];',
             f'node [shape=plain fontname="{FONT}" fontsize=15];',
             f'edge [fontname="{FONT}" fontsize=14 arrowsize=1.1];']
    order = region_order(addresses, picture.clusters)
    rank = {name: order.index(region)
            for region, names in picture.members.items() for name in names}
    for index, region in enumerate(order):
        label = region_label(region, addresses.get(region, []), sections,
                             language)
        # dot routes arrows around boxes but not around a region's name:
        # put the name on the side no arrow leaves or enters by.
        sides = {"t" if rank[other] < index else "b"
                 for source, target, *_ in picture.edges
                 for here, other in ((source, target), (target, source))
                 if rank[here] == index and rank[other] != index}
        where = "b" if sides == {"t"} else "t"
        lines.append(f'subgraph cluster_{index} {{ '
                     f'id="{node_id(number, language, "region " + region)}" '
                     f'class="region" label=<{html.escape(label)}> '
                     f'labelloc={where} {REGION_STYLE.get(region, "")};')
        lines += picture.clusters[region]
        lines.append("}")
    # Keep the clusters one under another in address order.
    names = [[n.split('"')[1] for n in picture.clusters[r]] for r in order]
    for upper, lower in zip(names, names[1:]):
        lines += [f'"{name}" -> "{lower[0]}" [style=invis weight=5];'
                  for name in upper]
    lines += picture.edge_lines(order)
    lines.append("}")
    return "\n".join(lines), picture


def path_points(d):
    """Points along a path of dot's form M x,y C x,y x,y x,y ..."""
    numbers = [float(n) for n in re.findall(r"-?[\d.]+", d)]
    corners = list(zip(numbers[::2], numbers[1::2]))
    points = []
    for i in range(0, len(corners) - 3, 3):
        p0, p1, p2, p3 = corners[i:i + 4]
        for k in range(21):
            t = k / 20
            points.append(tuple(
                (1 - t) ** 3 * a + 3 * (1 - t) ** 2 * t * b
                + 3 * (1 - t) * t * t * c + t ** 3 * e
                for a, b, c, e in zip(p0, p1, p2, p3)))
    return points


def label_by_arrow(match):
    """dot keeps a label on the side of its arrow but, on a long curved
    arrow, sometimes a little way off. Move it to the side of the arrow at
    its own height, 3 px from the line."""
    group = match.group(0)
    path = re.search(r' d="([^"]+)"', group)
    text = re.search(r'<text text-anchor="(start|middle|end)" x="([-\d.]+)" '
                     r'y="([-\d.]+)"[^>]*>([^<]*)<', group)
    if not path or not text:
        return group
    anchor, x, y = text.group(1), float(text.group(2)), float(text.group(3))
    # DejaVu Sans Mono's advance is 0.6 em; a Chinese character's is 1 em.
    width = sum(14 if ord(c) > 0x2e80 else 8.4
                for c in html.unescape(text.group(4)))
    centre = {"start": x + width / 2, "middle": x, "end": x - width / 2}[anchor]
    middle = y - 0.35 * 14
    line_x = min(path_points(path.group(1)),
                 key=lambda p: abs(p[1] - middle))[0]
    anchor, at = ("start", line_x + 3) if centre >= line_x else ("end",
                                                                 line_x - 3)
    return group.replace(text.group(0)[:text.group(0).index(" y=")],
                         f'<text text-anchor="{anchor}" x="{at:.2f}"')


def draw(step, previous, number, sections, language):
    """The SVG of one step, sized in CSS pixels. dot measures the boxes' text
    at 15 and the page draws it at 14 (page.css), so that a browser's font a
    little wider than dot's measure still fits its box; an arrow's label is
    measured at the size it is drawn, so that it stays against its arrow."""
    source, picture = dot_source(step, previous, number, sections, language)
    svg = subprocess.run(["dot", "-Tsvg"], input=source, capture_output=True,
                         text=True, check=True).stdout
    svg = svg[svg.index("<svg"):]
    svg = re.sub(r'<svg width="([\d.]+)pt" height="([\d.]+)pt"',
                 r'<svg width="\1" height="\2"', svg, count=1)
    # Titles would show dot's own node names as tooltips.
    svg = re.sub(r"<title>[^<]*</title>\n?", "", svg)
    svg = re.sub(r'<g id="[^"]*" class="edge arrow.*?</g>', label_by_arrow,
                 svg, flags=re.S)
    # The page and its checks know each box by what it stands for.
    for ident, what in picture.whats.items():
        svg = svg.replace(f'<g id="{ident}" class="',
                          f'<g id="{ident}" data-what="{html.escape(what)}" '
                          'class="', 1)
    return svg
