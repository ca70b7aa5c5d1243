"""One reader per C++ type the report follows, as the libstdc++ printers
keep one class per type. Each says in one place how its type is recognised
(its kind), how an object of it is read (read: inside gdb, for
where/typed.py), what it yields in a moment's world (yields: places, blocks
and arrows, for where/objects.py) and what it does to what it leads to
(relation: owns, shares, looks, refers or none).

The gdb parts run only inside gdb (where/collect.py); the deciding parts run
in plain python3 (where/report.py), where gdb is not there to import.

A read gives a node: {"kind", "type", "address", "size", ...} with the
kind's own fields, named below in each reader.
"""

import re

import paths

try:
    import gdb
except ImportError:  # deciding, outside the debugger
    gdb = None

READERS = {}


def reader(cls):
    READERS[cls.kind] = cls()
    return cls


def typed():
    # The reading helpers (layouts, memory); loaded only inside gdb.
    import typed as module
    return module


class Reader:
    kind = None
    relation = "none"
    # A field of this kind is part of its record's value, not a place of its
    # own.
    in_value = False

    def recognises(self, t):
        return False

    def read(self, reading, t, node, data):
        pass

    def yields(self, world, place, node):
        place["value"] = None

    def value(self, node):
        return None

    def in_record(self, world, place, node, field):
        """What a field of this kind in a record yields beside its value
        (in_value kinds only)."""


# Recognised in this order: the first that recognises a type reads it.
ORDER = []


def ordered(cls):
    reader(cls)
    ORDER.append(READERS[cls.kind])
    return cls


def library(t, template):
    """Whether t is the library's template; mingw-w64's link-time
    optimization keeps only the template's name."""
    name = t.name or t.tag or ""
    return name.startswith(f"std::{template}<") or name == f"std::{template}"


@ordered
class FunctionPointer(Reader):
    """A pointer to a function: the function's name. node: target,
    function."""
    kind = "function pointer"

    def recognises(self, t):
        return t.code == gdb.TYPE_CODE_PTR and \
            t.target().strip_typedefs().code == gdb.TYPE_CODE_FUNC

    def read(self, reading, t, node, data):
        node["target"] = typed().number(data)
        node["function"] = typed().function_name(node["target"])

    def yields(self, world, place, node):
        place["value"] = node.get("function") or (
            f"{node['target']:#x}" if node.get("target") else "nullptr")


@ordered
class Pointer(Reader):
    """T*: looks at an object, or holds the block only it reaches (new T,
    new T[n]). node: target, pointee, and length where the block is an
    array new's (its count in the cookie before the first element)."""
    kind = "pointer"
    relation = "looks"

    def recognises(self, t):
        return t.code == gdb.TYPE_CODE_PTR

    def read(self, reading, t, node, data):
        node["target"] = typed().number(data)
        target = t.target()
        node["pointee"] = typed().spelled(target)
        length = reading.array_new(target, node["target"])
        if length is not None:
            node["length"] = length
            reading.follow_array(target, node["target"], length)
        else:
            reading.follow(target, node["target"])

    def yields(self, world, place, node):
        world.pointer(place, place["path"], node, self.relation)


@ordered
class Reference(Reader):
    """T&: refers to an object; owns nothing and is never destroyed.
    node: target (the referent's address), pointee."""
    kind = "reference"
    relation = "refers"

    def recognises(self, t):
        return t.code in (gdb.TYPE_CODE_REF, gdb.TYPE_CODE_RVALUE_REF)

    def read(self, reading, t, node, data):
        # A reference member or one kept in memory is stored as the
        # referent's address.
        node["target"] = typed().number(data)
        node["pointee"] = typed().spelled(t.target())

    def yields(self, world, place, node):
        target = node.get("target") or 0
        place["refers"] = target
        if target:
            world.arrow(place["path"], target, self.relation)


@ordered
class Scalar(Reader):
    """An integer, a bool, a character, a floating-point number, an enum.
    node: value."""
    kind = "scalar"
    in_value = True

    def recognises(self, t):
        return t.code in (gdb.TYPE_CODE_INT, gdb.TYPE_CODE_BOOL,
                          gdb.TYPE_CODE_CHAR, gdb.TYPE_CODE_FLT,
                          gdb.TYPE_CODE_ENUM)

    def read(self, reading, t, node, data):
        value = gdb.Value(data, t)
        node["value"] = (float(value) if t.code == gdb.TYPE_CODE_FLT
                         else bool(value) if t.code == gdb.TYPE_CODE_BOOL
                         else int(value))

    def value(self, node):
        return node.get("value")

    def yields(self, world, place, node):
        place["value"] = self.value(node)


@ordered
class Array(Reader):
    """A built-in array T[N]: its elements in place, each read by T.
    node: element, length, elements."""
    kind = "array"

    def recognises(self, t):
        return t.code == gdb.TYPE_CODE_ARRAY

    def read(self, reading, t, node, data):
        inner = t.target()
        size = inner.strip_typedefs().sizeof
        count = t.sizeof // max(size, 1)
        node["element"] = typed().spelled(inner)
        node["length"] = count
        node["elements"] = [
            reading.value(inner, None if node["address"] is None
                          else node["address"] + i * size,
                          data[i * size:(i + 1) * size])
            for i in range(min(count, typed().MOST_ELEMENTS))]

    def yields(self, world, place, node):
        place["length"] = node.get("length")
        place["element"] = node.get("element")
        world.elements(place, node.get("elements") or [])


