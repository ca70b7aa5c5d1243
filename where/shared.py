"""The facts' states written compactly: most of what a state holds is the
same objects as the state before it (the collector takes a node again where
nothing it was read from changed), so each object is written once, in
facts["shared"], and every state names it there. A heap, the operating
system's views and a vector's elements are written as what changed from the
last one written. expand() gives back the facts as if each state had been
written whole, each shared object one object in memory.

A reference is {"$shared": N}. An entry of the table is an object (holding
references to earlier entries only), or
  {"$dict": BASE, "set": {...}, "drop": [...], "insert": [[AT, KEY,
    VALUE], ...]}: entry BASE without drop, the values of set in place of
    theirs, and each inserted key put at its position (in that order);
  {"$list": BASE, "keep": K, "add": [...]}: the first K of entry BASE, then
    add.
Plain facts (no "shared") are taken as they are.
"""

import itertools
import operator


class Sharer:
    """Writes each state's nodes, heap and views into one table."""

    def __init__(self):
        self.table = []
        self.index = {}  # id(object) -> its entry
        self.kept = []  # keeps every object written alive, so ids stay
        self.last = {}  # role -> (object, entry): the base of the next one

    def add(self, entry, original=None):
        """A new entry; an original that may be seen again is kept, so that
        its id names it and no other object."""
        self.table.append(entry)
        if original is not None:
            self.index[id(original)] = len(self.table) - 1
            self.kept.append(original)
        return {"$shared": len(self.table) - 1}

    def known(self, thing):
        at = self.index.get(id(thing))
        return None if at is None else {"$shared": at}

    def node(self, node):
        if not isinstance(node, dict):
            return node
        ref = self.known(node)
        if ref is not None:
            return ref
        written = {}
        for key, value in node.items():
            if key == "elements" and isinstance(value, list):
                written[key] = self.elements(node, value)
            elif key == "fields" and isinstance(value, list):
                written[key] = [[name, self.node(inner)]
                                for name, inner in value]
            else:
                written[key] = value
        return self.add(written, node)

    def elements(self, node, elements):
        ref = self.known(elements)
        if ref is not None:
            return ref
        role = ("elements", node.get("address"))
        last = self.last.get(role)
        if last is not None:
            base, at = last
            # The elements both start with are written already (as part
            # of base): only the rest are written now.
            same = list(map(operator.is_, elements, base))
            keep = same.index(False) if False in same else len(same)
            if keep:
                ref = self.add({"$list": at, "keep": keep,
                                "add": [self.node(e)
                                        for e in elements[keep:]]},
                               elements)
                self.last[role] = (elements, ref["$shared"])
                return ref
        ref = self.add([self.node(e) for e in elements], elements)
        self.last[role] = (elements, ref["$shared"])
        return ref

    def mapping(self, role, mapping, value):
        """A heap (value: nodes) or the views (as they are), as what changed
        from the last one of its role, where the keys it kept are in the
        same order. Only the last one is kept: a heap a moment holds is made
        for that moment."""
        last = self.last.get(role)
        entry = None
        if last is not None:
            base, at = last
            # Made of filters and maps rather than loops of our own: a
            # heap holds every object, and most are the last one's.
            kept = list(filter(base.__contains__, mapping))
            if kept == list(filter(mapping.__contains__, base)):
                changed = itertools.compress(kept, map(
                    operator.is_not, map(mapping.__getitem__, kept),
                    map(base.__getitem__, kept)))
                entry = {"$dict": at,
                         "set": {k: value(mapping[k]) for k in changed},
                         "drop": list(itertools.filterfalse(
                             mapping.__contains__, base)),
                         "insert": [[i, k, value(mapping[k])]
                                    for i, k in itertools.compress(
                                        enumerate(mapping), map(
                                            operator.not_, map(
                                                base.__contains__,
                                                mapping)))]}
        if entry is None:
            entry = {k: value(v) for k, v in mapping.items()}
        ref = self.add(entry)
        self.last[role] = (mapping, ref["$shared"])
        return ref

    def state(self, state):
        written = dict(state)
        written["roots"] = [{**root, "value": self.node(root["value"])}
                            if "value" in root else root
                            for root in state.get("roots", [])]
        if "heap" in state:
            written["heap"] = self.mapping("heap", state["heap"], self.node)
        if "os" in state:
            written["os"] = self.mapping("os", state["os"], lambda v: v)
        return written


def share(facts):
    """The facts with their states written compactly (the collector writes
    each state so as it takes it, with a Sharer of its own)."""
    if "moments" not in facts:
        return facts
    sharer = Sharer()
    moments = []
    for moment in facts["moments"]:
        moment = dict(moment)
        for key in ("state", "after"):
            if isinstance(moment.get(key), dict):
                moment[key] = sharer.state(moment[key])
        moments.append(moment)
    return {**facts, "moments": moments, "shared": sharer.table}


def expand(facts):
    """The facts as if every state had been written whole."""
    table = facts.pop("shared", None)
    if table is None:
        return facts
    objects = []

    def resolve(thing):
        if isinstance(thing, dict):
            if len(thing) == 1 and "$shared" in thing:
                return objects[thing["$shared"]]
            return {k: resolve(v) for k, v in thing.items()}
        if isinstance(thing, list):
            return [resolve(v) for v in thing]
        return thing

    for entry in table:
        if isinstance(entry, dict) and "$dict" in entry:
            base = objects[entry["$dict"]]
            drop = set(entry["drop"])
            changed = resolve(entry["set"])
            items = [(k, changed[k] if k in changed else v)
                     for k, v in base.items() if k not in drop]
            for at, key, value in entry["insert"]:
                items.insert(at, (key, resolve(value)))
            made = dict(items)
        elif isinstance(entry, dict) and "$list" in entry:
            made = objects[entry["$list"]][:entry["keep"]] + \
                resolve(entry["add"])
        else:
            made = resolve(entry)
        objects.append(made)
    for moment in facts["moments"]:
        for key in ("state", "after"):
            if isinstance(moment.get(key), dict):
                moment[key] = resolve(moment[key])
    return facts
