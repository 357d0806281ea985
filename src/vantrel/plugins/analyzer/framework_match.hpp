// The three framework patterns of the task classifier and a matcher that
// counts their matches as the interpreter's `re` finds them (findall) for a
// str pattern compiled with IGNORECASE.
//
// Each pattern is `\b(a|b|...)\b` with literal alternatives. At every
// position `re` tries the alternatives left to right, takes the first one
// that is followed by a word boundary, and resumes after the match; a match
// must start at a word boundary. Word characters are those of `re` for str
// patterns (alphanumeric by the Unicode tables, or "_"); a text character
// matches a pattern letter when it is that letter in either case or one of
// the characters listed in ignorecase_letters.hpp.
//
// Rules of use: texts are code units of 1, 2 or 4 bytes, read as they are
// (no lower-casing). Whether a character beyond ASCII is a word character is
// the caller's to say (the interpreter's tables are the truth): once for the
// characters below 256 when the matcher is made, and on each call for wider
// ones.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ignorecase_letters.hpp"

namespace vantrel::task_classifier {

// The patterns exactly as they are compiled, in the order of their keys.
inline constexpr std::string_view framework_keys[] = {"numpy", "pandas", "sklearn"};
inline constexpr std::string_view framework_patterns[] = {
    R"(\b(numpy|np\.|ndarray|array|vectorize|matmul|linalg)\b)",
    R"(\b(pandas|pd\.|DataFrame|Series|groupby|merge|pivot)\b)",
    R"(\b(sklearn|fit|predict|transform|GridSearchCV|RandomForest)\b)",
};
inline constexpr std::size_t framework_count = std::size(framework_patterns);

// The alternatives of one pattern, unescaped and lower-cased.
struct Alternation {
    static constexpr std::size_t max_alternatives = 8;
    static constexpr std::size_t max_length = 16;
    char text[max_alternatives][max_length]{};
    std::size_t length[max_alternatives]{};
    std::size_t count = 0;
};

namespace detail {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// `\b(` alternatives separated by `|`, each of letters and `\.`, then `)\b`.
// Anything else in the text stops the build (a throw is not a constant).
constexpr Alternation parse_alternation(std::string_view pattern) {
    constexpr std::string_view head = R"(\b()";
    constexpr std::string_view tail = R"()\b)";
    if (pattern.substr(0, head.size()) != head || pattern.substr(pattern.size() - tail.size()) != tail) {
        throw "pattern is not \\b(...)\\b";
    }
    const std::string_view body = pattern.substr(head.size(), pattern.size() - head.size() - tail.size());
    Alternation result;
    result.count = 1;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '|') {
            ++result.count;
            continue;
        }
        if (c == '\\') c = body[++i];
        else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) throw "unexpected pattern character";
        const std::size_t a = result.count - 1;
        result.text[a][result.length[a]++] = ascii_lower(c);
    }
    return result;
}

}  // namespace detail

inline constexpr Alternation framework_alternations[] = {
    detail::parse_alternation(framework_patterns[0]),
    detail::parse_alternation(framework_patterns[1]),
    detail::parse_alternation(framework_patterns[2]),
};

class FrameworkMatcher {
public:
    // `is_word(c)` for every c below 256.
    template <class IsWord>
    explicit FrameworkMatcher(IsWord&& is_word) {
        for (std::uint32_t c = 0; c < 256; ++c) {
            for (std::size_t f = 0; f < framework_count; ++f) {
                flags_[f][c] = static_cast<std::uint8_t>((is_word(c) ? word_flag : 0) |
                                                         (may_start(f, fold(c)) ? start_flag : 0));
            }
        }
    }

