"""The placement report's story as one self-contained HTML page: the source
beside the picture, one step at a time, each step with its line of code, its
caption in English and Chinese, a picture drawn by layout.py as the step was,
and a table with the same facts for screen readers and print.

The page's HTML, CSS and script are where/page.html, page.css and page.js;
they, the pictures and the source files are inlined here, so the page needs
no other file and no network.

page(seen, sources) returns the page's text, for report.py --html; sources
is the folder holding the escape/ that was built. The page of an experiment
names it and shows its patch beside the source.
"""

import concurrent.futures
import html
import os
import re

import captions
import layout


class NoStory(Exception):
    """The report holds no steps to draw."""

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
REGION_WORDS = {"static data": "静态数据", "heap": "堆",
                "main's frame": "main 的栈帧"}
STATE_WORDS = {"new": ("new", "新出现"), "changed": ("changed", "有变化"),
               "given back": ("freed", "已释放"),
               "ended": ("ended", "已结束"), "": ("", "")}


def both(en, zh):
    return (f'<span class="en">{html.escape(en)}</span>'
            f'<span class="zh" lang="zh-CN">{html.escape(zh)}</span>')


def read(name):
    with open(os.path.join(HERE, name), encoding="utf-8") as f:
        return f.read()


TITLE = ("Where each object lives, step by step", "每个对象存放在哪里：逐步查看")
# How each line of a patch reads, by its first character.
DIFF_KINDS = {"+": "added", "-": "removed", "@": "hunk", " ": "kept"}


def title(seen):
    """The page's title in each language, naming its experiment."""
    experiment = seen.get("experiment")
    if not experiment:
        return TITLE
    name = experiment["name"]
    return (f"The experiment {name}: where each object lives, step by step",
            f"实验 {name}：每个对象存放在哪里，逐步查看")


def experiment_section(seen):
    experiment = seen.get("experiment")
    if not experiment:
        return ""
    name = experiment["name"]
    lines = []
    for line in experiment["diff"].splitlines():
        kind = DIFF_KINDS.get(line[:1], "file")
        if line.startswith(("+++", "---")):
            kind = "file"
        lines.append(f'<span class="diff-{kind}">{html.escape(line)}</span>')
    return (
        '<section id="experiment" aria-labelledby="experiment-title">'
        '<h2 id="experiment-title">'
        + both(f"What the experiment {name} changes",
               f"实验 {name} 改动了什么") + '</h2><p>'
        + both(f"where/experiments/{name}.patch, applied to a copy of the "
               "sources: lines marked - are the program as shipped, lines "
               "marked + the experiment's. The code above is the program "
               "that was built and run.",
               f"where/experiments/{name}.patch，应用在源代码的一份副本上："
               "以 - 开头的行是原来的程序，以 + 开头的行是实验改成的样子。"
               "上面的代码就是这次构建并运行的程序。")
        + '</p><pre class="diff"><code>' + "".join(lines)
        + '</code></pre></section>')


def shown_sources(steps):
    """The files of ours the page shows: each that a step's line is in, in
    the order the story first goes there (main's first)."""
    names = []
    for step in steps:
        name = (step.get("source") or "").rpartition(":")[0]
        if name and name not in names:
            names.append(name)
    return names


def source_files(root, names):
    parts = []
    for name in names:
        with open(os.path.join(root, name), encoding="utf-8") as f:
            text = f.read()
        lines = "".join(
            f'<span class="line" data-source="{name}:{number}">'
            f'<span class="marker" aria-hidden="true"></span>'
            f'<span class="number">{number}</span> {html.escape(line)}'
            '</span>'
            for number, line in enumerate(text.splitlines(), 1))
        parts.append(f'<section class="file"><h2>{name}</h2>'
                     f'<pre><code>{lines}</code></pre></section>')
    return "\n".join(parts)


def value_text(place, zh=False, step=None):
    language = "zh" if zh else "en"
    lines = layout.value_lines(place, language)
    if place.get("kind") == "buffer" and step is not None:
        live = {p["address"] for p in step["places"]
                if p.get("address") is not None}
        lines += [layout.cell_text(place, step, i, language, live)
                  for i in range(place.get("capacity", 0))]
    return " · ".join(lines)


