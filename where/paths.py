"""Owner paths as data: how a place is reached from a variable of ours (or
from a temporary of a call), one step at a time. objects.py builds them, the
story and the page read them, and only the catalogues turn them into words.

A path is a plain JSON value:
  {"root": ROOT, "steps": [STEP, ...]}
ROOT is {"variable": NAME, "scope": SCOPE} (SCOPE "static", "main", or the
function whose local it is), or {"temporary": ROLE, "of": FUNCTION,
"scope": SCOPE} (ROLE "argument", "argument N", "result", or "result N" for
the result of the Nth call of that function in one full-expression: what a
call left in the frame of SCOPE; with "bound": REFERENCE where a reference of
ours was initialised with it, and so keeps it alive).
A STEP is a one- or two-item list:
  ["field", NAME]   a field of a record
  ["element", I]    element I of a vector or array
  ["pointee"]       the object a pointer or owner leads to
  ["characters"]    a string's characters in a block of their own
  ["buffer"]        a vector's buffer
  ["control"]       a shared_ptr's control block

expression(path) gives the C++-like name the JSON and the tests key places
by (*globalPerson, globalPersonSlice buffer, *globalPersonSlice[0], ...):
a key, never a sentence, and never parsed back.
"""

import captions


# The steps that lead through a pointer to an object of its own.
INDIRECT = ("pointee", "characters", "buffer", "control")


def variable(name, scope):
    return {"root": {"variable": name, "scope": scope}, "steps": []}


def temporary(role, of, scope=None, bound=None):
    """A temporary that a call (of) left in the frame of scope; bound: the
    reference it initialised, which extends its life to the reference's."""
    root = {"temporary": role, "of": of}
    if scope is not None:
        root["scope"] = scope
    if bound is not None:
        root["bound"] = bound
    return {"root": root, "steps": []}


def then(path, *step):
    return {"root": path["root"], "steps": [*path["steps"], list(step)]}


def root_name(root):
    """The root's key: a variable by its name (another function's local
    prefixed with that function), a temporary by its call and role."""
    if "variable" in root:
        if root["scope"] in ("static", "main"):
            return root["variable"]
        return f"{root['scope']}:{root['variable']}"
    name = f"{root['of']}'s {root['temporary']}"
    if root.get("bound"):
        name += f" bound to {root['bound']}"
    if root.get("scope") in (None, "static", "main"):
        return name
    return f"{root['scope']}:{name}"


def expression(path):
    text = root_name(path["root"])
    for step in path["steps"]:
        kind = step[0]
        if kind == "field":
            # x->f for the object a pointer leads to, x.f otherwise.
            if text.startswith("*") and " " not in text:
                text = f"{text[1:]}->{step[1]}"
            else:
                text = f"{text}.{step[1]}"
        elif kind == "element":
            # x[i] for the objects an owner of an array leads to, as C++
            # indexes them through the owner itself.
            if text.startswith("*") and " " not in text:
                text = f"{text[1:]}[{step[1]}]"
            else:
                text = f"{text}[{step[1]}]"
        elif kind == "pointee":
            text = f"*{text}"
        elif kind == "characters":
            text = f"{text}'s characters"
        elif kind == "buffer":
            text = f"{text} buffer"
        elif kind == "control":
            text = f"{text}'s control block"
        else:
            raise ValueError(f"an owner path has an unknown step {step!r}")
    return text


def root_of(path):
    return path["root"]


def is_temporary(path):
    return "temporary" in path["root"]


def is_result_of(path, function):
    """Whether a path starts at a temporary result of a call of function
    (the first of the full-expression, or a later one)."""
    root = path["root"]
    return root.get("of") == function and \
        root.get("temporary", "").split()[0] == "result"


def starts_with(path, prefix):
    """Whether path is prefix or leads on from it."""
    return path["root"] == prefix["root"] and \
        path["steps"][:len(prefix["steps"])] == prefix["steps"]


def last(path):
    return path["steps"][-1][0] if path["steps"] else None


def parent(path):
    return {"root": path["root"], "steps": path["steps"][:-1]}


def container_of(path):
    """The vector whose element a path goes through (the last one on the
    way), or None."""
    steps = list(path["steps"])
    while steps and steps[-1][0] != "element":
        steps.pop()
    if not steps:
        return None
    return {"root": path["root"], "steps": steps[:-1]}


class Words:
    """An owner path that a sentence names: each language's catalogue
    says it in its own words."""

    def __init__(self, path):
        self.path = path


def object_of(path):
    """The object whose member a path reaches: a string's characters, a
    vector's buffer and the fields that lead to them belong to it."""
    steps = list(path["steps"])
    while steps and steps[-1][0] in ("characters", "buffer", "control",
                                     "field"):
        steps.pop()
    return {"root": path["root"], "steps": steps}


def words(path, language):
    """The path in a sentence, in the language's own words: the buffer of
    globalPersonSlice, globalPersonSlice 的缓冲区."""
    kind = last(path)
    if kind is None:
        return root_words(path["root"], language)
    inner = parent(path)
    if kind in ("buffer", "characters", "control", "pointee"):
        return captions.say(language, f"path.{kind}",
                            owner=words(inner, language))
    # A field or an element reads best as C++ writes it, from the
    # variable's own name.
    if not is_temporary(path):
        return expression({"root": {"variable": root_words(path["root"],
                                                            language),
                                    "scope": "main"},
                           "steps": path["steps"]})
    return captions.say(language, f"path.{kind}",
                        owner=words(inner, language), name=path["steps"][-1][1])


def root_words(root, language):
    if "variable" in root:
        return root["variable"]
    role = root["temporary"]
    kind, _, number = role.partition(" ")
    if number:
        return captions.say(language, f"path.temporary.{kind}.n",
                            function=root["of"], n=number)
    if root.get("bound"):
        return captions.say(language, f"path.temporary.{role}.bound",
                            function=root["of"], reference=root["bound"])
    return captions.say(language, f"path.temporary.{role}",
                        function=root["of"])
