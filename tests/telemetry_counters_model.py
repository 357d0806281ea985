"""Pure-Python twin of the telemetry counters: the same rules, operation for
operation in IEEE doubles, so the native figures must match it exactly."""

import math

COUNT_LIMIT = 2**64 - 1


class ModelRecord:
    __slots__ = ("count", "dropped", "shift", "shifted_sum", "shifted_sum_sq", "running_mean",
                 "running_variance", "min", "max")

    def __init__(self):
        self.reset()

    def reset(self):
        self.count = 0
        self.dropped = 0
        self.shift = 0.0
        self.shifted_sum = 0.0
        self.shifted_sum_sq = 0.0
        self.running_mean = 0.0
        self.running_variance = 0.0
        self.min = math.inf
        self.max = -math.inf

    def add(self, x):
        if not math.isfinite(x):
            self.dropped = min(self.dropped + 1, COUNT_LIMIT)
            return
        k = self.count
        if k == 0:
            self.shift = x
        d = x - self.shift
        self.shifted_sum += d
        self.shifted_sum_sq += d * d
        self.count = min(k + 1, COUNT_LIMIT)
        old_count = float(k)
        inv = 1.0 / (old_count + 1.0)
        old_mean = self.running_mean
        new_mean = old_mean * (inv * old_count) + x * inv
        self.running_mean = new_mean
        if k > 0:
            self.running_variance = self.running_variance * (1.0 - inv) + inv * (x - old_mean) * (x - new_mean)
        else:
            self.running_variance = 0.0
        if x < self.min:
            self.min = x
        if x > self.max:
            self.max = x

    def stats(self):
        if self.count == 0:
            return {"count": 0, "dropped": self.dropped, "mean": 0.0, "variance": 0.0, "std": 0.0,
                    "min": math.inf, "max": -math.inf}
        n = float(self.count)
        mean = self.shift + self.shifted_sum / n
        if not math.isfinite(mean):
            mean = self.running_mean
        if math.isinf(self.shifted_sum_sq):
            variance = self.running_variance
            if not math.isfinite(variance):
                variance = math.inf
            elif variance < 0.0:
                variance = 0.0
        else:
            variance = (self.shifted_sum_sq - self.shifted_sum * (self.shifted_sum / n)) / n
            if not variance >= 0.0:
                variance = 0.0
        return {"count": self.count, "dropped": self.dropped, "mean": mean, "variance": variance,
                "std": abs(math.sqrt(variance)), "min": self.min, "max": self.max}


class ModelAggregator:
    def __init__(self, num_counters):
        self.records = [ModelRecord() for _ in range(num_counters)]

    def update(self, counter_id, value):
        self.records[counter_id].add(float(value))

    def get_stats(self, counter_id):
        return self.records[counter_id].stats()

    def reset(self, counter_id):
        self.records[counter_id].reset()

    def reset_all(self):
        for record in self.records:
            record.reset()

    def get_all_stats(self):
        return [(i, r.stats()) for i, r in enumerate(self.records) if r.count > 0 or r.dropped > 0]
