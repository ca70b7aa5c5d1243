"""The placement report's judgement, on fixed facts and without a debugger:
every region decided by where the address came from, and every fact that
does not fit refused with exit status 1.

Usage: where_records_report_test.py REPORT_SCRIPT
"""

import copy
import os
import sys
import unittest

import where_run_fixture
from where_run_fixture import (BOB, BUFFER, BUFFER2, GLOBAL_PERSON,
                               IMAGE, P, PERSON0, PERSON1, STACK, Run,
                               relocated, run_report, states)


def sound_facts():
    """The fixture's run: p in main's frame, globalPerson in .bss owning
    Bob on the heap, and the vector growing from 0x9100 to 0x9200 while
    Person0 and Person1 stay where they were made."""
    return Run().facts()


def regions(report):
    return {(stop["after"], place["what"]): place.get("region")
            for stop in report["stops"] for place in stop["places"]}


# The region of each place of main's objects, and the stops it shows in.
REGIONS = {"globalPerson": "static data", "globalPersonSlice": "static data",
           "*globalPerson": "heap", "globalPersonSlice buffer": "heap",
           "*globalPersonSlice[0]": "heap", "*globalPersonSlice[1]": "heap",
           "p": "main's frame", "storedP": None}
SHOWN = {
    "storePerson": ["globalPerson", "globalPersonSlice", "p", "storedP"],
    "addToGlobal": ["globalPerson", "*globalPerson", "globalPersonSlice",
                    "p", "storedP"],
    "addToGlobalSlice": list(REGIONS),
}


def os_says(address, view):
    """The operating system shows address as view wherever it was asked."""
    def change(facts):
        for state in states(facts):
            if f"{address:#x}" in state["os"]:
                state["os"][f"{address:#x}"] = view
    return change


def moved(old, new):
    return lambda facts: relocated(facts, old, new)


def bob_given_back_early(facts):
    """Bob's block given back as soon as it was made, while globalPerson
    still points there."""
    moments = facts["moments"]
    made = next(i for i, m in enumerate(moments)
                if m["at"] == "new" and m["address"] == BOB)
    later = copy.deepcopy(moments[made + 1]["state"])
    moments.insert(made + 1, {"at": "delete", "address": BOB,
                              "source": moments[made]["source"], "calls": [],
                              "state": later, "after": later})
    facts["allocations"].insert(
        facts["allocations"].index({"op": "new", "address": BOB,
                                    "size": 40}) + 1,
        {"op": "delete", "address": BOB})


def records_swapped(facts):
    """The records' order changed as the vector moved to its second
    buffer: owning pointers were not simply moved over."""
    for state in states(facts):
        vector = state["roots"][1]["value"]
        if vector["start"] == BUFFER2 and vector["elements"]:
            first, second = vector["elements"]
            first["target"], second["target"] = PERSON1, PERSON0


def section_over_heap(facts):
    facts["sections"].append({"name": ".data", "start": BOB,
                              "end": BOB + 0x10})


