"""Compiled extension for low-overhead telemetry aggregation (native module)."""

import operator as operator
from typing import Any, ClassVar, SupportsFloat, SupportsIndex, TypedDict, Union

from typing_extensions import disjoint_base

__build_token__: str

# A sample: anything the interpreter converts to a float.
_Sample = Union[SupportsFloat, SupportsIndex]

# The statistics dictionary (keys in this order).
_Stats = TypedDict("_Stats", {"count": int, "dropped": int, "mean": float, "variance": float, "std": float,
                              "min": float, "max": float})

@disjoint_base
class CounterAggregator:
    """Fast counter aggregation in compiled code."""

    _c_api: ClassVar[Any]
    def __new__(cls, num_counters: SupportsIndex = 1000) -> CounterAggregator: ...
    def update(self, counter_id: SupportsIndex, value: _Sample) -> None: ...
    def get_stats(self, counter_id: SupportsIndex) -> _Stats: ...
    def reset(self, counter_id: SupportsIndex) -> None: ...
    def reset_all(self) -> None: ...
    def get_all_stats(self) -> list[tuple[int, _Stats]]: ...

def create_aggregator(num_counters: SupportsIndex = 1000) -> CounterAggregator: ...
