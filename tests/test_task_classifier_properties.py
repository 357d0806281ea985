"""Differential tests of the task classifier's text scoring: real source
text from the standard library and generated text against the pure-Python
model, and quick_framework_score against the interpreter's `re` itself."""

import importlib
import inspect
import pathlib
import re
import subprocess
import sys
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vantrel.plugins.analyzer import task_classifier as native

import task_classifier_model as model

FRAMEWORKS = ["numpy", "pandas", "sklearn"]
REPO = pathlib.Path(__file__).resolve().parents[1]

STDLIB_MODULES = [
    "argparse", "ast", "asyncio.base_events", "calendar", "collections", "concurrent.futures.process",
    "configparser", "csv", "dataclasses", "datetime", "decimal", "difflib", "email.message",
    "enum", "fractions", "functools", "heapq", "http.client", "inspect", "json.decoder",
    "logging", "multiprocessing.pool", "pathlib", "pickle", "pprint", "random", "re._parser",
    "shutil", "statistics", "string", "subprocess", "tarfile", "textwrap", "threading",
    "tokenize", "typing", "unittest.case", "urllib.parse", "zipfile",
]


def stdlib_sources():
    """(label, source) of every function and method of the modules above."""
    sources = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name in STDLIB_MODULES:
            try:
                module = importlib.import_module(name)
            except ImportError:
                continue
            for attr, obj in vars(module).items():
                members = [(attr, obj)]
                if inspect.isclass(obj):
                    members += [(f"{attr}.{k}", v) for k, v in vars(obj).items()]
                for label, member in members:
                    if not inspect.isfunction(member) or member.__module__ != module.__name__:
                        continue
                    try:
                        sources.append((f"{name}.{label}", inspect.getsource(member)))
                    except (OSError, TypeError):
                        pass
    return sources


@pytest.fixture(scope="module")
def sources():
    found = stdlib_sources()
    if len(found) < 500:
        pytest.skip("standard library sources are not available")
    return found


def test_stdlib_sources_match_the_model(sources):
    mismatches = []
    for label, code in sources:
        name = label.rsplit(".", 1)[-1]
        if native.score_indicators(code, name) != model.score_indicators(code, name):
            mismatches.append(("score_indicators", label))
        if native.score_framework_patterns(code) != model.score_framework_patterns(code):
            mismatches.append(("score_framework_patterns", label))
        for framework in FRAMEWORKS:
            if native.quick_framework_score(code, framework) != model.quick_framework_score(code, framework):
                mismatches.append(("quick_framework_score", framework, label))
    assert mismatches == []


def test_stdlib_sources_find_framework_matches(sources):
    # The comparison above is not vacuous: the sources hold matches.
    counts = {f: sum(len(model.FRAMEWORK_PATTERNS[f].findall(code)) for _, code in sources)
              for f in FRAMEWORKS}
    assert all(count > 0 for count in counts.values()), counts


# -- generated text ---------------------------------------------------------------

# Characters that test the lower-casing and the matching at their edges: the
# dotted capital I (lowers to two characters), the dotless i, the long s and
# the Kelvin sign (equal to ASCII letters when case is ignored), the Angstrom
# sign, letters and digits of other scripts (word characters), marks,
# separators and a character outside the basic plane.
SPECIAL = list("\u0130\u0131\u017f\u212a\u212b\u00e9\u00c9\u00df\u1e9e\u0661\u0967\u00b2\u00bd"
               "\u2160\u4e2d\u0434\u0416\u0301\u0307\u2003\u00a0_.@*/+-0123456789 \t\n()[]")
SPECIAL += ["\U0001d41a", "\U0001d7ce", "\U0001f600", "\U00010400"]

keyword = st.sampled_from(model.ALL_KEYWORDS).flatmap(
    lambda k: st.sampled_from([k, k.upper(), k.title(), k.swapcase(),
                               k.replace("s", "\u017f").replace("k", "\u212a").replace("i", "\u0130")]))
