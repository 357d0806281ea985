"""The task classifier's functions: indicator and framework scoring, score
normalisation, GPU estimates and the workload decision table, with their
errors."""

import math

import pytest

from vantrel.plugins.analyzer import task_classifier as native

import task_classifier_model as model
from wording import wrong_result_message
from legacy_text import assert_read_as_their_text, only_where_available


# -- score_indicators ---------------------------------------------------------

@pytest.mark.parametrize("code, name, expected", [
    ("", None, (0, 0, 0, 0, 0, 0, 0)),
    ("", "", (0, 0, 0, 0, 0, 0, 0)),
    # The name feeds only the GPU-operation and embarrassingly parallel tables.
    ("", "matmul_map", (0, 0, 0, 1, 0, 1, 0)),
    ("", "Lock_Range_MAP", (0, 0, 0, 0, 0, 1, 0)),
    ("for x in y: pass\nfor z in w: pass\nfor q in r: pass", None, (1, 0, 0, 0, 0, 0, 0)),
    ("NUMPY", None, (1, 0, 0, 0, 0, 0, 0)),
    ("array", None, (0, 1, 0, 1, 0, 0, 0)),
    ("matmul", None, (1, 0, 0, 1, 0, 0, 0)),
    # Plain substrings: "for" in platform, "log" in logger, "mb" in lambda,
    # "1024" in 10240, "@" in a decorator, every operator character.
    ("platform", None, (1, 0, 0, 0, 0, 0, 0)),
    ("logger", None, (0, 0, 0, 1, 0, 0, 0)),
    ("lambda", None, (0, 0, 0, 0, 1, 0, 0)),
    ("10240", None, (0, 0, 0, 0, 1, 0, 0)),
    ("@x", None, (0, 0, 0, 1, 0, 0, 0)),
    ("a+b-c*d/e**f", None, (0, 0, 0, 5, 0, 0, 0)),
    # A keyword found in the code is not counted again through the name.
    ("map", "map", (0, 0, 0, 0, 0, 1, 0)),
    ("sum", "mean", (1, 0, 0, 2, 0, 0, 0)),
])
def test_score_indicators_cases(code, name, expected):
    assert native.score_indicators(code, name) == expected
    assert model.score_indicators(code, name) == expected


def test_every_keyword_at_once_reaches_each_table_size():
    text = " ".join(k for table, _ in model.INDICATOR_TABLES for k in table)
    assert native.score_indicators(text, None) == (15, 10, 11, 36, 13, 8, 8)
    assert native.score_indicators(text.upper(), text) == (15, 10, 11, 36, 13, 8, 8)
    result = native.score_indicators(text, None)
    assert all(type(count) is int for count in result)


@pytest.mark.parametrize("code, name, expected", [
    # U+0130 lowers to "i" and a combining dot: "İNTENSİVE" lowers to text
    # holding neither "intensive" nor "sin" contiguous.
    ("\u0130NTENS\u0130VE", None, (0, 0, 0, 0, 0, 0, 0)),
    ("\u0130ntensive", None, model.score_indicators("\u0130ntensive", None)),
    # The Kelvin sign lowers to an ASCII k: "LOC\u212a" lowers to "lock".
    ("LOC\u212a", None, (0, 0, 0, 0, 0, 0, 1)),
    ("", "MAP\u212a", (0, 0, 0, 0, 0, 1, 0)),
    ("\u00c0RRAY for", None, (1, 0, 0, 0, 0, 0, 0)),
    ("𝐟𝐨𝐫 ÀRRAY", None, (0, 0, 0, 0, 0, 0, 0)),
])
def test_score_indicators_lowers_as_str_lower(code, name, expected):
    assert native.score_indicators(code, name) == expected == model.score_indicators(code, name)