def region_words(place):
    """A place's region in both languages; a variable with no address says
    where the debugger finds it."""
    if layout.has_address(place):
        region = place["region"]
        if region.endswith("'s frame") and region not in REGION_WORDS:
            function = region[:-len("'s frame")]
            return (region, f"{function} 的栈帧")
        return (region, REGION_WORDS.get(region, region))
    if place.get("location") == "register" and place.get("register"):
        held = place["register"]
        return (f"register {held} (no address)", f"寄存器 {held}（没有地址）")
    if place.get("location") == "optimized out":
        return ("no location recorded here", "此处未记录位置")
    return layout.WORDS["no address"]


def rows(step, previous):
    """The step's facts as table rows: every place, every other live block,
    and what this step took away."""
    changed = set(step.get("changed", []))
    before = {p["what"]: p for p in (previous or {}).get("places", [])}
    before_at = {p["address"]: p for p in before.values()
                 if layout.has_address(p) and layout.drawn(p)}
    found = []
    addresses = set()
    for place in step["places"]:
        if not layout.drawn(place):
            continue
        state = ""
        if place["what"] in changed:
            state = "changed" if place["what"] in before else "new"
        address = place.get("address") if layout.has_address(place) \
            else None
        if address is not None:
            addresses.add(address)
        region = region_words(place)
        found.append((place["what"], titles(place, step), region, address,
                      (value_text(place, step=step),
                       value_text(place, True, step)), state))
    for block in step.get("blocks", []):
        if block["address"] not in addresses:
            found.append((layout.block_what(block),
                          block_titles(block["what"]),
                          ("heap", "堆"),
                          block["address"],
                          (f"block of {block['size']} bytes",
                           f"{block['size']} 字节的内存块"), ""))
    for block in step.get("released", []):
        was = before_at.get(block["address"])
        size = (f"block of {block['size']} bytes",
                f"{block['size']} 字节的内存块")
        if was:  # what the block held until now
            size = (value_text(was, step=previous) + " · " + size[0],
                    value_text(was, True, previous) + " · " + size[1])
        found.append((was["what"] if was else block["what"],
                      titles(was, previous) if was
                      else block_titles(block["what"]),
                      ("heap", "堆"), block["address"], size, "given back"))
    for was in layout.ended_places(step, before):
        what = was["what"]
        region = region_words(was)
        found.append((what, titles(was, previous), region, was.get("address"),
                      (value_text(was), value_text(was, True)), "ended"))
    return found


def titles(place, step):
    return (layout.title(place, step, "en"), layout.title(place, step, "zh"))


def block_titles(what):
    return (layout.block_title(what, "en"), layout.block_title(what, "zh"))


def region_rows(notes, regions):
    """A row for each region that holds nothing living at the step, saying
    why: the globals have ended, the heap is empty, main has returned."""
    rows = []
    for region in regions:
        if region not in notes:
            continue
        words = (layout.WORDS["no address"] if region == "register" else
                 region_words({"region": region, "address": 0}))
        rows.append(
            f'<tr class="region-note" data-region="{html.escape(region)}">'
            f'<th scope="row">{both("nothing", "无")}</th>'
            f'<td>{both(*words)}</td><td class="address"></td>'
            f'<td class="value">{both(*layout.WORDS[notes[region]])}</td>'
            '<td></td></tr>')
    return "".join(rows)


