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

namespace detail {

// An owned Ref goes in as it is; a C++ value becomes its object.
inline Ref tuple_item(Ref&& item) noexcept { return std::move(item); }

template <class T>
Ref tuple_item(T value) {
    return Ref::steal(to_result(value));
}

template <std::size_t... I>
Ref tuple_from(std::array<Ref, sizeof...(I)>& items, std::index_sequence<I...>) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(sizeof...(I))));
    (PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(I), items[I].release()), ...);
    return tuple;
}

}  // namespace detail

template <class... Items>
Ref tuple_of(Items&&... items) {
    static_assert(((!std::is_same_v<std::remove_cvref_t<Items>, Ref> || std::is_rvalue_reference_v<Items&&>) && ...),
                  "hand a Ref to tuple_of with std::move: the tuple takes its reference");
    std::array<Ref, sizeof...(Items)> objects{detail::tuple_item(std::forward<Items>(items))...};
    return detail::tuple_from(objects, std::index_sequence_for<Items...>{});
}

}  // namespace vantrel