@pytest.mark.parametrize("function, args, message", [
    (native.score_indicators, (b"for", None),
     "Argument 'code' has incorrect type (expected str, got bytes)"),
    (native.score_indicators, ("for", 3),
     "Argument 'function_name' has incorrect type (expected str, got int)"),
    (native.score_indicators, (None, 3),
     "Argument 'function_name' has incorrect type (expected str, got int)"),
    (native.score_indicators, (None, "f"), "score_indicators() argument 'code' must be str, not None"),
    (native.score_framework_patterns, (["x"],),
     "Argument 'code' has incorrect type (expected str, got list)"),
    (native.score_framework_patterns, (None,),
     "score_framework_patterns() argument 'code' must be str, not None"),
    (native.quick_framework_score, (7, None),
     "Argument 'code' has incorrect type (expected str, got int)"),
    (native.quick_framework_score, ("x", b"numpy"),
     "Argument 'framework' has incorrect type (expected str, got bytes)"),
])
def test_text_argument_errors(function, args, message):
    with pytest.raises(TypeError) as caught:
        function(*args)
    assert str(caught.value) == message


def test_str_subclasses_are_refused():
    class Text(str):
        def lower(self):
            raise AssertionError("never called")

    with pytest.raises(TypeError, match=r"^Argument 'code' has incorrect type \(expected str, got Text\)$"):
        native.score_indicators(Text("for"), None)
    with pytest.raises(TypeError, match=r"^Argument 'framework' has incorrect type"):
        native.quick_framework_score("numpy", Text("numpy"))


# -- normalize_scores -----------------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    ((15, 10, 11, 36, 13), (1.0, 1.0, 1.0, 1.0, 1.0)),
    ((30, 20, 22, 72, 26), (1.0, 1.0, 1.0, 1.0, 1.0)),
    ((-5, 0, 0, 0, 0), (0.0, 0.0, 0.0, 0.0, 0.0)),
    ((3, 5, 0, 9, 1), (3 * 0.06666666666666667, 0.5, 0.0, 0.25, 0.07692307692307693)),
    ((7.9, 0, 0, 0, 0), (7 * 0.06666666666666667, 0.0, 0.0, 0.0, 0.0)),
    ((True, -7.9, 2**31 - 1, -(2**31), 12), (0.06666666666666667, 0.0, 1.0, 0.0, 12 * 0.07692307692307693)),
])
def test_normalize_scores(args, expected):
    result = native.normalize_scores(*args)
    assert result == expected == model.normalize_scores(*args)
    assert all(type(value) is float for value in result)


def test_normalize_scores_every_count_matches_the_model():
    for count in range(-3, 40):
        assert native.normalize_scores(*[count] * 5) == model.normalize_scores(*[count] * 5)


class IntReturning:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