class ReportTest(unittest.TestCase):
    def test_sound_facts_place_every_record(self):
        result, report = run_report(sound_facts())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertEqual(report["problems"], [])
        self.assertEqual(regions(report), {
            (after, what): REGIONS[what]
            for after, shown in SHOWN.items() for what in shown})
        growths = report["stops"][-1]["growths"]
        self.assertEqual(
            [(g["elements"], g["storage_before"], g["storage_after"],
              g["old_storage_released"], g["records_before"],
              g["records_after"]) for g in growths],
            [("owning pointers", 0, BUFFER, False, [], []),
             ("owning pointers", BUFFER, BUFFER2, True, [PERSON0],
              [PERSON0])])
        self.assertIn("growth 2: capacity 1 -> 2, buffer 0x9100 -> 0x9200, "
                      "old buffer freed; object 0x9040 stays put",
                      result.stdout)
        self.assertIn("globalPerson: in the executable's .bss 0x4000-0x4100",
                      result.stdout)
        self.assertIn("*globalPerson: in a block of 40 bytes from operator "
                      "new at 0x9000", result.stdout)
        self.assertIn("p: between main's sp 0x7f00 and its frame address "
                      "0x7f80", result.stdout)

    def test_facts_that_do_not_fit_are_refused(self):
        unmapped = {"kind": "unmapped", "writable": False, "text": ""}
        # (name, change to the sound facts, words the refusal must hold)
        cases = [
            ("object in no region", moved(BOB, 0x6000),
             "*globalPerson at 0x6000: fits no region"),
            ("object in a block already given back", bob_given_back_early,
             "*globalPerson at 0x9000: fits no region"),
            ("just past main's frame", moved(P, 0x7f80),
             "p at 0x7f80: fits no region"),
            ("address in two regions", section_over_heap,
             "fits more than one region: static data, heap"),
            ("the OS shows the heap object on the stack",
             os_says(BOB, STACK),
             "the operating system disagrees: heap, but it shows stack"),
            ("the OS shows the variable read-only",
             os_says(GLOBAL_PERSON, dict(IMAGE, writable=False)),
             "the operating system disagrees: static data"),
            ("the OS shows nothing mapped", os_says(P, unmapped),
             "shows unmapped memory (nothing mapped)"),
            ("records moved while the vector grew", records_swapped,
             "growth 2: objects moved"),
            ("one byte past Bob's block", moved(BOB, BOB + 40),
             "*globalPerson at 0x9028: fits no region"),
            ("one byte past .bss", moved(GLOBAL_PERSON, 0x4100),
             "globalPerson at 0x4100: fits no region"),
            ("one byte below main's sp", moved(P, 0x7eff),
             "p at 0x7eff: fits no region"),
            ("the vector grew into storage never handed out",
             moved(BUFFER2, 0x9400),
             "growth 2: the new storage is not a live heap block"),
        ]
        for name, change, words in cases:
            with self.subTest(name):
                facts = sound_facts()
                change(facts)
                result, report = run_report(facts)
                self.assertEqual(result.returncode, 1)
                self.assertIn(words, result.stderr)
                self.assertIn(words, "\n".join(report["problems"]))

    def test_each_region_holds_its_first_and_last_byte(self):
        # (stop, place, its address, region)
        cases = [
            ("storePerson", "p", 0x7f00, "main's frame"),
            ("storePerson", "p", 0x7f7f, "main's frame"),
            ("addToGlobal", "globalPerson", 0x4000, "static data"),
            ("addToGlobal", "globalPerson", 0x40ff, "static data"),
            ("addToGlobal", "*globalPerson", BOB, "heap"),
            ("addToGlobal", "*globalPerson", BOB + 39, "heap"),
        ]
        at = {"p": P, "globalPerson": GLOBAL_PERSON, "*globalPerson": BOB}
        for after, what, address, region in cases:
            with self.subTest(what=what, address=hex(address)):
                facts = relocated(sound_facts(), at[what], address)
                result, report = run_report(facts)
                self.assertEqual(result.returncode, 0, result.stderr)
                place = next(p for p in next(
                    s for s in report["stops"] if s["after"] == after)[
                        "places"] if p["what"] == what)
                self.assertEqual((place["address"], place["region"]),
                                 (address, region))

    def test_a_failed_collection_is_refused(self):
        result, report = run_report({"error": "stop 2 was never reached"})
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertIn("where-records-live: stop 2 was never reached",
                      result.stderr)
        self.assertIsNone(report)


def long_named(address, name, age, characters):
    """A Person2 whose name is too long for the string itself: its
    characters are in a heap block of their own, at characters."""
    record = where_run_fixture.person(address, name, age)
    record["fields"][0][1].update(inline=False, data=characters,
                                  capacity=len(name))
    return record


