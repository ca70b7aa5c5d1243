"""Decides, from one moment's facts, what exists and who owns what: every
variable of ours, every object its owners lead to, every heap block, each
named by the path that reaches it from a variable (its owner path:
globalPerson, *globalPerson, globalPerson->Name's characters,
globalPersonSlice buffer, globalPersonSlice[0], *globalPersonSlice[0]).

It follows the facts by type, each type by its reader (where/readers.py),
never by the program's names:
- a record: its scalar and string fields are its value; a field that owns
  or looks at something is a place of its own;
- std::unique_ptr<T> owns *X; std::unique_ptr<T[]> owns the N objects of
  one block, X[0] to X[N-1]; std::shared_ptr<T> shares *X with a control
  block that holds the counts (make_shared puts both in one block);
- T* looks at *X, unless nothing else owns the block: then it holds it (all
  N objects where new T[n] made them), and a block still held so at the end
  is a leak; a pointer that looked while an owner owned the block only
  looks, whoever owns it after;
- T& refers to an object: it owns nothing, and nothing is reached through
  it;
- std::vector<T> owns its buffer; its elements are in the buffer: records by
  value are X[i] inside it, owning pointers are cells whose objects are
  *X[i]; a built-in array T[N] holds its elements X[i] in place;
- std::string owns its characters when they are too long to fit inside it;
  std::string_view looks at characters it does not own;
- a temporary of a frame (a maker's argument and result, a result returned
  in memory) is a place like a variable; a temporary owner that no longer
  owns its object is not drawn.

Each place carries its owner path as data ("path", where/paths.py) and
its expression ("what", the key the JSON and the tests use); each block the
path of its owner ("path", None where nobody owns it), each arrow the path
it leaves from ("from_path").

world(state, live, dangling) returns (places, blocks, arrows).
"""

import changes
import paths
from readers import READERS

# Namespace-scope variables first, then main's locals, then the others'.
ROOT_ORDER = {"static": 0, "main": 1}


def printable(text):
    """Text as C++ source would spell its control characters (\\n, \\x00):
    bytes read from memory that a caption must not carry raw."""
    escapes = {"\n": "\\n", "\t": "\\t", "\r": "\\r"}
    return "".join(escapes.get(c) or (f"\\x{ord(c):02x}" if ord(c) < 0x20
                                      or ord(c) == 0x7f else c) for c in text)


