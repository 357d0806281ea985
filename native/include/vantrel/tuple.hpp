// Building a tuple of a fixed number of items.
//
// Rules of use:
// - `tuple_of(items...)` takes owned `Ref`s, moved in (a borrowed object goes
//   in as `Ref::borrow(obj)`, True and False as `bool`), and C++ values, which
//   become objects through `to_result` (bool, fixed-width integers, double).
//   The items are made left to right before the tuple is, so a failure
//   releases what was made and returns nothing half filled.
// - Nothing is allocated beyond the items and the tuple, so it serves fast
//   paths as well as PyTuple_New and PyTuple_SET_ITEM by hand.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "convert.hpp"

namespace vantrel {

template <class... Items>
Ref tuple_of(Items&&... items) {
    static_assert(((!std::is_same_v<std::remove_cvref_t<Items>, Ref> || std::is_rvalue_reference_v<Items&&>) && ...),
                  "hand a Ref to tuple_of with std::move: the tuple takes its reference");
    std::array<Ref, sizeof...(Items)> objects{Ref::steal(to_result(std::forward<Items>(items)))...};
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(sizeof...(Items))));
    for (std::size_t i = 0; i < objects.size(); ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), objects[i].release());
    }
    return tuple;
}

}  // namespace vantrel