def every_shape():
    """One state holding every shape objects.world follows, and its live
    blocks: a unique_ptr to a record whose name owns a block, a vector of
    records by value (one with a long name), a vector of owners, a
    shared_ptr made by make_shared, a raw pointer that alone reaches a
    block, and make_unique's temporaries in addToGlobal's frame."""
    names = {0xa000: 0xa100, 0xa040: 0xa140, 0xa080: 0xa180}
    live = {BOB: 40, 0xa000: 40, 0xa100: 32, 0xa140: 32, 0xa180: 32,
            0xb000: 80, 0xb100: 16, 0xa080: 40, 0xc000: 56, 0xd000: 40,
            0xe000: 40}
    by_value = {"kind": "vector", "type": "std::vector<Person2>",
                "address": 0x4040, "start": 0xb000, "element": "Person2",
                "element_size": 40, "length": 2, "capacity": 2,
                "elements": [where_run_fixture.person(0xb000, "Ann", 1),
                             long_named(0xb028, "A name for the heap", 2,
                                        0xa140)]}
    owners = {"kind": "vector", "type": "std::vector<std::unique_ptr<"
              "Person2>>", "address": 0x4060, "start": 0xb100,
              "element": "std::unique_ptr<Person2>", "element_size": 8,
              "length": 2, "capacity": 2,
              "elements": [where_run_fixture.owning(0xb100, 0xa000),
                           where_run_fixture.owning(0xb108, 0xa080)]}
    shared = {"kind": "shared_ptr", "type": "std::shared_ptr<Person2>",
              "address": 0x4080, "target": 0xc010, "control": 0xc000,
              "pointee": "Person2", "use_count": 1, "weak_count": 1}
    static = {"scope": "static", "declared": f"{where_run_fixture.RT}:3",
              "location": "memory"}
    maker = {"scope": "addToGlobal", "declared": None, "temporary": True,
             "location": "not visible", "of": "make_unique"}
    roots = [
        {**static, "name": "globalPerson", "type": "std::unique_ptr<Person2>",
         "value": where_run_fixture.owning(GLOBAL_PERSON, BOB)},
        {**static, "name": "byValue", "type": by_value["type"],
         "value": by_value},
        {**static, "name": "owners", "type": owners["type"],
         "value": owners},
        {**static, "name": "shared", "type": shared["type"],
         "value": shared},
        {**static, "name": "raw", "type": "Person2*",
         "value": {**where_run_fixture.looking(0xd000), "address": 0x40a0}},
        {**maker, "name": "make_unique's argument", "role": "argument",
         "type": "Person2", "value": None},
        {**maker, "name": "make_unique's result", "role": "result",
         "type": "std::unique_ptr<Person2>",
         "value": where_run_fixture.owning(None, 0xe000)}]
    heap = {f"{a:#x} Person2": long_named(a, f"Somebody called {a:#x}", 3,
                                          names[a]) for a in names}
    heap[f"{BOB:#x} Person2"] = long_named(BOB, "Bob, with a long name",
                                           30, 0xa100 + 0x100)
    live[0xa200] = 32
    heap["0xc010 Person2"] = where_run_fixture.person(0xc010, "Sam", 4)
    heap["0xd000 Person2"] = where_run_fixture.person(0xd000, "Lee", 5)
    heap["0xe000 Person2"] = where_run_fixture.person(0xe000, "Tim", 6)
    return {"roots": roots, "heap": heap}, live