piece = st.one_of(keyword, st.sampled_from(SPECIAL), st.text(max_size=3))
texts = st.lists(piece, max_size=25).map("".join)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(code=texts, name=st.one_of(st.none(), texts))
def test_generated_text_matches_the_model(code, name):
    assert native.score_indicators(code, name) == model.score_indicators(code, name)
    assert native.score_framework_patterns(code) == model.score_framework_patterns(code)
    for framework in FRAMEWORKS:
        assert native.quick_framework_score(code, framework) == model.quick_framework_score(code, framework)


def count_matches(code, framework):
    """The native match count, exact below ten matches."""
    return round(native.quick_framework_score(code, framework) * 10)


@settings(max_examples=300, deadline=None)
@given(pieces=st.lists(st.one_of(keyword, st.sampled_from(SPECIAL)), min_size=1, max_size=9))
def test_generated_match_counts_equal_re(pieces):
    code = "".join(pieces)
    for framework in FRAMEWORKS:
        expected = len(model.FRAMEWORK_PATTERNS[framework].findall(code))
        if expected < 10:
            assert count_matches(code, framework) == expected


# -- the interpreter's tables -------------------------------------------------------

def all_characters(start, stop):
    return [chr(c) for c in range(start, stop) if not 0xD800 <= c < 0xE000]


def test_word_characters_are_those_of_re():
    # "fit" then the character then a blank: a match exactly when the
    # character is not a word character by `re`'s rules. Checked in blocks,
    # each block's count against `re`'s, for every code point.
    pattern = model.FRAMEWORK_PATTERNS["sklearn"]
    wrong = []
    for start in range(0, sys.maxunicode + 1, 512):
        block = all_characters(start, start + 512)
        for text in ("".join(f"fit{ch} " for ch in block), "".join(f" {ch}fit" for ch in block)):
            # quick_framework_score stops at ten matches: count piece by piece
            # only where the block total differs.
            expected = len(pattern.findall(text))
            total = sum(count_matches(text[i:i + 50], "sklearn") for i in range(0, len(text), 50))
            if total != expected:
                wrong.append(hex(start))
    assert wrong == []


def test_ignorecase_letters_are_those_of_re():
    # Every character that `re` matches to an ASCII letter of the patterns
    # when case is ignored counts as that letter.
    letters = sorted(set("".join(model.ALL_KEYWORDS).lower()) & set("abcdefghijklmnopqrstuvwxyz"))
    text = "".join(all_characters(128, sys.maxunicode + 1))
    for letter in letters:
        for ch in re.findall(letter, text, re.IGNORECASE):
            for keyword in ("numpy", "pandas", "sklearn", "linalg", "vectorize", "merge", "pivot",
                            "predict", "groupby", "transform", "gridsearchcv", "randomforest"):
                if letter in keyword:
                    variant = keyword.replace(letter, ch, 1)
                    for framework in FRAMEWORKS:
                        assert count_matches(variant, framework) == len(
                            model.FRAMEWORK_PATTERNS[framework].findall(variant)), (variant, framework)


def test_generated_ignorecase_table_is_current():
    done = subprocess.run([sys.executable, str(REPO / "tools" / "gen_ignorecase_letters.py"), "--check"],
                          capture_output=True, text=True, timeout=120)
    if done.returncode == 2:
        pytest.skip("generator not available")
    assert done.returncode == 0, "ignorecase_letters.hpp differs from this interpreter's re"


@pytest.mark.parametrize("length", [150, 300, 700, 2500])
def test_keywords_found_at_every_position(length):
    # Long texts are scanned in parts read side by side; a keyword is found
    # wherever it stands, across the seams between the parts too.
    for keyword in ("processpoolexecutor", "randomizedsearchcv", "chunk_workload", "1e9", "@"):
        for at in range(0, length - len(keyword) + 1, 1 if length < 1000 else 7):
            code = "#" * at + keyword.upper() + "#" * (length - at - len(keyword))
            assert native.score_indicators(code, None) == model.score_indicators(code, None), (keyword, at)
            assert native.score_framework_patterns(code) == model.score_framework_patterns(code), (keyword, at)