def facts_table(number, step, previous, notes, regions):
    body = []
    for what, title, region, address, value, state in rows(step, previous):
        classes = {"given back": "gone", "ended": "gone"}.get(state, state)
        body.append(
            f'<tr class="{classes}" data-what="{html.escape(what)}">'
            f'<th scope="row">{both(*title)}</th>'
            f'<td>{both(*region)}</td>'
            f'<td class="address">'
            f'{"" if address is None else f"{address:#x}"}</td>'
            f'<td class="value">{both(*value)}</td>'
            f'<td>{both(*STATE_WORDS[state])}</td></tr>')
    return (
        '<div class="facts-scroll"><table class="facts">'
        '<caption>'
        + both(f"Every object after step {number}",
               f"第 {number} 步之后的每个对象")
        + '</caption><thead><tr>'
        f'<th scope="col">{both("object", "对象")}</th>'
        f'<th scope="col">{both("region", "区域")}</th>'
        f'<th scope="col">{both("address", "地址")}</th>'
        f'<th scope="col">{both("value", "值")}</th>'
        f'<th scope="col">{both("in this step", "这一步")}</th>'
        '</tr></thead><tbody>' + "".join(body)
        + region_rows(notes, regions)
        + '</tbody></table></div>')


def step_section(number, step, previous, seen, written, drawn, notes,
                 regions):
    pictures = "".join(
        f'<div class="{language}" aria-hidden="true"'
        + (' lang="zh-CN"' if language == "zh" else "")
        + '>' + drawn[language] + '</div>' for language in ("en", "zh"))
    source = step["source"]
    count = len(seen["steps"])
    return (
        f'<section class="step" id="step-{number}" data-step="{number}" '
        f'data-source="{html.escape(source)}" data-written="{written}" '
        f'data-event="{html.escape(step["event"])}" hidden>'
        '<h2>' + both(f"Step {number} of {count}",
                      f"第 {number} 步，共 {count} 步")
        + f' · <code>{html.escape(source)}</code></h2>'
        + caption_html(step)
        # The picture is for the eye; the table below says the same.
        + f'<div class="picture" tabindex="0" role="group">{pictures}</div>'
        + facts_table(number, step, previous, notes, regions)
        + '</section>')


def caption_html(step):
    """The caption, sentence by sentence, each marked with its layer: what
    C++ says, what libstdc++ chose, or what this build did."""
    sentences = step.get("sentences") or [
        {"layer": None, "en": step["caption"]["en"],
         "zh": step["caption"]["zh"]}]
    parts = {}
    for language in ("en", "zh"):
        parts[language] = "".join(
            f'<span class="sentence" data-layer="{s["layer"]}">'
            f'<b class="layer">'
            f'{html.escape(captions.say(language, "layer." + s["layer"]))}'
            f'</b> <span class="said">{html.escape(s[language])}</span>'
            '</span> ' if s["layer"] else html.escape(s[language])
            for s in sentences)
    said = {language: html.escape(step["caption"][language], quote=True)
            for language in ("en", "zh")}
    # data-said is the caption as one text, for screen readers.
    return (f'<p class="caption"><span class="en" data-said="{said["en"]}">'
            f'{parts["en"]}</span><span class="zh" lang="zh-CN" '
            f'data-said="{said["zh"]}">{parts["zh"]}</span></p>')


LEGEND_ARROWS = [
    ("owns", "owns: a std::unique_ptr, or a string and its characters: the "
     "owner destroys what it owns when it ends",
     "拥有：std::unique_ptr，或者 string 与它的字符：所有者结束时销毁它所拥有的"),
    ("shares", "shares: a std::shared_ptr; the last one to end destroys the "
     "object", "共享：std::shared_ptr；最后一个结束的负责销毁对象"),
    ("holds", "holds (raw): a plain pointer that nothing else backs: only a "
     "delete through it gives the block back",
     "持有（裸指针）：没有别的所有者的普通指针：只有通过它 delete 才能释放这个块"),
    ("looks", "looks at: a plain pointer, it owns nothing",
     "指向（不拥有）：普通指针，不拥有任何东西"),
    ("refers", "refers to: a reference, another name for an object; it "
     "owns nothing and is never destroyed",
     "引用：对象的另一个名字；它不拥有任何东西，也从不被销毁"),
    ("buffer", "its buffer: where the vector keeps its elements",
     "它的缓冲区：vector 存放元素的地方"),
    ("entry", "element [i]: an owning pointer in the buffer and the object "
     "it owns", "元素 [i]：缓冲区里的拥有型指针，以及它拥有的对象"),
]
DASHES = {"owns": "", "entry": "", "looks": "5,2", "buffer": "1,5",
          "shares": "", "holds": "5,2", "refers": "2,2"}
