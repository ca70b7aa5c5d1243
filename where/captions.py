"""The sentences the report says, kept per language in gettext catalogues
(where/captions/LANGUAGE.po), each a template with named values:
another language is another file. The catalogues are compiled with
gettext's msgfmt when the report starts and read with Python's gettext.

say(language, key, **values) gives one sentence; count(language, key, n,
**values) one that agrees with a number. A sentence whose key starts with
"cxx.", "lib." or "run." carries its layer: what the language says, what
libstdc++ chose, or what this build did in this run.
"""

import gettext
import os
import re
import subprocess
import tempfile

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "captions")
LANGUAGES = ("en", "zh")
FILES = {"en": "en.po", "zh": "zh_CN.po"}
_loaded = {}


# The layer a sentence tells, by the start of its key.
LAYERS = {"cxx": "language", "lib": "library", "run": "build"}


class MissingCaption(Exception):
    pass


class Sentence(str):
    """A sentence of a caption, with the layer it tells (None for a piece
    of a sentence)."""

    def __new__(cls, text, key):
        sentence = super().__new__(cls, text)
        sentence.layer = LAYERS.get(key.partition(".")[0])
        sentence.key = key
        return sentence


def catalogue(language):
    if language not in _loaded:
        source = os.path.join(HERE, FILES[language])
        with tempfile.TemporaryDirectory() as folder:
            compiled = os.path.join(folder, "captions.mo")
            subprocess.run(["msgfmt", "--check-format", "-o", compiled,
                            source], check=True, capture_output=True)
            with open(compiled, "rb") as f:
                _loaded[language] = gettext.GNUTranslations(f)
    return _loaded[language]


# Chinese puts a space between its own characters and Latin ones, and none
# between two of its own (or its full-width punctuation).
WIDE = "\u3000-\u303f\u4e00-\u9fff\uff00-\uffef"
OPENING = re.compile(r"\{(\w+)\}")
NO_SPACE = re.compile(rf"(?<=[{WIDE}]) +(?=[{WIDE}])")


def filled(language, text, key, values):
    # An owner path in English words ("the object p points to") that opens
    # a sentence opens it with a capital; a name as C++ spells it never.
    opening = OPENING.match(text)
    if language == "en" and opening:
        value = values.get(opening.group(1))
        if isinstance(value, Sentence) and value.key.startswith("path."):
            values = dict(values, **{opening.group(1):
                                     value[:1].upper() + value[1:]})
    text = text.format(**values)
    if language == "zh":
        text = NO_SPACE.sub("", text)
    return Sentence(text, key)


def say(language, key, **values):
    text = catalogue(language).gettext(key)
    if text == key:
        raise MissingCaption(f"{FILES[language]} has no sentence {key}")
    return filled(language, text, key, values)


def count(language, key, n, **values):
    text = catalogue(language).ngettext(key, key + ".plural", n)
    if text in (key, key + ".plural"):
        raise MissingCaption(f"{FILES[language]} has no sentence {key}")
    return filled(language, text, key, dict(values, n=n))


def both(key, **values):
    return {language: say(language, key, **values)
            for language in LANGUAGES}
