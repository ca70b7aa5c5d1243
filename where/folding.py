"""Tells a loop's repeated iterations once. A loop of thousands of
push_backs is thousands of steps that say the same thing with other
addresses; the story keeps the first few of each kind in full, every step
that differs (a growth of the buffer, an allocation that reuses a freed
address) and folds each run of the rest into one step.

Two steps are alike when the same code (event, function, line, the
functions running) says the same sentences, once addresses and numbers are
set aside. An iteration is a unit of alike steps that repeats back to back;
a step that a stop of the table, a growth (and the step of its line that
began the growth's iteration) or written output belongs to is never folded,
so those are always told on their own.

A folded step is the last step it stands for, as the picture shows it (a
moment the run really passed through), with a caption that says what
repeated, how often and where things stood at the end. Its "folded" entry
keeps, for each step it stands for, that step's changes in a compact form;
with unfold=True (--unfolded) every step is told as it is.

fold(steps) returns the steps to tell; captions that name a step by its
number are renumbered to the steps told.
"""

import json
import re

import captions
import story

# The first iterations of each kind are told in full.
KEPT = 3
# The longest iteration looked for, in steps.
LONGEST = 8
NUMBERS = re.compile(r"0x[0-9a-f]+|\d+")
ELEMENT = re.compile(r"^\*?(?P<vector>.+)\[(?P<index>\d+)\]$")


def shape(step):
    """What a step says, with its addresses and numbers set aside; None for
    a step that is always told on its own."""
    if step.get("stop") or "reallocation" in step or \
            step["event"] in ("write", "start", "exit") or \
            not step.get("sentences"):
        return None
    return (step["event"], step.get("function"), step["source"],
            tuple(step.get("running") or ()), tuple(sorted(step)),
            tuple((s["layer"], NUMBERS.sub("#", s["en"]))
                  for s in step["sentences"]))


def runs(shapes):
    """(start, length of the iteration, how many) for each stretch of
    iterations repeated back to back, and each step outside one as an
    iteration of its own."""
    at = 0
    while at < len(shapes):
        best = (1, 1)
        if shapes[at] is not None:
            for length in range(1, LONGEST + 1):
                unit = shapes[at:at + length]
                if len(unit) < length or None in unit:
                    break
                times = 1
                while shapes[at + times * length:
                              at + (times + 1) * length] == unit:
                    times += 1
                # The most steps covered; the shortest iteration on a tie.
                if times > 1 and times * length > best[0] * best[1]:
                    best = (length, times)
        yield at, best[0], best[1]
        at += best[0] * best[1]


def plan(steps):
    """The steps to tell, in order: an index into steps, or a list of the
    indices that one folded step stands for with the index of the step it
    repeats."""
    shapes = [shape(step) for step in steps]
    # A growth is told with the iteration it belongs to: the step on its
    # line just before it began that iteration.
    for index, step in enumerate(steps[1:], 1):
        if "reallocation" in step and \
                steps[index - 1]["source"] == step["source"]:
            shapes[index - 1] = None
    # For each kind of iteration: how many were told in full, and the last
    # step of the last one.
    seen = {}
    told = []
    for start, length, times in runs(shapes):
        unit = tuple(shapes[start:start + length])
        count, model = seen.get(unit, (0, None))
        whole = max(0, KEPT - count) if unit[0] is not None else times
        if times - whole < 2:
            whole = times
        told.extend(range(start, start + whole * length))
        if whole:
            count, model = count + whole, start + whole * length - 1
        if whole < times:
            told.append((list(range(start + whole * length,
                                    start + times * length)),
                         model, length))
        if unit[0] is not None:
            seen[unit] = (count, model)
    return told


def fold(steps, unfold=False):
    """The steps told: each run of repeated iterations past the first few
    of its kind folded into one step (none with unfold)."""
    if unfold:
        return steps
    told = plan(steps)
    if all(isinstance(entry, int) for entry in told):
        return steps
    # Where each step of the run is told, by its number (1 on).
    number_of = {}
    for number, entry in enumerate(told, 1):
        for index in ([entry] if isinstance(entry, int) else entry[0]):
            number_of[index + 1] = number
    result = []
    for number, entry in enumerate(told, 1):
        if isinstance(entry, int):
            result.append(renumbered(steps[entry], number_of))
            continue
        indices, model, length = entry
        previous = steps[indices[0] - 1]
        result.append(folded_step(steps, indices, length, previous,
                                  number_of[model + 1]))
    return result


