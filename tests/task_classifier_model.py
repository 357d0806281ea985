"""The task classifier's rules written plainly in Python: the reference the
native module is checked against."""

import re

FRAMEWORK_PATTERNS = {
    "numpy": re.compile(r"\b(numpy|np\.|ndarray|array|vectorize|matmul|linalg)\b", re.IGNORECASE),
    "pandas": re.compile(r"\b(pandas|pd\.|DataFrame|Series|groupby|merge|pivot)\b", re.IGNORECASE),
    "sklearn": re.compile(r"\b(sklearn|fit|predict|transform|GridSearchCV|RandomForest)\b", re.IGNORECASE),
}

CPU = ["for", "while", "range", "numpy", "scipy", "math", "calculation", "compute",
       "algorithm", "sum", "prod", "dot", "matmul", "fft", "linalg"]
MEMORY = ["array", "list", "dict", "pandas", "dataframe", "allocate", "buffer", "cache",
          "append", "extend"]
PARALLEL = ["multiprocessing", "threading", "concurrent", "async", "parallel", "pool", "worker",
            "chunk", "batch", "processpoolexecutor", "threadpoolexecutor"]
GPU_OPERATION = ["matmul", "dot", "tensordot", "@", "fft", "ifft", "rfft", "convolve", "correlate",
                 "sum", "mean", "std", "var", "sin", "cos", "exp", "log", "sqrt", "power", "**",
                 "add", "subtract", "multiply", "divide", "/", "*", "+", "-", "linalg",
                 "linear_algebra", "array", "asarray", "zeros", "ones", "empty", "full"]
LARGE_DATA = ["reshape", "resize", "huge", "large", "gigabyte", "gb", "million", "billion",
              "1e6", "1e9", "1024", "megabyte", "mb"]
EMBARRASSING = ["workload", "benchmark", "intensive", "chunk_workload", "map", "apply",
                "vectorize", "broadcast"]
SEQUENTIAL = ["global", "nonlocal", "lock", "mutex", "synchronized", "sequential", "ordered",
              "dependencies"]
# (keywords, also searched in the function name)
INDICATOR_TABLES = [(CPU, False), (MEMORY, False), (PARALLEL, False), (GPU_OPERATION, True),
                    (LARGE_DATA, False), (EMBARRASSING, True), (SEQUENTIAL, False)]

NUMPY = ["numpy", "np.", "ndarray", "array", "matrix", "vectorize", "broadcast", "ufunc", "dot",
         "matmul", "linalg", "fft", "sum", "mean", "std", "var", "min", "max", "argmax",
         "argmin", "reshape", "transpose", "concatenate", "stack", "split"]
PANDAS = ["pandas", "pd.", "dataframe", "series", "groupby", "apply", "agg", "transform",
          "merge", "join", "concat", "pivot", "melt", "query", "eval", "rolling", "resample",
          "sort_values"]
SKLEARN = ["sklearn", "fit", "predict", "transform", "score", "cross_val", "gridsearchcv",
           "randomizedsearchcv", "pipeline", "featureunion", "train_test_split",
           "classification", "regression", "clustering", "preprocessing", "model_selection",
           "metrics", "ensemble"]

ALL_KEYWORDS = sorted({k for table, _ in INDICATOR_TABLES for k in table} | set(NUMPY + PANDAS + SKLEARN)
                      | {"DataFrame", "Series", "GridSearchCV", "RandomForest"})


def clamp(value, high=1.0):
    value = high if value > high else value
    return 0.0 if value < 0.0 else value


def score_indicators(code, function_name):
    text = code.lower()
    name = function_name.lower() if function_name else ""
    counts = []
    for keywords, in_name in INDICATOR_TABLES:
        counts.append(sum(1 for k in keywords if k in text or (in_name and k in name)))
    return tuple(counts)


