// Case-insensitive keyword search over the code units of a text, as plain
// C++ (no Python objects): ASCII case is folded while reading, so text that
// is already lower-cased beyond ASCII (see `LoweredText` in the layer's
// text.hpp) and ASCII text of any case are both searched as str.lower()
// would have them.
//
// Rules of use: keywords are lower-case ASCII of at most 255 characters,
// made at compile time with `keyword("...")` and kept as `constexpr`
// constants (operation_rules.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <vantrel/text_units.hpp>

namespace vantrel::device_planning {

// A keyword (lower-case ASCII, at most 255 characters) with what its search
// needs: the letters it is made of (one bit per letter a to z) and its
// Horspool shift table, indexed by a code unit of either case.
struct KeywordPattern {
    std::string_view text;
    std::uint32_t letters;
    std::uint8_t shift[256];
};

namespace detail {

constexpr std::uint32_t fold(std::uint32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

constexpr std::uint32_t letter_bit(std::uint32_t c) {
    c = fold(c);
    return c >= 'a' && c <= 'z' ? 1u << (c - 'a') : 0;
}

constexpr KeywordPattern make_keyword(std::string_view text) {
    KeywordPattern keyword{text, 0, {}};
    const std::size_t last = text.size() - 1;
    for (std::uint32_t c = 0; c < 256; ++c) keyword.shift[c] = static_cast<std::uint8_t>(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        keyword.letters |= letter_bit(c);
        if (i == last) continue;
        keyword.shift[c] = static_cast<std::uint8_t>(last - i);
        if (c >= 'a' && c <= 'z') keyword.shift[c - ('a' - 'A')] = static_cast<std::uint8_t>(last - i);
    }
    return keyword;
}

struct LetterTable {
    std::uint32_t bits[256];
};
constexpr LetterTable letter_table = [] {
    LetterTable table{};
    for (std::uint32_t c = 0; c < 256; ++c) table.bits[c] = letter_bit(c);
    return table;
}();

template <class Unit>
constexpr std::uint32_t letter_bits_of(Unit c) {
    if constexpr (sizeof(Unit) == 1) {
        return letter_table.bits[c];
    } else {
        return c < 256 ? letter_table.bits[c] : 0;
    }
}

// The letters (either case) occurring in a text; four accumulators so the
// loop is not one long dependency chain.
template <class Unit>
std::uint32_t letters_in(const Unit* text, std::size_t length) {
    std::uint32_t found[4] = {};
    std::size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        for (std::size_t k = 0; k < 4; ++k) found[k] |= letter_bits_of(text[i + k]);
    }
    for (; i < length; ++i) found[0] |= letter_bits_of(text[i]);
    return found[0] | found[1] | found[2] | found[3];
}

template <class Unit>
constexpr std::size_t shift_of(const KeywordPattern& keyword, Unit c) {
    if constexpr (sizeof(Unit) == 1) {
        return keyword.shift[c];
    } else {
        return c < 256 ? keyword.shift[c] : keyword.text.size();
    }
}

// Horspool's search: the window moves by the shift of its last unit, so a
// long keyword is looked for in a fraction of the text's length.
template <class Unit>
bool contains(const Unit* text, std::size_t length, const KeywordPattern& keyword) {
    const std::size_t size = keyword.text.size();
    if (length < size) return false;
    const std::uint32_t last = static_cast<unsigned char>(keyword.text[size - 1]);
    for (std::size_t at = 0; at + size <= length;) {
        const Unit c = text[at + size - 1];
        if (fold(c) == last) {
            std::size_t k = 0;
            while (k + 1 < size && fold(text[at + k]) == static_cast<unsigned char>(keyword.text[k])) ++k;
            if (k + 1 == size) return true;
        }
        at += shift_of(keyword, c);
    }
    return false;
}

}  // namespace detail

// Substring tests on one text (its code units; the search folds ASCII case
// itself, which is the whole of str.lower() for ASCII text, and other text
// comes already lowered). With the letter filter, a keyword whose
// letters do not all occur in the text is ruled out without a search, which
// settles most messages that are not about memory in one cheap pass over
// the text (made on the first filtered test).
class KeywordSearch {
public:
    KeywordSearch(const TextUnits& text, bool letter_filter) : text_(text), filtered_(letter_filter) {}

    bool contains(const KeywordPattern& keyword) const {
        if (filtered_ && (keyword.letters & ~letters()) != 0) return false;
        return search(keyword);
    }
    // Without the letter filter: for a keyword likely to stand early in the
    // text, where the search ends sooner than the filter's full pass.
    bool search(const KeywordPattern& keyword) const {
        return with_units(text_, [&](const auto* units, std::size_t length) {
            return detail::contains(units, length, keyword);
        });
    }

private:
    std::uint32_t letters() const {
        if (!letters_known_) {
            letters_ = with_units(text_, [](const auto* units, std::size_t length) {
                return detail::letters_in(units, length);
            });
            letters_known_ = true;
        }
        return letters_;
    }

    TextUnits text_;
    bool filtered_;
    mutable bool letters_known_ = false;
    mutable std::uint32_t letters_ = 0;
};

// A keyword with its search tables, made at compile time.
consteval KeywordPattern keyword(std::string_view text) { return detail::make_keyword(text); }

}  // namespace vantrel::device_planning
