"""Checks that a story's steps each show one moment: a place of a function
only while that function runs (its parameters from its call, nothing after
it returns), and a temporary only while the full-expression that made it
runs (on its line, or in a function that line called), or while the
reference it is bound to exists; and that no place vanishes while it still
exists: a step drops a place only where its change records it as ended,
freed or handed on, or where the function or the full-expression its root
belongs to has ended. Used by the tests
that run the real tool: where_records_live_test.py (GCC, Clang, Windows),
where_experiments_test.py and where_narrators_test.py.
"""


def temporary(place):
    path = place.get("path")
    if path is not None:
        return "temporary" in path["root"]
    return bool(place.get("temporary"))


def root(place):
    """The variable or temporary a place is reached from, as a key."""
    path = place.get("path")
    if path is None:
        return place["what"]
    return repr(sorted(path["root"].items()))


def at_its_line(place, step):
    """Whether the full-expression that made a temporary still runs at this
    step: its function is at the line that made it, or has called a
    function from there that runs now, or runs code of another file (a
    special member of a header, inlined into the line)."""
    running = step["running"]
    scope = place.get("scope")
    return (step["source"] == place["declared"]
            or scope not in running or running.index(scope) > 0
            or step["source"].rpartition(":")[0]
            != place["declared"].rpartition(":")[0])


def root_ended(place, step):
    """Whether the root a place was reached from has ended at this step,
    read from the step itself: its function no longer runs, or it is a
    temporary whose full-expression is over."""
    scope = place.get("scope")
    if place.get("kind") != "variable" or scope in (None, "static"):
        return False
    if scope not in step["running"]:
        return True
    return temporary(place) and bool(place.get("declared")) and \
        not at_its_line(place, step)


def vanished_untold(before, step):
    """The places of the step before that this step drops although they
    still exist and its change does not say where they went."""
    now = {p["what"] for p in step["places"]}
    change = step["changes"]
    # An object whose lifetime ended without a free (an element popped
    # from a buffer that stays) is recorded as storage lost.
    told = set(change["ended"]) | set(change["freed"]) | {
        old for old, _ in change["handed"]} | {
        what for _, _, what in change.get("lost", [])}
    roots = {root(p): p for p in before["places"]
             if not (p.get("path") or {"steps": []})["steps"]}
    untold = []
    for place in before["places"]:
        if place["what"] in now or place["what"] in told:
            continue
        held_by = roots.get(root(place), place)
        # What a string or owner held goes with it when its owner changes
        # (a moved-from string's characters, moved into another string).
        if held_by["what"] in told or root_ended(held_by, step) or \
                (held_by is not place and
                 held_by["what"] in change["changed"]):
            continue
        untold.append(place["what"])
    return untold


def check_captions(test, seen):
    """No caption shows a value it did not read (a question mark, a Python
    None or list) or a control byte."""
    for number, step in enumerate(seen["steps"], 1):
        for language in ("en", "zh"):
            with test.subTest(step=number, language=language):
                test.assertNotRegex(step["caption"][language],
                                    r"\?|\bNone\b|\['|\{'|"
                                    r"[\x00-\x09\x0b-\x1f\x7f]")


def check_timeline(test, seen):
    for number, step in enumerate(seen["steps"], 1):
        # A block is named by what owns it at this step, not later.
        for block in step["blocks"]:
            # The places inside the block: a buffer and its first element,
            # or make_shared's control block and the object after it.
            inside = [p["what"] for p in step["places"]
                      if p.get("address") is not None and block["address"]
                      <= p["address"] < block["address"] + block["size"]]
            with test.subTest(step=number, block=block["address"]):
                test.assertIn(block["what"], inside or [block["what"]],
                              f"step {number} names the block at "
                              f"{block['address']:#x} otherwise than the "
                              "place there")
    for number, step in enumerate(seen["steps"][1:], 2):
        with test.subTest(step=number, vanished=True):
            test.assertEqual(
                vanished_untold(seen["steps"][number - 2], step), [],
                f"step {number} ({step['source']}, running "
                f"{step.get('running')}) drops places that still exist, "
                "and its change does not say they ended")
        # A parameter lives until its function returns.
        parameters = [p["what"] for p in seen["steps"][number - 2]["places"]
                      if p.get("argument") and p["what"] in
                      step["changes"]["ended"]
                      and p.get("scope") in step["running"]]
        with test.subTest(step=number, ended=True):
            test.assertEqual(parameters, [], f"step {number} ends "
                             "parameters of a function that still runs")
    for number, step in enumerate(seen["steps"], 1):
        running = step.get("running")
        test.assertIsNotNone(running, f"step {number} names no functions")
        for place in step["places"]:
            scope = place.get("scope")
            if scope in (None, "static") or place.get("kind") != "variable":
                continue
            with test.subTest(step=number, place=place["what"]):
                test.assertIn(scope, running,
                              f"step {number} shows {place['what']} of "
                              f"{scope}, which is not running")
                bound = (place.get("path") or {}).get("root", {}).get(
                    "bound")
                if bound:
                    # Bound to a reference, it lives as long as the
                    # reference does.
                    test.assertIn(bound, [p["what"] for p in
                                          step["places"]],
                                  f"step {number} shows {place['what']} "
                                  "without its reference")
                    continue
                if not temporary(place) or not place.get("declared"):
                    continue
                test.assertTrue(
                    at_its_line(place, step),
                    f"step {number} ({step['source']}) shows "
                    f"{place['what']}, a temporary of {place['declared']}, "
                    "after its full-expression")