class OwnerPathsTest(unittest.TestCase):
    """Every place, block and arrow carries its owner path as data, and its
    name is that path's expression: nothing names a place otherwise."""

    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, os.path.dirname(os.path.abspath(
            where_run_fixture.SCRIPT)))
        import objects
        import paths
        cls.paths = paths
        state, live = every_shape()
        cls.places, cls.blocks, cls.arrows = objects.world(state, live)

    def test_every_name_is_its_paths_expression(self):
        expression = self.paths.expression
        for place in self.places:
            with self.subTest(place["what"]):
                self.assertEqual(place["what"], expression(place["path"]))
        for block in self.blocks:
            with self.subTest(block=hex(block["address"])):
                self.assertIsNotNone(block["path"], block)
                self.assertEqual(block["what"], expression(block["path"]))
        for arrow in self.arrows:
            with self.subTest(arrow=arrow["from"]):
                self.assertEqual(arrow["from"],
                                 expression(arrow["from_path"]))

    def test_each_block_is_owned_through_its_steps(self):
        owners = {b["address"]: b["path"] for b in self.blocks}
        # (block, root, steps from it)
        cases = [
            (BOB, {"variable": "globalPerson", "scope": "static"},
             [["pointee"]]),
            (0xa200, {"variable": "globalPerson", "scope": "static"},
             [["pointee"], ["field", "Name"], ["characters"]]),
            (0xb000, {"variable": "byValue", "scope": "static"},
             [["buffer"]]),
            (0xa140, {"variable": "byValue", "scope": "static"},
             [["element", 1], ["field", "Name"], ["characters"]]),
            (0xa180, {"variable": "owners", "scope": "static"},
             [["element", 1], ["pointee"], ["field", "Name"],
              ["characters"]]),
            (0xc000, {"variable": "shared", "scope": "static"},
             [["pointee"]]),
            (0xd000, {"variable": "raw", "scope": "static"}, [["pointee"]]),
            (0xe000, {"temporary": "result", "of": "make_unique",
                      "scope": "addToGlobal"}, [["pointee"]]),
        ]
        for block, root, steps in cases:
            with self.subTest(block=hex(block)):
                self.assertEqual(owners[block],
                                 {"root": root, "steps": steps})

    def test_the_report_keeps_each_places_path(self):
        result, report = run_report(Run(by_value=True).facts())
        self.assertEqual(result.returncode, 0, result.stderr)
        shown = [p for step in report["steps"] for p in step["places"]]
        self.assertIn("globalPersonSlice[1]", {p["what"] for p in shown})
        for place in shown:
            self.assertEqual(place["what"],
                             self.paths.expression(place["path"]))


def view(address, data, text):
    return {"kind": "string_view", "type": "std::string_view",
            "address": address, "size": 16, "data": data,
            "length": len(text), "text": text}


def array_of(address, people, owner=None):
    """N Person2 one after another: a built-in array, or the objects of
    one array new."""
    return {"kind": "array", "type": f"Person2[{len(people)}]",
            "address": address, "size": 40 * len(people),
            "element": "Person2", "length": len(people),
            "elements": [long_named(address + 40 * i, name, age, data)
                         if data else where_run_fixture.person(
                             address + 40 * i, name, age)
                         for i, (name, age, data) in enumerate(people)]}