    // Matches of pattern `f` in `text`, counted as findall finds them.
    // `is_word_wide(c)` answers for characters from 256 on.
    //
    // A match starts where a character that can begin an alternative stands
    // at a word boundary. Such places are found 64 characters at a time as
    // bit masks, without a branch per character; each is then tried in turn,
    // skipping those inside the previous match.
    template <class Unit, class IsWordWide>
    std::size_t count(std::size_t f, const Unit* text, std::size_t length, IsWordWide&& is_word_wide) const {
        const std::uint8_t* flags = flags_[f];
        auto flags_of = [&](std::uint32_t c) -> std::uint32_t {
            if (sizeof(Unit) == 1 || c < 256) return flags[c];
            return (is_word_wide(c) ? word_flag : 0) | (may_start(f, fold(c)) ? start_flag : 0);
        };
        auto word = [&](std::uint32_t c) -> bool { return (flags_of(c) & word_flag) != 0; };
        const Alternation& alternation = framework_alternations[f];
        std::size_t matches = 0;
        std::size_t resume = 0;      // matches do not overlap: none starts before this
        std::uint64_t word_before = 0;  // whether the character before the block is a word character
        for (std::size_t base = 0; base < length; base += 64) {
            const std::size_t n = length - base < 64 ? length - base : 64;
            std::uint64_t words = 0, starts = 0;
            if (!(n == 64 && ascii_block_masks(f, text + base, words, starts))) {
                for (std::size_t j = 0; j < n; ++j) {
                    const std::uint32_t bits = flags_of(text[base + j]);
                    words |= std::uint64_t{bits & word_flag} << j;
                    starts |= std::uint64_t{(bits & start_flag) >> 1} << j;
                }
            }
            std::uint64_t candidates = starts & (words ^ ((words << 1) | word_before));
            word_before = words >> 63;
            while (candidates != 0) {
                const std::size_t at = base + static_cast<std::size_t>(std::countr_zero(candidates));
                candidates &= candidates - 1;
                if (at < resume) continue;
                if (const std::size_t matched = match_at(alternation, text, length, at, word)) {
                    ++matches;
                    resume = at + matched;
                }
            }
        }
        return matches;
    }

private:
    static constexpr std::uint8_t word_flag = 1;
    static constexpr std::uint8_t start_flag = 2;

    // The lower-case ASCII character a text character stands for in the
    // patterns, or 0 when it matches none of their characters.
    static constexpr char fold(std::uint32_t c) {
        if (c < 128) return detail::ascii_lower(static_cast<char>(c));
        for (const IgnorecaseLetter& entry : ignorecase_letters) {
            if (entry.code == c) return entry.letter;
        }
        return 0;
    }

    // The word and start masks of 64 one-byte characters, 16 at a time,
    // when all of them are ASCII (whose word characters are the letters,
    // digits and "_"); false, with nothing computed, otherwise.
    template <class Unit>
    static bool ascii_block_masks([[maybe_unused]] std::size_t f, [[maybe_unused]] const Unit* text,
                                  [[maybe_unused]] std::uint64_t& words, [[maybe_unused]] std::uint64_t& starts) {
#if defined(__SSE2__)
        if constexpr (sizeof(Unit) == 1) {
            __m128i chunks[4];
            __m128i high = _mm_setzero_si128();
            for (int q = 0; q < 4; ++q) {
                chunks[q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16 * q));
                high = _mm_or_si128(high, chunks[q]);
            }
            if (_mm_movemask_epi8(high) != 0) return false;
            const Alternation& alternation = framework_alternations[f];
            for (int q = 0; q < 4; ++q) {
                const __m128i c = chunks[q];
                const __m128i lower = _mm_or_si128(c, _mm_set1_epi8(0x20));
                const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                                     _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
                const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)),
                                                    _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
                const __m128i underscore = _mm_cmpeq_epi8(c, _mm_set1_epi8('_'));
                __m128i start = _mm_setzero_si128();
                for (std::size_t a = 0; a < alternation.count; ++a) {
                    start = _mm_or_si128(start, _mm_cmpeq_epi8(lower, _mm_set1_epi8(alternation.text[a][0])));
                }
                const __m128i word = _mm_or_si128(_mm_or_si128(letter, digit), underscore);
                words |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(word))} << (16 * q);
                starts |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(start))} << (16 * q);
            }
            return true;
        }
#endif
        return false;
    }

    static constexpr bool may_start(std::size_t f, char letter) {
        const Alternation& alternation = framework_alternations[f];
        for (std::size_t a = 0; a < alternation.count; ++a) {
            if (letter != 0 && alternation.text[a][0] == letter) return true;
        }
        return false;
    }

    // Length of the first alternative that matches at `at` and ends at a
    // word boundary, or 0. The caller has checked the boundary at `at`.
    template <class Unit, class Word>
    static std::size_t match_at(const Alternation& alternation, const Unit* text, std::size_t length,
                                std::size_t at, const Word& word) {
        for (std::size_t a = 0; a < alternation.count; ++a) {
            const std::size_t n = alternation.length[a];
            if (n > length - at) continue;
            std::size_t i = 0;
            while (i < n && fold(text[at + i]) == alternation.text[a][i]) ++i;
            if (i < n) continue;
            const bool before = word(text[at + n - 1]);
            const bool after = at + n < length && word(text[at + n]);
            if (before != after) return n;
        }
        return 0;
    }

    std::uint8_t flags_[framework_count][256]{};
};

}  // namespace vantrel::task_classifier