def text_form(value):
    """A record's value as the program's textForm writes one; what could
    not be read is an ellipsis."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if value == "":
        # A string on its own that holds nothing: "" rather than a blank.
        return '""'
    if not isinstance(value, dict):
        return "…" if value is None else printable(str(value))
    return "{" + " ".join(f"{k}:{'…' if v is None else printable(str(v))}"
                          for k, v in value.items()) + "}"


def display(node):
    """A scalar's or a string's value as the program would print it."""
    if node is None:
        return None
    kind = READERS.get(node.get("kind"))
    return kind.value(node) if kind is not None and kind.in_value else None


class World:
    def __init__(self, state, live, dangling=None, lookers=None):
        self.state = state
        self.live = live  # {address: size}
        # The live block holding an address: decided by changes.Holding.
        self.holding = changes.Holding(live)
        # Raw pointers known to dangle, by their expression: the address
        # they kept after their object was given back. A block the allocator
        # later puts there is not theirs.
        self.dangling = dangling or {}
        # Raw pointers that looked at a block while an owner owned it, by
        # block: they never hold it, even once no owner does.
        self.lookers = lookers or {}
        self.heap = state.get("heap", {})
        self.places = []
        self.arrows = []
        self.by_address = {}
        # Blocks, by address: the path that owns each, and how.
        self.owned = {}
        self.looked = {}

    def build(self):
        roots = sorted(self.state.get("roots", []),
                       key=lambda r: ROOT_ORDER.get(r["scope"], 2))
        for root in roots:
            if not root.get("temporary"):
                self.root(root)
        # A temporary owner is drawn while it still owns its object: once a
        # variable of ours owns that, the temporary was moved from.
        for root in roots:
            node = root.get("value") or {}
            kind = READERS.get(node.get("kind"))
            if root.get("temporary") and not (
                    kind is not None and kind.relation in ("owns", "shares")
                    and node.get("target") is not None
                    and self.holding(node.get("target") or 0)
                    in self.owned):
                self.root(root)
        # A heap object only raw pointers lead to is held by the first of
        # them: nothing else will ever give it back.
        for address, (path, target_type, length) in list(
                self.looked.items()):
            if self.holding(address) not in self.owned:
                self.owned[self.holding(address)] = (path, "holds")
                self.object(path, target_type, address, "holds", length)
                for arrow in self.arrows:
                    if arrow["to"] == address and arrow["kind"] == "looks" \
                            and paths.then(arrow["from_path"],
                                           "pointee") == path:
                        arrow["kind"] = "holds"
        return self

    @staticmethod
    def root_path(root):
        """A root's path: a variable by its name and scope; a temporary by
        its role in the call that left it, in the frame of its scope."""
        if root.get("temporary"):
            return paths.temporary(root["role"], root["of"], root["scope"],
                                   root.get("bound_to"))
        return paths.variable(root["name"], root["scope"])

    def place(self, path, **fields):
        place = {"what": paths.expression(path), "path": path, **fields}
        self.places.append(place)
        return place

    def arrow(self, path, to, kind, label=None, **fields):
        self.arrows.append({"from": paths.expression(path),
                            "from_path": path, "label": label, "to": to,
                            "kind": kind, **fields})

    def root(self, root):
        node = root.get("value")
        place = self.place(self.root_path(root), kind="variable",
                           type=root["type"], scope=root["scope"],
                           declared=root.get("declared"),
                           location=root["location"])
        for key in ("argument", "temporary", "local_static", "bound_to"):
            if root.get(key):
                place[key] = root[key]
        if root["location"] == "register":
            place["register"] = root.get("register")
        if node is not None and node.get("address") is not None:
            place["address"] = node["address"]
        self.fill(place, node)

    def fill(self, place, node):
        """The place's value, and the places and arrows its node leads to,
        as its type's reader yields them."""
        if node is None:
            place["value"] = None
            return
        place["shape"] = node["kind"]
        if node.get("size"):
            # How far its storage reaches: a pointer into it, or a view of
            # its characters, targets it.
            place["size"] = node["size"]
        READERS.get(node["kind"], READERS["unreadable"]).yields(
            self, place, node)

    def field(self, place, field, inner):
        """A field that owns, looks at or holds something: a place of its
        own inside the record."""
        sub = self.place(paths.then(place["path"], "field", field),
                         kind="field", type=inner.get("type"),
                         address=inner.get("address"), inside=place["what"])
        self.fill(sub, inner)

    def elements(self, place, elements):
        """A built-in array's elements, in place: each a place inside it."""
        place["elements"] = []
        for i, element in enumerate(elements):
            sub = self.place(paths.then(place["path"], "element", i),
                             kind="element", type=element.get("type"),
                             address=element.get("address"),
                             inside=place["what"])
            place["elements"].append(sub["address"])
            self.fill(sub, element)

    def characters(self, place, path, node, label=None):
        """A string's characters, when they live in a heap block of their
        own: that block is owned by the string (path)."""
        if node.get("inline", True) or not node.get("data"):
            return
        data = node["data"]
        block = self.holding(data)
        if block is None:
            return
        owner = paths.then(path, "characters")
        self.owned[block] = (owner, "owns")
        self.place(owner, kind="characters", type="char[]", address=data,
                   value=node.get("text"), capacity=node.get("capacity"))
        self.arrow(place["path"], data, "owns", label)

    def shared(self, place, path, node):
        """A shared_ptr's counts, in the control block it shares."""
        place["use_count"] = node.get("use_count")
        place["weak_count"] = node.get("weak_count")
        control = node.get("control")
        place["control"] = control
        if not control:
            return
        block = self.holding(control)
        counts = paths.then(path, "control")
        # Every copy shares one control block: one place, named by the
        # first copy found, as the object they share is.
        if block is not None and control not in self.by_address:
            self.owned.setdefault(block, (counts, "shares"))
            self.by_address[control] = self.place(
                counts, kind="control", type="control block",
                address=control, use_count=node.get("use_count"),
                weak_count=node.get("weak_count"))
        self.arrow(path, control, "shares")

    def pointer(self, place, path, node, how):
        """What a pointer or an owner leads to, by its relation: owns,
        shares, or looks (and holds a block nothing else reaches)."""
        target = node.get("target", 0)
        place["holds"] = target
        length = node.get("length")
        if length is not None:
            place["length"] = length
        if not target or (how == "looks" and self.dangling.get(
                paths.expression(path)) == target):
            # A raw pointer left dangling leads to nothing, whatever the
            # allocator has put at its address since.
            return
        self.arrow(path, target, how)
        block = self.holding(target)
        pointee = paths.then(path, "pointee")
        if how == "looks":
            if block is not None and paths.expression(path) not in \
                    self.lookers.get(block, ()):
                self.looked.setdefault(target, (pointee, node.get("pointee"),
                                                length))
            return
        if block is not None and how == "shares" and \
                block == self.holding(node.get("control") or 0):
            # make_shared: one block for the control block and the object.
            self.owned[block] = (pointee, "shares")
        elif block is not None:
            self.owned.setdefault(block, (pointee, how))
        self.object(pointee, node.get("pointee"), target, how, length)

    def object(self, path, pointee, target, how, length=None):
        """The object a pointer leads to (N of them, where an array new made
        them), as a place of its own, where it was read (it is on the heap
        and whole)."""
        if target in self.by_address:
            return
        spelled = pointee if length is None else f"{pointee}[{length}]"
        node = self.heap.get(f"{target:#x} {spelled}")
        if node is None:
            return
        place = self.place(path, kind="object", type=spelled,
                           address=target, how=how)
        self.by_address[target] = place
        self.fill(place, node)

    def vector(self, place, path, node):
        place.update(length=node.get("length", 0),
                     capacity=node.get("capacity", 0),
                     storage=node.get("start", 0),
                     element=node.get("element"),
                     element_size=node.get("element_size"))
        start = node.get("start", 0)
        if not start or self.holding(start) is None:
            # No buffer, or one already given back (after its destructor
            # the vector's pointers still say where it was).
            return
        buffer_path = paths.then(path, "buffer")
        buffer = {"what": paths.expression(buffer_path), "path": buffer_path,
                  "kind": "buffer",
                  "type": f"{node.get('element')}[{node.get('capacity')}]",
                  "address": start, "of": place["what"],
                  "length": node.get("length", 0),
                  "capacity": node.get("capacity", 0),
                  "element_size": node.get("element_size")}
        self.owned[self.holding(start)] = (buffer_path, "owns")
        self.arrow(path, start, "buffer")
        if node.get("elements") is None:
            # Its block is being given back: what it held is not read.
            buffer["unreadable"] = True
            self.places.append(buffer)
            return
        elements = node["elements"]
        kinds = {e["kind"] for e in elements}
        if kinds <= {"pointer", "unique_ptr", "shared_ptr"}:
            buffer["entries"] = [e.get("target", 0) for e in elements]
            self.places.append(buffer)
            for i, element in enumerate(elements):
                cell_path = paths.then(path, "element", i)
                cell = {"what": paths.expression(cell_path),
                        "path": cell_path, "kind": "element",
                        "inside": buffer["what"],
                        "address": element.get("address")}
                # Only the arrows drawn for this cell leave it: looking
                # further back made each moment cost its elements times
                # its arrows.
                first = len(self.arrows)
                if element["kind"] == "shared_ptr":
                    self.shared(cell, cell_path, element)
                self.pointer(cell, cell_path, element,
                             READERS[element["kind"]].relation)
                # The arrow leaves the buffer's cell, not a box of its own.
                for arrow in self.arrows[first:]:
                    if arrow["from_path"] == cell_path:
                        arrow["from"] = buffer["what"]
                        arrow["from_path"] = buffer_path
                        arrow["cell"] = i
                        arrow["kind"] = "entry"
            return
        # Elements held by value live inside the buffer.
        buffer["elements"] = []
        self.places.append(buffer)
        for i, element in enumerate(elements):
            at = paths.then(path, "element", i)
            sub = {"what": paths.expression(at), "path": at,
                   "kind": "element", "type": element.get("type"),
                   "address": element.get("address"),
                   "inside": buffer["what"]}
            self.fill(sub, element)
            buffer["elements"].append(sub["address"])
            self.places.append(sub)

    def blocks(self, known=None):
        """Every live block, named by the path that owns it now, or by what
        it was known as while it lived (known: address -> name)."""
        found = []
        for address, size in sorted(self.live.items()):
            path, how = self.owned.get(address, (None, None))
            found.append({"address": address, "size": size,
                          "what": paths.expression(path) if path
                          else (known or {}).get(address),
                          "path": path, "how": how})
        return found


def world(state, live, dangling=None, lookers=None):
    built = World(state, live, dangling, lookers).build()
    return built.places, built.blocks(), built.arrows