WIDTHS = {"owns": 2.5, "entry": 1.5, "looks": 1.5, "buffer": 2.5,
          "shares": 2, "holds": 2.5, "refers": 1.5}
HEADS = {
    "owns": '<polygon points="52,4 62,9 52,14" fill="#1a4fa0"/>',
    "entry": '<polyline points="52,4 62,9 52,14" fill="none" '
             'stroke="#1a4fa0" stroke-width="1.5"/>',
    "looks": '<polygon points="52,4 62,9 52,14" fill="white" '
             'stroke="#7a1f7a"/>',
    "buffer": '<polygon points="50,9 56,5 62,9 56,13" fill="white" '
              'stroke="#8a5a00"/>',
    "shares": '<circle cx="58" cy="9" r="4" fill="#1a6f4a"/>',
    "holds": '<polygon points="52,4 62,9 52,14" fill="#a01a1a"/>',
    "refers": '<polygon points="52,4 62,9 52,14" fill="white" '
              'stroke="#2a6f8f"/>',
}
COLOURS = {"owns": "#1a4fa0", "entry": "#1a4fa0", "looks": "#7a1f7a",
           "buffer": "#8a5a00", "shares": "#1a6f4a", "holds": "#a01a1a",
           "refers": "#2a6f8f"}
LEGEND_REGIONS = [
    ("static data", "solid", "static data: the globals, for the whole run",
     "静态数据：全局变量，整个运行期间都在"),
    ("heap", "dashed", "heap: blocks from operator new until operator "
     "delete frees them (back to the allocator, not to the system)",
     "堆：operator new 分配的块，直到 operator delete 把它们释放"
     "（回到分配器，而不是交给操作系统）"),
    ("main's frame", "bold", "main's frame: main's own objects, until main "
     "returns", "main 的栈帧：main 自己的对象，直到 main 返回"),
    ("register", "dotted", "no address: a variable the optimizer keeps in "
     "a register (the box names it), or one the debug information records "
     "no location for at this instruction: it still exists, the debugger "
     "just cannot see it", "没有地址：优化器放在寄存器里的变量（方框里写明是哪个寄存器），"
     "或者在这条指令处调试信息没有记录位置的变量：它仍然存在，只是调试器看不到"),
]
REGION_LINES = {"solid": ('2', ''), "dashed": ('2', '5,2'),
                "bold": ('3', ''), "dotted": ('1', '1,5')}


def legend():
    items = []
    for kind, en, zh in LEGEND_ARROWS:
        dash = f' stroke-dasharray="{DASHES[kind]}"' if DASHES[kind] else ""
        items.append(
            f'<dt><svg width="66" height="18" aria-hidden="true">'
            f'<line x1="2" y1="9" x2="54" y2="9" stroke="{COLOURS[kind]}" '
            f'stroke-width="{WIDTHS[kind]}"{dash}/>{HEADS[kind]}</svg></dt>'
            f'<dd>{both(en, zh)}</dd>')
    badges = "".join(
        f'<b class="layer" data-layer="{layer}">'
        + both(*(captions.say(language, "layer." + layer)
                 for language in ("en", "zh"))) + '</b>'
        for layer in ("language", "library", "build"))
    items.append(
        f'<dt><span class="layers" aria-hidden="true">{badges}</span></dt>'
        '<dd>' + both(*(captions.say(language, "layer.legend")
                        for language in ("en", "zh"))) + '</dd>')
    for region, line, en, zh in LEGEND_REGIONS:
        width, dash = REGION_LINES[line]
        dash = f' stroke-dasharray="{dash}"' if dash else ""
        style = layout.REGION_STYLE[region]
        fill = style.split('fillcolor="')[1].split('"')[0]
        colour = style.split(' color="')[1].split('"')[0]
        items.append(
            f'<dt><svg width="66" height="22" aria-hidden="true"><rect x="2" '
            f'y="2" width="60" height="18" fill="{fill}" stroke="{colour}" '
            f'stroke-width="{width}"{dash}/></svg></dt><dd>{both(en, zh)}</dd>')
    items.append(
        '<dt><svg width="66" height="22" aria-hidden="true"><rect x="2" y="2" '
        'width="60" height="18" fill="#fff0a0" stroke="#111"/></svg></dt>'
        '<dd>' + both("[new] or [changed]: what this step constructed, "
                      "allocated or changed",
                      "[新] 或 [有变化]：这一步新构造、新分配或改变的东西")
        + '</dd>')
    items.append(
        '<dt><svg width="66" height="22" aria-hidden="true"><rect x="2" y="2" '
        'width="60" height="18" fill="#eeeeee" stroke="#111" '
        'stroke-dasharray="5,2"/></svg></dt>'
        '<dd>' + both("[freed] or [ended]: gone in this step; drawn "
                      "only in the step where it goes",
                      "[已释放] 或 [已结束]：在这一步消失；只在消失的那一步画出")
        + '</dd>')
    return "<dl>" + "".join(items) + "</dl>"