@pytest.mark.parametrize("bad, error, message", [
    ("3", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (IntReturning(2.5), TypeError, wrong_result_message(IntReturning, "__int__", 2.5)),
    (2**31, OverflowError, "value too large to convert to int"),
    (-(2**31) - 1, OverflowError, "value too large to convert to int"),
    (2**100, OverflowError, "value too large to convert to int"),
    (float("inf"), OverflowError, "cannot convert float infinity to integer"),
    (float("nan"), ValueError, "cannot convert float NaN to integer"),
])
def test_normalize_scores_conversion_errors(bad, error, message):
    with pytest.raises(error) as caught:
        native.normalize_scores(1, 1, bad, 1, 1)
    assert str(caught.value) == message


def test_normalize_scores_converts_in_parameter_order():
    seen = []

    class Loud:
        def __init__(self, name, value):
            self.name, self.value = name, value

        def __int__(self):
            seen.append(self.name)
            return self.value

    with pytest.raises(OverflowError):
        native.normalize_scores(Loud("a", 1), Loud("b", 2**40), Loud("c", "x"), 1, 1)
    assert seen == ["a", "b"]
    seen.clear()
    assert native.normalize_scores(*(Loud(n, 1) for n in "abcde"))[0] == 0.06666666666666667
    assert seen == list("abcde")


# -- quick_framework_score -------------------------------------------------------

@pytest.mark.parametrize("code, framework, expected", [
    ("", "numpy", 0.0),
    ("", "pandas", 0.0),
    ("", "sklearn", 0.0),
    ("numpy", "NumPy", 0.0),
    ("numpy", "torch", 0.0),
    ("numpy", None, 0.0),
    ("numpy", "numpy ", 0.0),
    ("DataFrame", "pandas", 0.1),
    ("pandas.DataFrame", "pandas", 0.2),
    ("model.fit(x)\n" * 12, "sklearn", 1.0),
    ("fitness", "sklearn", 0.0),
    ("np.array", "numpy", 0.2),
    ("np. array", "numpy", 0.1),   # no boundary after "np." before a blank
    ("np.", "numpy", 0.0),         # nor at the end of the text
    ("xnp.array", "numpy", 0.1),
    ("_array", "numpy", 0.0),      # "_" is a word character
    ("array2", "numpy", 0.0),
    ("ARRAY Array aRrAy", "numpy", 0.30000000000000004),
    ("GRIDSEARCHCV randomforest", "sklearn", 0.2),
    ("numpy " * 10, "numpy", 1.0),
    ("numpy " * 11, "numpy", 1.0),
])
def test_quick_framework_score_cases(code, framework, expected):
    assert native.quick_framework_score(code, framework) == expected
    assert model.quick_framework_score(code, framework) == expected


@pytest.mark.parametrize("code, framework", [
    # Case-insensitive matching as `re` does it: the long s, the Kelvin sign,
    # the dotted capital I and the dotless small i stand for ASCII letters.
    ("\u017fklearn", "sklearn"),
    ("\u017f\u212alearn SKLEARN", "sklearn"),
    ("l\u0130nalg l\u0131nalg", "numpy"),
    ("Serie\u017f", "pandas"),
    # Letters and digits of other scripts are word characters.
    ("\u00e9array array\u00e9 \u0661array array\u0967", "numpy"),
    ("\u4e2darray \u0434fit fit\u0436", "sklearn"),
    ("pd.\u00e9t\u00e9 pd.\u2003", "pandas"),
    ("\U0001d41anumpy numpy\U0001d7ce numpy\U0001f600", "numpy"),
    ("\u00b2array \u00bdarray array\u2160", "numpy"),
    # Lone surrogates and NUL are characters like any other.
    ("array\ud800 \udfffarray\x00array", "numpy"),
])
def test_quick_framework_score_follows_re(code, framework):
    assert native.quick_framework_score(code, framework) == model.quick_framework_score(code, framework)


def test_quick_framework_score_none_code():
    # With a known framework the pattern's own search raises; with any other
    # framework the code is not looked at.
    with pytest.raises(TypeError) as caught:
        native.quick_framework_score(None, "numpy")
    with pytest.raises(TypeError) as expected:
        model.FRAMEWORK_PATTERNS["numpy"].findall(None)
    assert str(caught.value) == str(expected.value)
    assert native.quick_framework_score(None, "torch") == 0.0
    assert native.quick_framework_score(None, None) == 0.0


# -- score_framework_patterns ----------------------------------------------------

@pytest.mark.parametrize("code, expected", [
    ("", (0.0, 0.0, 0.0)),
    ("transform", (0.0, 1 / 18, 1 / 18)),
    ("fitness", (0.0, 0.0, 1 / 18)),
    ("summary admin", (0.08, 0.0, 0.0)),
    (" ".join(model.NUMPY), (1.0, model.score_framework_patterns(" ".join(model.NUMPY))[1], 0.0)),
    ("PD.DATAFRAME NP.", (0.04, 2 / 18, 0.0)),
])
def test_score_framework_patterns_cases(code, expected):
    result = native.score_framework_patterns(code)
    assert result == pytest.approx(expected, abs=0)
    assert result == model.score_framework_patterns(code)
    assert all(type(value) is float for value in result)


def test_score_framework_patterns_full_tables():
    text = " ".join(model.NUMPY + model.PANDAS + model.SKLEARN)
    assert native.score_framework_patterns(text) == model.score_framework_patterns(text)
    assert native.score_framework_patterns(text)[0] == 1.0


# -- determine_workload_pattern ---------------------------------------------------

def decision(**changes):
    """The decision's arguments: every score 0.0, every threshold 0.5, both
    counts 0, no GPU, then `changes`."""
    args = dict(cpu_intensity=0.0, memory_intensity=0.0, parallelization_potential=0.0,
                gpu_suitability=0.0, gpu_operation_score=0.0, numpy_score=0.0, pandas_score=0.0,
                sklearn_score=0.0, sequential_count=0, embarrassing_count=0, cpu_threshold=0.5,
                memory_threshold=0.5, gpu_threshold=0.5, numpy_threshold=0.5, pandas_threshold=0.5,
                sklearn_threshold=0.5, gpu_available=False)
    args.update(changes)
    return args


GPU = dict(gpu_available=True, gpu_suitability=0.8, gpu_threshold=0.5)


@pytest.mark.parametrize("changes, expected", [
    ({}, 0),
    ({"sequential_count": 3}, 4),
    ({"sequential_count": 2}, 0),
    ({"sklearn_score": 0.9, "pandas_score": 0.9, "numpy_score": 0.9}, 12),
    ({"pandas_score": 0.9, "numpy_score": 0.9, **GPU}, 10),
    ({"numpy_score": 0.9, **GPU, "embarrassing_count": 1}, 8),
    # Scores equal to their thresholds trigger nothing.
    ({"sklearn_score": 0.5, "pandas_score": 0.5, "numpy_score": 0.5, "cpu_intensity": 0.5,
      "memory_intensity": 0.5}, 0),
    ({**GPU, "gpu_suitability": 0.5}, 0),
    ({**GPU, "gpu_operation_score": 0.8, "cpu_intensity": 0.7}, 6),
    ({**GPU, "gpu_operation_score": 0.8, "cpu_intensity": 0.6, "memory_intensity": 0.6}, 7),
    ({**GPU, "gpu_operation_score": 0.8, "cpu_intensity": 0.6}, 5),
    ({**GPU, "gpu_operation_score": 0.7, "cpu_intensity": 0.9, "memory_intensity": 0.5}, 5),
    ({**GPU, "gpu_available": False, "gpu_operation_score": 0.8, "cpu_intensity": 0.7}, 1),
    ({**GPU, "gpu_available": 0, "memory_intensity": 0.6}, 2),
    ({"embarrassing_count": 1, "cpu_intensity": 0.9}, 3),
    ({"parallelization_potential": 0.6, "cpu_intensity": 0.9}, 1),
    ({"parallelization_potential": 0.61}, 3),
    ({"embarrassing_count": -1, "memory_intensity": 0.9, "sequential_count": 9}, 2),
    ({"cpu_intensity": 0.9, "memory_intensity": 0.9}, 1),
    ({"sequential_count": 3, "cpu_threshold": 1.0, "cpu_intensity": 1.0}, 4),
    ({"cpu_intensity": math.nan, "sklearn_score": math.nan}, 0),
])
def test_decision_table(changes, expected):
    args = decision(**changes)
    assert native.determine_workload_pattern(**args) == expected
    assert model.determine_workload_pattern(**args) == expected
    assert native.determine_workload_pattern(*args.values()) == expected


def test_decision_converts_every_argument_in_order_first():
    seen = []

    class Loud(float):
        def __float__(self):
            seen.append(float(self))
            return float(self)

    class Truth:
        def __bool__(self):
            seen.append("bool")
            raise ZeroDivisionError("truth")

    args = list(decision(sklearn_score=0.9).values())
    with pytest.raises(OverflowError, match="^value too large to convert to int$"):
        native.determine_workload_pattern(*args[:9], 2**31, *args[10:])
    with pytest.raises(ZeroDivisionError, match="^truth$"):
        native.determine_workload_pattern(*args[:16], Truth())
    assert seen == ["bool"]
    with pytest.raises(TypeError):
        native.determine_workload_pattern("0.9", *args[1:])
    with pytest.raises(TypeError, match="^an integer is required$"):
        native.determine_workload_pattern(*args[:8], "3", *args[9:])


# -- calculate_gpu_suitability -----------------------------------------------------

@pytest.mark.parametrize("capability, expected", [
    ("8.6", 1.2 * 0.65), ("9.0", 1.2 * 0.65), ("12", 1.2 * 0.65), ("7.5", 1.1 * 0.65),
    ("6.1", 0.65), ("5.2", 0.8 * 0.65), ("0.1", 0.8 * 0.65), ("-3.0", 0.8 * 0.65),
    (" 8 .6", 1.2 * 0.65), ("\t7\n", 1.1 * 0.65), ("+7.0", 1.1 * 0.65), ("007.2", 1.1 * 0.65),
    ("1_0.0", 1.2 * 0.65), ("\u0668.6", 1.2 * 0.65),  # int() reads other scripts' digits
    ("2147483647", 1.2 * 0.65), ("-2147483648", 0.8 * 0.65),
    ("x", 0.65), ("", 0.65), (None, 0.65), (".5", 0.65), ("8a.6", 0.65), ("1__0", 0.65),
    ("8,6", 0.65), ("0x8", 0.65), ("\u00bd", 0.65), ("9" * 5000, 0.65),
])
def test_gpu_suitability_capability(capability, expected):
    result = native.calculate_gpu_suitability(0.5, 0.5, 0.5, True, capability)
    assert result == model.calculate_gpu_suitability(0.5, 0.5, 0.5, True, capability)
    assert result == pytest.approx(expected)


@pytest.mark.parametrize("capability", ["2147483648", "-2147483649.0", "99999999999999999999.5"])
def test_gpu_suitability_major_out_of_range(capability):
    with pytest.raises(OverflowError) as caught:
        native.calculate_gpu_suitability(0.5, 0.5, 0.5, True, capability)
    assert str(caught.value) == "value too large to convert to int"
    # Without a GPU the capability is never read.
    assert native.calculate_gpu_suitability(0.5, 0.5, 0.5, False, capability) == 0.0


@pytest.mark.parametrize("args, expected", [
    ((1.0, 1.0, 1.0, True, "9.0"), 1.0),
    ((0.5, 0.5, 0.5, False, "8.6"), 0.0),
    ((0.0, 0.0, 5.0, True, None), 0.3),
    ((0.0, 0.0, -5.0, True, None), 0.0),
    ((-1.0, 0.0, 0.0, True, "8"), 0.0),
    ((0.2, 0.9, 0.4, 1, "7.0"), model.calculate_gpu_suitability(0.2, 0.9, 0.4, 1, "7.0")),
])
def test_gpu_suitability_arithmetic(args, expected):
    assert native.calculate_gpu_suitability(*args) == expected == model.calculate_gpu_suitability(*args)


def test_gpu_suitability_capability_type_checked_after_truth_test():
    seen = []

    class Truth:
        def __bool__(self):
            seen.append("bool")
            return False

    with pytest.raises(TypeError) as caught:
        native.calculate_gpu_suitability(0.5, 0.5, 0.5, Truth(), 8.6)
    assert str(caught.value) == "Argument 'compute_capability' has incorrect type (expected str, got float)"
    assert seen == ["bool"]


# -- estimate_gpu_speedup, calculate_parallelization_potential, update_adaptive_threshold

@pytest.mark.parametrize("args, expected", [
    ((0.9, 1.0, True), 22.5),
    ((0.7, 0.0, True), 8.0),
    ((0.0, 1.0, True), 1.0),
    ((-0.0, 1.0, True), 1.0),
    ((0.9, 1.0, False), 1.0),
    ((0.8, 0.0, True), 8.0),
    ((0.6, 0.0, True), 4.0),
    ((0.3, 2.0, True), 4.0),
    ((-0.5, 1.0, True), 3.0),
    ((0.5, -4.0, True), -4.0),  # not clamped
])
def test_estimate_gpu_speedup(args, expected):
    assert native.estimate_gpu_speedup(*args) == expected == model.estimate_gpu_speedup(*args)


@pytest.mark.parametrize("args, expected", [
    ((0.5, 10.0, 0.0, 0.0), 1.0),
    ((0.1, 0.0, 10.0, 0.0), 0.0),
    ((0.2, 1.0, 1.0, 0.5), 0.2 + 0.3 - 0.2 + 0.2),
    ((0.0, -3.0, -3.0, 0.0), 0.0),
    ((0.3, 0.0, 0.0, -0.5), 0.09999999999999998),
])
def test_calculate_parallelization_potential(args, expected):
    result = native.calculate_parallelization_potential(*args)
    assert result == model.calculate_parallelization_potential(*args)
    assert result == pytest.approx(expected)


@pytest.mark.parametrize("args, expected", [
    ((0.5, 0.9, 0.05, 0.1, 0.9), 0.55),
    ((0.5, 0.3, 0.05, 0.1, 0.9), 0.45),
    ((0.5, 0.8, 0.05, 0.1, 0.9), 0.5),
    ((0.5, 0.4, 0.05, 0.1, 0.9), 0.5),
    ((0.12, 0.1, 0.05, 0.1, 0.9), 0.1),
    ((0.88, 0.95, 0.05, 0.1, 0.9), 0.9),
    ((0.5, 0.5, 0.05, 0.7, 0.3), 0.7),   # a minimum above the maximum wins below it
    ((0.8, 0.5, 0.05, 0.7, 0.3), 0.3),
])
def test_update_adaptive_threshold(args, expected):
    result = native.update_adaptive_threshold(*args)
    assert result == model.update_adaptive_threshold(*args)
    assert result == pytest.approx(expected)


@pytest.mark.parametrize("function, arity", [
    (native.estimate_gpu_speedup, 3), (native.calculate_parallelization_potential, 4),
    (native.update_adaptive_threshold, 5), (native.calculate_gpu_suitability, 5),
])
def test_float_argument_errors(function, arity):
    args = [0.5] * arity
    if function is native.estimate_gpu_speedup:
        args[2] = True
    if function is native.calculate_gpu_suitability:
        args[3:] = [True, "8.6"]
    with pytest.raises(TypeError, match="must be real number, not str"):
        function("0.5", *args[1:])
    with pytest.raises(TypeError, match="must be real number, not NoneType"):
        function(*args[:1], None, *args[2:])


# -- hostile callers ---------------------------------------------------------------

def test_conversions_that_call_back_into_the_module():
    class Reentrant:
        def __int__(self):
            assert native.normalize_scores(15, 0, 0, 0, 0)[0] == 1.0
            assert native.score_indicators("for while", "map") == (2, 0, 0, 0, 0, 1, 0)
            return 3

        def __float__(self):
            assert native.quick_framework_score("np.array", "numpy") == 0.2
            return 0.9

    assert native.normalize_scores(Reentrant(), 0, 0, 0, 0)[0] == 3 * 0.06666666666666667
    assert native.estimate_gpu_speedup(Reentrant(), 1.0, True) == 22.5
    assert native.determine_workload_pattern(*[0.0] * 7, Reentrant(), 0, Reentrant(), *[0.5] * 6, False) == 12


def test_conversion_errors_propagate_unchanged():
    class Failing:
        def __float__(self):
            raise KeyError("float")

        def __int__(self):
            raise KeyError("int")

    with pytest.raises(KeyError, match="float"):
        native.update_adaptive_threshold(0.5, Failing(), 0.1, 0.1, 0.9)
    with pytest.raises(KeyError, match="int"):
        native.normalize_scores(1, Failing(), 1, 1, 1)


def test_module_globals_replaced_after_import(monkeypatch):
    # The compiled patterns are the module's own; rebinding its `re` changes
    # nothing, and a None code still meets the pattern's own search.
    monkeypatch.setattr(native, "re", None)
    assert native.quick_framework_score("pandas.DataFrame", "pandas") == 0.2
    with pytest.raises(TypeError):
        native.quick_framework_score(None, "pandas")


def test_long_text():
    code = ("for i in range(n): total += np.dot(a[i], b)  # ſklearn fit\n" * 20000
            + "\u0130 MEGABYTE predict")
    assert native.score_indicators(code, "apply") == model.score_indicators(code, "apply")
    assert native.score_framework_patterns(code) == model.score_framework_patterns(code)
    for framework in ("numpy", "pandas", "sklearn"):
        assert native.quick_framework_score(code, framework) == model.quick_framework_score(code, framework)


# -- strings made through the old wide-character API ---------------------------

LEGACY_CALLS = {
    "indicators": ("score_indicators", ("import numpy as np\nfor x in data: np.dot(x, x)", "Matmul_Map")),
    "indicators, wide": ("score_indicators", ("données = np.zeros(10)  # Mémoire ÄÖ", "Ünïcode_map")),
    "framework": ("quick_framework_score", ("import pandas as pd\npd.DataFrame(pd.Series())", "pandas")),
    "framework patterns": ("score_framework_patterns", ("from sklearn import svm; import numpy; np.array",)),
    "capability": ("calculate_gpu_suitability", (0.5, 0.5, 0.5, True, "8.6")),
    "capability, wide": ("calculate_gpu_suitability", (0.5, 0.5, 0.5, True, "\u0668.6")),
}


@only_where_available
@pytest.mark.parametrize("name, args", LEGACY_CALLS.values(), ids=list(LEGACY_CALLS))
def test_strings_that_are_not_ready_read_as_their_text(name, args):
    assert_read_as_their_text(getattr(native, name), args)
