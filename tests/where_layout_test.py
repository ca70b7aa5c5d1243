"""The picture's layout on small stories made here, no run needed: where a
vector's objects go as it fills, and how its element arrows are drawn.

Usage: where_layout_test.py
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "where"))
import layout  # noqa: E402
from where_records_page_check import (  # noqa: E402
    drawn_path, overlap, segments_cross)

STATIC = 0x4b8000
HEAP = 0xa53b000
SECTIONS = [{"name": ".bss", "start": STATIC, "end": STATIC + 0x1000}]


def record(what, address, value, **more):
    return {"what": what, "kind": "object", "type": "Person2",
            "address": address, "shape": "record", "size": 80,
            "value": value, "region": "heap", **more}


def field(what, address, inside):
    """A record inside a record: a box of its own, under the one it is in."""
    return {"what": what, "kind": "field", "type": "Address",
            "address": address, "inside": inside, "shape": "record",
            "size": 40, "value": {"City": "Beijing", "Zip": 100000},
            "region": "heap"}


def story(pushes, between=0, counters=0):
    """A global that owns a record, then a vector of owners that gets one
    record a step, each record with a record inside; between: how many
    other heap records are made before each push; counters: how many
    other globals there are (the more, the narrower the heap)."""
    steps = []
    places = [
        {"what": f"counter{k}", "kind": "variable", "scope": "static",
         "type": "std::int64_t", "address": STATIC + 0x100 + 8 * k,
         "shape": "scalar", "size": 8, "value": k, "region": "static data"}
        for k in range(counters)] + [
        {"what": "globalPerson", "kind": "variable", "scope": "static",
         "type": "std::unique_ptr<Person2>", "address": STATIC,
         "shape": "unique_ptr", "size": 8, "holds": HEAP,
         "region": "static data"},
        record("*globalPerson", HEAP, {"Name": "Bob", "Age": 30}),
        field("globalPerson->Home", HEAP + 40, "*globalPerson")]
    arrows = [{"from": "globalPerson", "to": HEAP, "kind": "owns",
               "label": None}]
    steps.append((list(places), list(arrows), [p["what"] for p in places]))
    buffer = HEAP + 0x1000
    entries = []
    for n in range(pushes):
        made = []
        for k in range(between):
            address = HEAP + 0x2000 + 0x100 * (n * between + k)
            places.append(record(f"*other{n}_{k}", address,
                                 {"Name": f"Other{k}", "Age": k}))
            made.append(f"*other{n}_{k}")
        address = HEAP + 0x100 * (n + 1)
        entries.append(address)
        places += [record(f"*slice[{n}]", address,
                          {"Name": f"Person{n}", "Age": 20 + n}),
                   field(f"slice[{n}]->Home", address + 40, f"*slice[{n}]")]
        places = [p for p in places if p["what"] not in ("slice",
                                                         "slice buffer")]
        places += [
            {"what": "slice", "kind": "variable", "scope": "static",
             "type": "std::vector<std::unique_ptr<Person2>>",
             "address": STATIC + 8, "shape": "vector", "size": 24,
             "length": n + 1, "capacity": 4, "storage": buffer,
             "element": "std::unique_ptr<Person2>",
             "region": "static data"},
            {"what": "slice buffer", "kind": "buffer",
             "type": "std::unique_ptr<Person2>[4]", "address": buffer,
             "of": "slice", "length": n + 1, "capacity": 4,
             "element_size": 8, "entries": list(entries), "region": "heap"}]
        arrows = [a for a in arrows if a["kind"] == "owns"] + [
            {"from": "slice", "to": buffer, "kind": "buffer",
             "label": None}] + [
            {"from": "slice buffer", "to": to, "kind": "entry", "cell": i,
             "label": None} for i, to in enumerate(entries)]
        steps.append((list(places), list(arrows), made + [
            f"*slice[{n}]", f"slice[{n}]->Home", "slice", "slice buffer"]))
    return [{"places": places, "arrows": arrows, "changed": changed,
             "changes": {"ended": []}, "running": ["main"],
             "blocks": [{"address": p["address"], "size": p.get("size", 32),
                         "what": p["what"], "owned": True}
                        for p in places if p["region"] == "heap"
                        and p["kind"] != "field"],
             "released": []}
            for places, arrows, changed in steps]


def growing(capacities):
    """A global vector of owners that gets one record every third step and,
    when it is full, a buffer twice as large: for one step the old buffer
    and the new one both live, then the old one is drawn freed, then
    nothing changes for a step."""
    steps = []
    records, entries, buffers = [], [], []
    for n in range(sum(capacities[:-1]) + 1):
        capacity = next(c for c in capacities if c > n)
        address = HEAP + 0x100 * (n + 1)
        entries.append(address)
        records.append(record(f"*slice[{n}]", address,
                              {"Name": f"Person{n}", "Age": 20 + n}))
        buffer = HEAP + 0x1000 * capacities.index(capacity) + 0x4000
        if not buffers or buffers[-1][0] != buffer:
            buffers.append((buffer, capacity))
        live = buffers[-2:] if len(buffers) > 1 and len(entries) == \
            buffers[-2][1] + 1 else buffers[-1:]
        places = records + [
            {"what": "slice", "kind": "variable", "scope": "static",
             "type": "std::vector<std::unique_ptr<Person2>>",
             "address": STATIC + 8, "shape": "vector", "size": 24,
             "length": n + 1, "capacity": capacity, "storage": buffer,
             "element": "std::unique_ptr<Person2>",
             "region": "static data"}]
        arrows = [{"from": "slice", "to": buffer, "kind": "buffer",
                   "label": None}]
        for at, size in live:
            what = "slice buffer" if at == buffer else "slice old buffer"
            held = entries if at == buffer else entries[:size]
            places.append({"what": what, "kind": "buffer",
                           "type": f"std::unique_ptr<Person2>[{size}]",
                           "address": at, "of": "slice", "length": len(held),
                           "capacity": size, "element_size": 8,
                           "entries": list(held), "region": "heap"})
            arrows += [{"from": what, "to": to, "kind": "entry", "cell": i,
                        "label": None} for i, to in enumerate(held)]
        blocks = [{"address": p["address"], "size": 32, "what": p["what"],
                   "owned": True} for p in places if p["region"] == "heap"]
        steps.append({"places": places, "arrows": arrows,
                      "changed": [f"*slice[{n}]", "slice", "slice buffer"],
                      "changes": {"ended": []}, "running": ["main"],
                      "blocks": blocks, "released": []})
        # Then the old buffer is given back, the elements moved out of it.
        if len(live) > 1:
            places = [p for p in places if p["what"] != "slice old buffer"]
            arrows = [a for a in arrows if a["from"] != "slice old buffer"]
            blocks = [b for b in blocks if b["address"] != live[0][0]]
        steps.append({"places": places, "arrows": arrows, "changed": [],
                      "changes": {"ended": []}, "running": ["main"],
                      "blocks": blocks, "released": [
                          {"address": live[0][0], "size": 8 * live[0][1],
                           "what": "slice old buffer"}]
                      if len(live) > 1 else []})
        steps.append(dict(steps[-1], changed=[], released=[]))
    return steps


def calls(nested):
    """main, with a local in its frame, calls f and then g, each with a
    local in its own frame and one the debug information has no address
    for; nested: g is called from f, both running at once."""
    stack = STATIC + 0x7ff0000

    def local(function, name, offset, value):
        return {"what": f"{function}:{name}", "kind": "variable",
                "scope": "local", "type": "std::int64_t",
                "address": stack - offset, "shape": "scalar", "size": 8,
                "value": value, "region": f"{function}'s frame"}

    main = [{**local("main", "p", 0, 1), "what": "p"}]
    f = [local("f", "a", 0x40, 2),
         {**local("f", "n", 0, 5), "address": None, "location": "register",
          "register": "rbx", "region": None}]
    g = [local("g", "b", 0x80, 3)]
    calls = [(main, ["main"]), (main + f, ["f", "main"])]
    if nested:
        calls += [(main + f + g, ["g", "f", "main"]),
                  (main + f, ["f", "main"])]
    else:
        calls += [(main, ["main"]), (main + g, ["g", "main"])]
    calls.append((main, ["main"]))
    steps = []
    for places, running in calls:
        before = {p["what"] for p in steps[-1]["places"]} if steps else set()
        now = {p["what"] for p in places}
        steps.append({"places": places, "arrows": [],
                      "changed": sorted(now - before),
                      "changes": {"ended": sorted(before - now)},
                      "running": running, "blocks": [], "released": []})
    return steps


def reused():
    """A temporary's block given back, then, once its place has stood empty
    for a step, another of the same size made there; while that one lives,
    a larger block made at the first one's address, which was drawn in that
    place before."""
    static = {"what": "globalPerson", "kind": "variable", "scope": "static",
              "type": "std::unique_ptr<Person2>", "address": STATIC,
              "shape": "unique_ptr", "size": 8, "holds": 0,
              "region": "static data"}

    def block(offset, size, line):
        return {"address": HEAP + offset, "size": size, "owned": True,
                "what": f"temporary of escape/main.cpp:{line}"}

    def step(blocks, released=()):
        return {"places": [static], "arrows": [], "changed": [],
                "changes": {"ended": []}, "running": ["main"],
                "blocks": blocks, "released": list(released)}

    first, second = block(0x30, 40, 13), block(0x60, 40, 17)
    again = block(0x30, 61, 21)
    return [step([first]), step([], [first]), step([]), step([second]),
            step([second, again]), step([again], [second])]


def element_lines(laid, step):
    """Each element arrow of a step, its line as the SVG draws it."""
    return {ends[3]: drawn_path({"d": way["path"],
                                 "matrix": [1, 0, 0, 1, 0, 0]})
            for ends, way in laid["steps"][step]["arrows"].items()
            if ends[1] == "entry"}


class ElementOrderTest(unittest.TestCase):
    def test_element_arrows_never_cross(self):
        # A record inside each record, other records made between the
        # pushes, a heap narrowed by many globals: none may leave an
        # element's object where its arrow has to cross another's to reach
        # it.
        for pushes, between, counters in [(3, 0, 0), (3, 1, 0), (5, 1, 4),
                                          (5, 0, 8), (12, 0, 0), (12, 1, 0)]:
            with self.subTest(pushes=pushes, between=between,
                              counters=counters):
                steps = story(pushes, between, counters)
                laid = layout.Layout(steps, SECTIONS, "en").places
                for number in range(1, len(steps)):
                    lines = element_lines(laid, number)
                    # Drawn by the layout itself, not left to neato.
                    self.assertEqual(
                        sorted(lines, key=lambda c: int(c[2:])),
                        [f":c{i}" for i in range(number)],
                        f"step {number + 1}")
                    crossed = [(one, two) for one in lines for two in lines
                               if one < two and any(
                                   segments_cross(p, q, r, s)
                                   for p, q in zip(lines[one], lines[one][1:])
                                   for r, s in zip(lines[two],
                                                   lines[two][1:]))]
                    self.assertEqual(crossed, [], f"step {number + 1}")

    def test_a_records_field_lies_under_it(self):
        steps = story(3)
        laid = layout.Layout(steps, SECTIONS, "en").places
        last = laid["steps"][-1]
        boxes = {layout.identity(None, p["address"]): p["what"]
                 for p in steps[-1]["places"] if p["region"] == "heap"}
        at = {boxes[key]: spot for key, spot in last["boxes"].items()
              if key in boxes}
        for n in range(3):
            with self.subTest(n=n):
                outer, inner = at[f"*slice[{n}]"], at[f"slice[{n}]->Home"]
                # Below it, its left within the record's.
                self.assertGreater(inner[1], outer[1])
                self.assertLess(abs(inner[0] - outer[0]), 40)


class CallStackTest(unittest.TestCase):
    def test_the_frames_lie_in_one_column_in_call_order(self):
        # Each call's frame on the same side of its caller's, at every
        # step, however the functions are called.
        for nested in (False, True):
            with self.subTest(nested=nested):
                steps = calls(nested)
                laid = layout.Layout(steps, SECTIONS, "en").places
                regions = {name: spot["rect"]
                           for name, spot in laid["regions"].items()}
                ways = set()
                for number, step in enumerate(steps, 1):
                    frames = [regions[f"{f}'s frame"]
                              for f in reversed(step["running"])]
                    self.assertEqual({rect[0] for rect in frames},
                                     {frames[0][0]}, f"step {number}")
                    tops = [rect[1] for rect in frames]
                    ways |= {(b > a) - (b < a)
                             for a, b in zip(tops, tops[1:])}
                self.assertIn(ways, ({1}, {-1}), regions)

    def test_the_call_stack_lies_beside_the_heap_where_each_step_fits(self):
        # Above the heap only where beside it some step's changes would lie
        # too far apart to be seen at once: these all fit either way.
        for steps in (story(3), calls(True)):
            with self.subTest(steps=len(steps)):
                regions = layout.Layout(steps, SECTIONS, "en").places[
                    "regions"]
                heap = regions["heap"]["rect"]
                main = regions["main's frame"]["rect"]
                self.assertLess(main[0] + main[2], heap[0], regions)


class BufferTest(unittest.TestCase):
    def test_a_growing_vectors_buffers_share_one_row(self):
        # Each buffer lives beside the one before it while the elements
        # move; the next takes the place of the one before that, so that
        # the objects under the buffers do not lie a row lower for it.
        for capacities in [(1, 2, 4), (1, 2, 4, 8)]:
            with self.subTest(capacities=capacities):
                steps = growing(capacities)
                laid = layout.Layout(steps, SECTIONS, "en").places
                tops = {key: spot[1] for step in laid["steps"]
                        for key, spot in step["boxes"].items()
                        if laid["slots"][key]["cells"]}
                self.assertEqual(len(tops), len(capacities))
                self.assertEqual(len(set(tops.values())), 1, tops)


class BoxPlaceTest(unittest.TestCase):
    def test_no_two_boxes_of_a_step_lie_on_each_other(self):
        # Each box as large as it is at its largest in its life, where the
        # layout holds it: a box drawn again where it was before, a buffer
        # that grows, frames that come and go, records inside records.
        for name, steps in [("reused", reused()),
                            ("story", story(5, 1, 4)),
                            ("growing", growing((1, 2, 4, 8))),
                            ("calls", calls(True))]:
            with self.subTest(name):
                laid = layout.Layout(steps, SECTIONS, "en").places
                for number, step in enumerate(laid["steps"], 1):
                    rects = {key: (x, y,
                                   x + layout.outer_width(laid["slots"][key]),
                                   y + layout.outer_height(
                                       laid["slots"][key]))
                             for key, (x, y) in step["boxes"].items()}
                    on = [(one, two) for one in rects for two in rects
                          if one < two and overlap(rects[one], rects[two],
                                                   0)]
                    self.assertEqual(on, [], f"step {number}: {rects}")

    def test_every_box_lies_inside_its_region(self):
        # A buffer wider than its row has room for (a vector that reserved
        # 64) makes its region wider; in either language.
        for name, steps in [("reused", reused()),
                            ("story", story(5, 1, 4)),
                            ("reserved", growing((2, 64))),
                            ("calls", calls(True))]:
            for language in ("en", "zh"):
                with self.subTest(name, language=language):
                    laid = layout.Layout(steps, SECTIONS, language).places
                    for number, step in enumerate(laid["steps"], 1):
                        for key, (x, y) in step["boxes"].items():
                            slot = laid["slots"][key]
                            left, top, width, height = laid["regions"][
                                slot["region"]]["rect"]
                            box = (x, y, x + layout.outer_width(slot),
                                   y + layout.outer_height(slot))
                            self.assertTrue(
                                left <= box[0] and box[2] <= left + width
                                and top <= box[1]
                                and box[3] <= top + height,
                                f"step {number}: {key} at {box} lies out of "
                                f"{slot['region']} at "
                                f"{(left, top, left + width, top + height)}")


if __name__ == "__main__":
    unittest.main()