def pictures(seen):
    """Every step's picture in both languages, [{"en": svg, "zh": svg}]:
    one layout for the whole run in each language, the two made at once."""
    steps = seen["steps"]
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        layouts = {language: pool.submit(layout.Layout, steps,
                                         seen["sections"], language)
                   for language in ("en", "zh")}
        drawn = {language: future.result()
                 for language, future in layouts.items()}
    return [{language: drawn[language].svg(number) for language in drawn}
            for number in range(1, len(steps) + 1)]


def page(seen, sources=TOP):
    steps = seen.get("steps")
    if not steps:
        raise NoStory("the report has no steps to draw: the collector did "
                      "not follow the run")
    drawn = pictures(seen)
    regions = layout.regions_of(steps)
    notes = layout.region_notes(steps, regions)
    sections = []
    written = 0
    for number, step in enumerate(steps, 1):
        if step["event"] == "write":
            written += 1
        previous = steps[number - 2] if number > 1 else None
        sections.append(step_section(number, step, previous, seen, written,
                                     drawn[number - 1], notes[number - 1],
                                     regions))
    output = "".join(f"<li><code>{html.escape(line)}</code></li>"
                     for line in seen.get("output", "").splitlines())
    # One sentence per language, so that neither mixes in the other's words.
    program = html.escape(os.path.relpath(seen["program"], TOP))
    platform = html.escape(seen["platform"])
    compiler = seen.get("compiler")
    # The program followed is the optimized release build, byte for byte,
    # with debug information added beside its code: not a debug build.
    built_en = (f"The optimized program, with debug information beside it: "
                f"<code>{program}</code> ({platform}")
    built_zh = (f"经过优化的程序，附带调试信息：<code>{program}</code>"
                f"（{platform}")
    if compiler:
        version = html.escape(compiler["version"])
        path = html.escape(compiler["path"])
        built_en += f", built by {version}, {path}"
        built_zh += f"，由 {version} 编译，编译器路径 {path}"
    built = (f'<span class="en">{built_en}).</span>'
             f'<span class="zh" lang="zh-CN">{built_zh}）。</span>')
    heading = title(seen)
    parts = {
        "/*CSS*/": read("page.css"), "/*JS*/": read("page.js"),
        "{{title}}": html.escape(heading[0]),
        "{{heading}}": both(*heading),
        "{{lesson}}": "experiment" if "experiment" in seen else "",
        "{{built}}": built,
        "{{source}}": source_files(sources, shown_sources(steps)),
        "{{experiment}}": experiment_section(seen),
        "{{steps}}": "\n".join(sections),
        "{{legend}}": legend(),
        "{{output}}": output}
    # One pass, so that nothing put in (a source line, a patch) is read as a
    # place to fill.
    return re.sub("|".join(map(re.escape, parts)),
                  lambda found: parts[found[0]], read("page.html"))