class ReadersTest(unittest.TestCase):
    """What each reader yields in a moment's world, and what it never
    does: a reference and a view own nothing, whatever they lead to."""

    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, os.path.dirname(os.path.abspath(
            where_run_fixture.SCRIPT)))
        import objects
        cls.world = staticmethod(objects.world)

    def build(self, roots, heap, live):
        static = {"scope": "static", "declared": "escape/x.cpp:1",
                  "location": "memory"}
        places, blocks, arrows = self.world(
            {"roots": [{**static, **r} for r in roots], "heap": heap}, live)
        return ({p["what"]: p for p in places},
                {b["address"]: b for b in blocks}, arrows)

    def test_a_reference_refers_and_never_owns(self):
        # A reference to an object on the heap that nothing else reaches:
        # it refers to it, holds nothing, and the block stays nobody's.
        heap = {f"{BOB:#x} Person2": where_run_fixture.person(BOB, "Bob", 3)}
        places, blocks, arrows = self.build([{
            "name": "ref", "type": "Person2&", "location": "register",
            "value": {"kind": "reference", "type": "Person2&",
                      "address": None, "size": 8, "target": BOB,
                      "pointee": "Person2"}}], heap, {BOB: 40})
        self.assertEqual((places["ref"]["shape"], places["ref"]["refers"]),
                         ("reference", BOB))
        self.assertNotIn("holds", places["ref"])
        self.assertEqual(list(places), ["ref"])
        self.assertEqual([(a["from"], a["to"], a["kind"]) for a in arrows],
                         [("ref", BOB, "refers")])
        self.assertEqual((blocks[BOB]["path"], blocks[BOB]["how"]),
                         (None, None))

    def test_a_view_looks_at_characters_and_never_owns_them(self):
        # The characters' block is the string's; a view at a block nobody
        # owns leaves it nobody's.
        text = 0xa000
        owner = long_named(0x4000, "A name long enough", 1, text)
        places, blocks, arrows = self.build([
            {"name": "someone", "type": "Person2", "value": owner},
            {"name": "seen", "type": "std::string_view",
             "value": view(0x4040, text + 2, "name long")},
            {"name": "stray", "type": "std::string_view",
             "value": view(0x4050, 0xb000, "nobody's")}],
            {}, {text: 32, 0xb000: 16})
        self.assertEqual(places["seen"]["value"], "name long")
        self.assertEqual(
            sorted((a["from"], a["to"], a["kind"]) for a in arrows),
            [("seen", text + 2, "looks"), ("someone", text, "owns"),
             ("stray", 0xb000, "looks")])
        self.assertEqual(blocks[text]["what"], "someone.Name's characters")
        self.assertEqual((blocks[0xb000]["path"], blocks[0xb000]["how"]),
                         (None, None))

    def test_an_arrays_elements_are_places_inside_it(self):
        places, blocks, _ = self.build([{
            "name": "team", "type": "Person2[2]",
            "value": array_of(0x4000, [("Ann", 1, None),
                                       ("A name for the heap", 2, 0xa000)])
        }], {}, {0xa000: 32})
        self.assertEqual((places["team"]["shape"], places["team"]["length"],
                          places["team"]["elements"]),
                         ("array", 2, [0x4000, 0x4028]))
        self.assertNotIn("value", places["team"])
        self.assertEqual(
            [(places[f"team[{i}]"]["inside"], places[f"team[{i}]"]["value"])
             for i in range(2)],
            [("team", {"Name": "Ann", "Age": 1}),
             ("team", {"Name": "A name for the heap", "Age": 2})])
        self.assertEqual(blocks[0xa000]["path"], {
            "root": {"variable": "team", "scope": "static"},
            "steps": [["element", 1], ["field", "Name"], ["characters"]]})

    def test_an_array_new_is_n_objects_in_one_block(self):
        # The block starts with the count; the objects follow it.
        block, first = 0x9000, 0x9008
        objects = array_of(first, [("A", 1, None), ("B", 2, None),
                                   ("C", 3, None)])
        heap = {f"{first:#x} Person2[3]": objects}
        for name, kind, type_, how in [
                ("team", "unique_ptr[]", "std::unique_ptr<Person2[]>",
                 "owns"),
                ("crowd", "pointer", "Person2*", "holds")]:
            with self.subTest(name):
                places, blocks, _ = self.build([{
                    "name": name, "type": type_,
                    "value": {"kind": kind, "type": type_, "address": 0x4000,
                              "size": 8, "target": first,
                              "pointee": "Person2", "length": 3}}],
                    heap, {block: 8 + 3 * 40})
                whole = places[f"*{name}"]
                self.assertEqual((whole["shape"], whole["type"],
                                  whole["how"], whole["elements"]),
                                 ("array", "Person2[3]", how,
                                  [first, first + 40, first + 80]))
                self.assertEqual(places[f"{name}[2]"]["value"],
                                 {"Name": "C", "Age": 3})
                self.assertEqual((blocks[block]["what"], blocks[block]["how"]),
                                 (f"*{name}", how))


if __name__ == "__main__":
    where_run_fixture.SCRIPT = sys.argv.pop(1)
    unittest.main(verbosity=2)
