"""Checks that a story's steps each show one moment: a place of a function
only while that function runs (its parameters from its call, nothing after
it returns), and a temporary only while the full-expression that made it
runs (on its line, or in a function that line called), or while the
reference it is bound to exists. Used by the tests
that run the real tool: where_records_live_test.py (GCC, Clang, Windows),
where_experiments_test.py and where_narrators_test.py.
"""


def temporary(place):
    path = place.get("path")
    if path is not None:
        return "temporary" in path["root"]
    return bool(place.get("temporary"))


def check_timeline(test, seen):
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
                # Its function is at the line that made it, or has called
                # a function from there that runs now.
                test.assertTrue(
                    step["source"] == place["declared"]
                    or running.index(scope) > 0
                    # A special member of a header, inlined into the line.
                    or step["source"].rpartition(":")[0]
                    != place["declared"].rpartition(":")[0],
                    f"step {number} ({step['source']}) shows "
                    f"{place['what']}, a temporary of {place['declared']}, "
                    "after its full-expression")