def normalize_scores(cpu, memory, parallel, gpu_op, large_data):
    reciprocals = (0.06666666666666667, 0.1, 0.09090909090909091, 0.027777777777777776,
                   0.07692307692307693)
    return tuple(clamp(int(v) * r) for v, r in zip((cpu, memory, parallel, gpu_op, large_data), reciprocals))


def quick_framework_score(code, framework):
    pattern = FRAMEWORK_PATTERNS.get(framework) if isinstance(framework, str) else None
    if pattern is None:
        return 0.0
    score = len(pattern.findall(code)) * 0.1
    return 1.0 if score > 1.0 else score


def score_framework_patterns(code):
    text = code.lower()
    counts = [sum(1 for k in keywords if k in text) for keywords in (NUMPY, PANDAS, SKLEARN)]
    return (clamp(counts[0] * 0.04), clamp(counts[1] * (1 / 18)), clamp(counts[2] * (1 / 18)))


def determine_workload_pattern(cpu_intensity, memory_intensity, parallelization_potential,
                               gpu_suitability, gpu_operation_score, numpy_score, pandas_score,
                               sklearn_score, sequential_count, embarrassing_count, cpu_threshold,
                               memory_threshold, gpu_threshold, numpy_threshold, pandas_threshold,
                               sklearn_threshold, gpu_available):
    if sklearn_score > sklearn_threshold:
        return 12
    if pandas_score > pandas_threshold:
        return 10
    if numpy_score > numpy_threshold:
        return 8
    if gpu_available and gpu_suitability > gpu_threshold:
        if gpu_operation_score > 0.7 and cpu_intensity > 0.6:
            return 6
        if memory_intensity > 0.5:
            return 7
        return 5
    if embarrassing_count > 0 or parallelization_potential > 0.6:
        return 3
    if cpu_intensity > cpu_threshold:
        return 1
    if memory_intensity > memory_threshold:
        return 2
    if sequential_count > 2:
        return 4
    return 0


def capability_factor(compute_capability):
    if not compute_capability:
        return 1.0
    try:
        major = int(compute_capability.split(".")[0])
    except (ValueError, IndexError):
        return 1.0
    if not -2**31 <= major < 2**31:
        raise OverflowError("value too large to convert to int")
    if major > 7:
        return 1.2
    if major == 7:
        return 1.1
    if major == 6:
        return 1.0
    return 0.8


def calculate_gpu_suitability(gpu_operation_score, gpu_data_size_score, cpu_intensity, gpu_available,
                              compute_capability):
    if not gpu_available:
        return 0.0
    factor = capability_factor(compute_capability)
    cpu_term = clamp(0.3 * cpu_intensity, 0.3)
    raw = 0.6 * gpu_operation_score + 0.4 * gpu_data_size_score + cpu_term
    return clamp(factor * raw)


def estimate_gpu_speedup(gpu_operation_score, gpu_data_size_score, gpu_available):
    if not gpu_available or gpu_operation_score == 0.0:
        return 1.0
    if gpu_operation_score > 0.8:
        base = 15.0
    elif gpu_operation_score > 0.6:
        base = 8.0
    elif gpu_operation_score > 0.3:
        base = 4.0
    else:
        base = 2.0
    return base + base * (0.5 * gpu_data_size_score)


def calculate_parallelization_potential(base_parallel_score, embarrassing_bonus, sequential_penalty,
                                        loop_chunking_potential):
    bonus = clamp(0.3 * embarrassing_bonus, 0.7)
    penalty = clamp(0.2 * sequential_penalty, 0.5)
    return clamp(bonus + base_parallel_score - penalty + 0.4 * loop_chunking_potential)


def update_adaptive_threshold(current_threshold, success_rate, learning_rate, min_threshold,
                              max_threshold):
    t = current_threshold
    if success_rate > 0.8:
        t = t + learning_rate
    elif success_rate < 0.4:
        t = t - learning_rate
    if t < min_threshold:
        return min_threshold
    if t > max_threshold:
        return max_threshold
    return t