@ordered
class String(Reader):
    """std::string: its characters inside it (up to 15) or in a heap block
    of their own, which it owns. node: data, length, inline, capacity,
    text."""
    kind = "string"
    relation = "owns"
    in_value = True

    def recognises(self, t):
        return t.code == gdb.TYPE_CODE_STRUCT and bool(re.match(
            r"std::(__cxx11::)?basic_string(<|$)", t.name or t.tag or ""))

    def read(self, reading, t, node, data):
        reading.string(node, data, typed().character_size(t))

    def value(self, node):
        return node.get("text")

    def yields(self, world, place, node):
        place["value"] = self.value(node)
        world.characters(place, place["path"], node)

    def in_record(self, world, place, node, field):
        world.characters(place, paths.then(place["path"], "field", field),
                         node, label=field)


@ordered
class StringView(Reader):
    """std::string_view: looks at characters it does not own. node: data,
    length, text."""
    kind = "string_view"
    relation = "looks"
    in_value = True

    def recognises(self, t):
        return t.code == gdb.TYPE_CODE_STRUCT and bool(re.match(
            r"std::basic_string_view(<|$)", t.name or t.tag or ""))

    def read(self, reading, t, node, data):
        reading.view(node, data, typed().character_size(t))

    def value(self, node):
        return node.get("text")

    def yields(self, world, place, node):
        place["value"] = self.value(node)
        # Where it looks, so that a view whose characters end dangles.
        place["data"] = node.get("data") if node.get("length") else 0
        self.in_record(world, place, node, None)

    def in_record(self, world, place, node, field):
        # The arrow leaves the place that holds the view (a record's field
        # is told by its label); no block is ever the view's.
        if node.get("data") and node.get("length"):
            world.arrow(place["path"], node["data"], self.relation, field)


@ordered
class UniqueArray(Reader):
    """std::unique_ptr<T[]>: owns N objects in one block (make_unique<T[]>,
    new T[n]). node: target, pointee (T), element, length."""
    kind = "unique_ptr[]"
    relation = "owns"

    def recognises(self, t):
        if t.code != gdb.TYPE_CODE_STRUCT or not library(t, "unique_ptr"):
            return False
        inner = typed().argument(t)
        return inner is not None and \
            inner.strip_typedefs().code == gdb.TYPE_CODE_ARRAY

    def read(self, reading, t, node, data):
        element = typed().argument(t).strip_typedefs().target()
        node["target"] = typed().number(data)
        node["pointee"] = typed().spelled(element)
        node["element"] = node["pointee"]
        length = reading.array_new(element, node["target"], owned=True)
        if length is not None:
            node["length"] = length
            reading.follow_array(element, node["target"], length)

    def yields(self, world, place, node):
        world.pointer(place, place["path"], node, self.relation)


@ordered
class UniquePtr(Reader):
    """std::unique_ptr<T> with the default deleter: owns *X. node: target,
    pointee."""
    kind = "unique_ptr"
    relation = "owns"

    def recognises(self, t):
        return t.code == gdb.TYPE_CODE_STRUCT and library(t, "unique_ptr")

    def read(self, reading, t, node, data):
        node["target"] = typed().number(data)
        inner = typed().argument(t)
        node["pointee"] = typed().spelled(inner)
        reading.follow(inner, node["target"])

    def yields(self, world, place, node):
        world.pointer(place, place["path"], node, self.relation)


@ordered
class SharedPtr(Reader):
    """std::shared_ptr<T>: shares *X with a control block that holds the
    counts. node: target, pointee, control, use_count, weak_count."""
    kind = "shared_ptr"
    relation = "shares"

    def recognises(self, t):
        return t.code == gdb.TYPE_CODE_STRUCT and library(t, "shared_ptr")

    def read(self, reading, t, node, data):
        reading.shared(t, node, data)

    def yields(self, world, place, node):
        world.shared(place, place["path"], node)
        world.pointer(place, place["path"], node, self.relation)


@ordered
class Vector(Reader):
    """std::vector<T>: owns its buffer; its elements are in the buffer.
    node: start, finish, end, element, element_size, length, capacity,
    elements (None while the buffer is being given back)."""
    kind = "vector"
    relation = "owns"

    def recognises(self, t):
        return t.code == gdb.TYPE_CODE_STRUCT and library(t, "vector")

    def read(self, reading, t, node, data):
        reading.vector(t, node, data)

    def yields(self, world, place, node):
        world.vector(place, place["path"], node)


@ordered
class Record(Reader):
    """A struct or class of ours: its fields, each read by its type; its
    scalar and string fields are its value, any other field is a place of
    its own inside it. node: fields ([name, node], ...)."""
    kind = "record"

    def recognises(self, t):
        if t.code != gdb.TYPE_CODE_STRUCT:
            return False
        name = t.name or t.tag or ""
        return not (name.startswith(("std::", "__gnu", "__cxx"))
                    or "::__" in name)

    def read(self, reading, t, node, data):
        node["fields"] = []
        for field in t.fields():
            if not hasattr(field, "bitpos") or field.artificial:
                continue
            at = field.bitpos // 8
            size = field.type.strip_typedefs().sizeof
            node["fields"].append([
                field.name if not field.is_base_class else "",
                reading.value(field.type, None if node["address"] is None
                              else node["address"] + at,
                              data[at:at + size])])

    def yields(self, world, place, node):
        place["value"] = {}
        for field, inner in node.get("fields", []):
            kind = READERS.get(inner.get("kind"))
            if kind is not None and kind.in_value:
                place["value"][field] = kind.value(inner)
                kind.in_record(world, place, inner, field)
            else:
                world.field(place, field, inner)


@reader
class Unreadable(Reader):
    """An object that is not the program's to read now (after its
    destructor, say): no value."""
    kind = "unreadable"

    def yields(self, world, place, node):
        place["value"] = None
        place["unreadable"] = True


def recognised(t):
    """The kind of a type stripped of typedefs, or None where no reader
    follows it."""
    for candidate in ORDER:
        if candidate.recognises(t):
            return candidate.kind
    return None
