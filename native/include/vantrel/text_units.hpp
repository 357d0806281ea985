// The code units of a text as the interpreter stores a str: 1, 2 or 4 bytes
// each. Plain C++ (no Python objects), so that algorithm headers can take a
// text in this form; `code_units` in text.hpp reads them from a str.
//
// Rules of use: a `TextUnits` borrows its storage; it lives no longer than
// the str (or the copy) it was read from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel {

struct TextUnits {
    const void* data;
    std::size_t length;
    int unit_size;  // 1, 2 or 4
};

// Calls `visit(units, length)` with the code units typed by their size
// (std::uint8_t, std::uint16_t or std::uint32_t), so that one template body
// serves all three.
template <class Visit>
auto with_units(const TextUnits& text, Visit&& visit) {
    switch (text.unit_size) {
        case 1: return visit(static_cast<const std::uint8_t*>(text.data), text.length);
        case 2: return visit(static_cast<const std::uint16_t*>(text.data), text.length);
        default: return visit(static_cast<const std::uint32_t*>(text.data), text.length);
    }
}

}  // namespace vantrel
