"""The sentences the report says, kept per language in gettext catalogues
(where/captions/LANGUAGE.po), each a template with named values:
another language is another file. The catalogues are compiled with
gettext's msgfmt when the report starts and read with Python's gettext.

say(language, key, **values) gives one sentence; count(language, key, n,
**values) one that agrees with a number.
"""

import gettext
import os
import subprocess
import tempfile

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "captions")
LANGUAGES = ("en", "zh")
FILES = {"en": "en.po", "zh": "zh_CN.po"}
_loaded = {}


class MissingCaption(Exception):
    pass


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


def say(language, key, **values):
    text = catalogue(language).gettext(key)
    if text == key:
        raise MissingCaption(f"{FILES[language]} has no sentence {key}")
    return text.format(**values)


def count(language, key, n, **values):
    text = catalogue(language).ngettext(key, key + ".plural", n)
    if text in (key, key + ".plural"):
        raise MissingCaption(f"{FILES[language]} has no sentence {key}")
    return text.format(n=n, **values)


def both(key, **values):
    return {language: say(language, key, **values)
            for language in LANGUAGES}