# Sentences that name a step by its number, as the catalogues write them.
def step_patterns():
    found = {}
    for language in captions.LANGUAGES:
        patterns = []
        for key, text in catalogue_texts(language):
            if "{step}" not in text:
                continue
            pieces = re.split(r"(\{[a-z_]+\})", text)
            # Chinese drops the space between two of its own characters
            # once the values are in (captions.filled).
            pattern = "".join(
                "(?P<step>\\d+)" if piece == "{step}" else ".*?"
                if piece.startswith("{") else
                " ?".join(map(re.escape, piece.split(" ")))
                for piece in pieces)
            patterns.append(re.compile(pattern))
        found[language] = patterns
    return found


def catalogue_texts(language):
    """(key, sentence) for every sentence of a language's catalogue."""
    translations = captions.catalogue(language)
    return [(key, text) for key, text in translations._catalog.items()
            if isinstance(key, str) and isinstance(text, str)]


_patterns = None


def renumbered(step, number_of):
    """The step with each step number its sentences name made the number
    of the step that tells it now."""
    global _patterns
    if _patterns is None:
        _patterns = step_patterns()
    sentences = step.get("sentences")
    if not sentences:
        return step
    again = []
    for sentence in sentences:
        sentence = dict(sentence)
        for language in captions.LANGUAGES:
            text = sentence[language]
            # Every number found in the text as written, each replaced once.
            spans = {found.span("step"): number_of[int(found["step"])]
                     for pattern in _patterns[language]
                     for found in pattern.finditer(text)
                     if int(found["step"]) in number_of}
            for (start, end), number in sorted(spans.items(), reverse=True):
                text = text[:start] + str(number) + text[end:]
            sentence[language] = text
        again.append(sentence)
    if again == sentences:
        return step
    return {**step, "sentences": again,
            "caption": {language: story.joined(
                language, [s[language] for s in again])
                for language in captions.LANGUAGES}}


def compact(step, before):
    """What one step the folded step stands for changed: its changes that
    are not empty, the blocks it handed out and gave back."""
    blocks = set() if step["blocks"] is before["blocks"] else \
        {b["address"] for b in before["blocks"]}
    changes = {key: value for key, value in step["changes"].items()
               if value and not (key in ("lost", "dangling")
                                 and value == before["changes"].get(key))}
    return {"event": step["event"], "source": step["source"],
            "changes": changes,
            "new_blocks": [] if step["blocks"] is before["blocks"] else
            [[b["address"], b["size"], b["what"]] for b in step["blocks"]
             if b["address"] not in blocks],
            "released": [[b["address"], b["size"], b["what"]]
                         for b in step["released"]]}


def folded_step(steps, indices, length, previous, model):
    """One step for the iterations at indices: the last one's state, with a
    caption of what repeated and the changes of each."""
    last = steps[indices[-1]]
    stood_for = [compact(steps[i], steps[i - 1]) for i in indices]
    before = {p["what"]: {k: v for k, v in p.items() if k != "os"}
              for p in previous["places"]}
    now = {p["what"]: {k: v for k, v in p.items() if k != "os"}
           for p in last["places"]}
    changed = [what for what in dict.fromkeys([*now, *before])
               if now.get(what) != before.get(what)]
    # Each change of every step folded, once, in order (dicts keep order
    # and find in constant time: a fold may stand for thousands of steps).
    union = {}
    for i in indices:
        for key, value in steps[i]["changes"].items():
            if key not in ("lost", "dangling"):
                found = union.setdefault(key, {})
                for v in value:
                    found.setdefault(json.dumps(v), v)
    union = {key: list(found.values()) for key, found in union.items()}
    changes = {key: [] for key in steps[indices[-1]]["changes"]}
    changes.update({
        "made": [w for w in union.get("made", []) if w in now
                 and w not in before],
        "changed": [w for w in union.get("changed", []) + union.get(
            "made", []) if w in now and w in before and w in changed],
        # Ended since the step before: drawn as it was there.
        "ended": [w for w in union.get("ended", []) if w in before
                  and w not in now],
        "lost": last["changes"].get("lost", []),
        "unseen": last["changes"].get("unseen", []),
        "dangling": last["changes"].get("dangling", [])})
    for key in ("freed", "handed", "visible", "not_visible", "freed_blocks"):
        if key in union:
            changes[key] = union[key]
    had = {b["address"] for b in previous["blocks"]}
    released = [b for i in indices for b in steps[i]["released"]
                if b["address"] in had]
    sentences = caption(steps, indices, length, model, last)
    step = {key: value for key, value in last.items()}
    step.update({
        "caption": {language: story.joined(
            language, [s[language] for s in sentences])
            for language in captions.LANGUAGES},
        "sentences": sentences, "changed": changed, "changes": changes,
        "released": released,
        "folded": {"iterations": len(indices) // length,
                   "steps": len(indices),
                   "first": indices[0] + 1, "last": indices[-1] + 1,
                   "like": model, "stood_for": stood_for}})
    return step


