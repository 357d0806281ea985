// Text, both ways:
// - new str objects from ASCII text the module wrote itself (numbers, fixed
//   messages), copied in without a decoding pass: `ascii_str`, `ascii_join`;
// - the code units of a str, read in place: `code_units` (the one reader;
//   it makes a string from the old wide-character API ready first), and
//   lower-cased per str.lower(): `LoweredText`. Both give `TextUnits`
//   (text_units.hpp), which plain C++ algorithms take.
//
// Rules of use: text given to `ascii_str` / `ascii_join` must be 7-bit ASCII;
// nothing checks it. `code_units` takes a str (a subclass too), `LoweredText`
// an exact str (whose lower() is known); what they give lives no longer than
// the str they read.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "ref.hpp"
#include "text_units.hpp"

namespace vantrel {

inline Ref ascii_str(std::string_view text) {
    Ref result = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
    std::memcpy(PyUnicode_1BYTE_DATA(result.get()), text.data(), text.size());
    return result;
}

// The parts one after the other, written straight into one new str.
inline Ref ascii_join(std::initializer_list<std::string_view> parts) {
    std::size_t length = 0;
    for (std::string_view part : parts) length += part.size();
    Ref result = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
    char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(result.get()));
    for (std::string_view part : parts) {
        std::memcpy(out, part.data(), part.size());
        out += part.size();
    }
    return result;
}

// The code units of a str as they are stored (no lower-casing). Before 3.12
// a string made through the old wide-character API has none until it is
// made ready, which is done here (it can fail for lack of memory); later
// versions have no such strings.
inline TextUnits code_units(PyObject* text) {
    check(compat::make_str_ready(text));
    return {PyUnicode_DATA(text), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)),
            static_cast<int>(PyUnicode_KIND(text))};
}

// A str's code units, lower-cased as str.lower() does: ASCII text is read in
// place; any other text is lowered by calling `text.lower()` (`lower_name`
// is the interned "lower"), whose full Unicode rules can turn one character
// into several.
//
// With `AsciiCase::folded_by_reader` (the default), ASCII text is handed over
// as it is, upper case included: the reader folds ASCII case itself, as
// `KeywordSearch` does, and no copy is made. With `AsciiCase::lowered`, the
// units are lower-case whatever the reader does (ASCII text with upper-case
// letters is copied lowered into a new str).
class LoweredText {
public:
    enum class AsciiCase { folded_by_reader, lowered };

    LoweredText(PyObject* text, PyObject* lower_name, AsciiCase ascii_case = AsciiCase::folded_by_reader) {
        const TextUnits stored = code_units(text);
        if (PyUnicode_IS_ASCII(text)) {
            units_ = stored;
            if (ascii_case == AsciiCase::lowered) lower_ascii(static_cast<const char*>(stored.data), stored.length);
            return;
        }
        lowered_ = Ref::steal(PyObject_CallMethodNoArgs(text, lower_name));
        units_ = code_units(lowered_.get());
    }
    LoweredText(const LoweredText&) = delete;
    LoweredText& operator=(const LoweredText&) = delete;

    const TextUnits& units() const noexcept { return units_; }

private:
    void lower_ascii(const char* data, std::size_t length) {
        std::size_t i = 0;
        while (i < length && !(data[i] >= 'A' && data[i] <= 'Z')) ++i;
        if (i == length) return;
        lowered_ = ascii_str({data, length});
        char* copy = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(lowered_.get()));
        for (; i < length; ++i) {
            if (copy[i] >= 'A' && copy[i] <= 'Z') copy[i] = static_cast<char>(copy[i] + ('a' - 'A'));
        }
        units_ = {copy, length, 1};
    }

    Ref lowered_;
    TextUnits units_{};
};

}  // namespace vantrel