def both(key, **values):
    return {"layer": "build", **{
        language: captions.say(language, key, **values)
        for language in captions.LANGUAGES}}


def elements(steps, indices, change):
    """The vector and the element indices, in order, that the steps made
    (change "made") or freed ("freed"); None unless each iteration did so
    for one element of one vector."""
    vectors, found = set(), []
    for i in indices:
        for what in steps[i]["changes"].get(change, []):
            match = ELEMENT.match(what)
            if match:
                vectors.add(match["vector"])
                found.append(int(match["index"]))
    return vectors, found


def place(step, what):
    return next((p for p in step["places"] if p["what"] == what), None)


def caption(steps, indices, length, model, last):
    """The folded step's sentences: what repeated and how often, where the
    vector stands after the last of them, and what the picture shows."""
    iterations = len(indices) // length
    said = []
    vectors, made = elements(steps, indices, "made")
    freed_vectors, freed = elements(steps, indices, "freed")
    if len(vectors) == 1 and len(made) == iterations and \
            made == list(range(made[0], made[0] + iterations)):
        vector = vectors.pop()
        held = place(last, vector)
        owned = place(last, f"*{vector}[{made[-1]}]")
        element = place(last, f"{vector}[{made[-1]}]")
        if owned and owned.get("how") == "owns" and held:
            said.append(both("run.fold.made.owning",
                             count=f"{iterations:,}", first=made[0],
                             last=made[-1], vector=vector, step=model,
                             type=owned["type"], element=held["element"]))
        else:
            said.append(both("run.fold.made", count=f"{iterations:,}",
                             first=made[0], last=made[-1], vector=vector,
                             step=model))
        capacities = []
        for i in indices:
            held = place(steps[i], vector)
            if held and held.get("capacity") not in capacities:
                capacities.append(held.get("capacity"))
        if held and len(capacities) == 1:
            said.append(both("run.fold.room", vector=vector,
                             capacity=f"{held['capacity']:,}",
                             length=f"{held['length']:,}"))
        elif held:
            said.append(both("run.fold.capacities", vector=vector,
                             capacities=", ".join(f"{c:,}" for c in
                                                  capacities),
                             length=f"{held['length']:,}"))
        if owned and owned.get("address") is not None:
            said.append(both("run.fold.last.owns", index=made[-1],
                             value=story.text_form(owned.get("value")),
                             address=f"{owned['address']:#x}"))
        elif element and element.get("address") is not None:
            said.append(both("run.fold.last.holds", index=made[-1],
                             value=story.text_form(element.get("value")),
                             address=f"{element['address']:#x}"))
    elif len(freed_vectors) == 1 and len(freed) == iterations and \
            freed == list(range(freed[0], freed[0] + iterations)):
        released = [b for i in indices for b in steps[i]["released"]]
        said.append(both("run.fold.freed", count=f"{iterations:,}",
                         first=freed[0], last=freed[-1],
                         vector=freed_vectors.pop(), step=model,
                         blocks=f"{len(released):,}",
                         bytes=f"{sum(b['size'] for b in released):,}"))
    else:
        said.append(both("run.fold.same", count=f"{iterations:,}",
                         steps=f"{len(indices):,}", step=model))
    said.append(both("run.fold.picture"))
    return said
