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

#include <cstddef>
#include <cstdint>
#include <string_view>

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
            std::uint8_t flags = is_word(c) ? word_flag : 0;
            const char letter = fold(c);
            for (std::size_t f = 0; f < framework_count; ++f) {
                const Alternation& alternation = framework_alternations[f];
                for (std::size_t a = 0; a < alternation.count; ++a) {
                    if (letter != 0 && alternation.text[a][0] == letter) flags |= start_flag(f);
                }
            }
            latin1_[c] = flags;
        }
    }

    // Matches of pattern `f` in `text`, counted as findall finds them.
    // `is_word_wide(c)` answers for characters from 256 on.
    template <class Unit, class IsWordWide>
    std::size_t count(std::size_t f, const Unit* text, std::size_t length, IsWordWide&& is_word_wide) const {
        const Alternation& alternation = framework_alternations[f];
        auto word = [&](std::uint32_t c) -> bool {
            return c < 256 ? (latin1_[c] & word_flag) != 0 : is_word_wide(c);
        };
        auto may_start = [&](std::uint32_t c) -> bool {
            if (c < 256) return (latin1_[c] & start_flag(f)) != 0;
            const char letter = fold(c);
            for (std::size_t a = 0; a < alternation.count; ++a) {
                if (letter != 0 && alternation.text[a][0] == letter) return true;
            }
            return false;
        };
        std::size_t matches = 0;
        bool after_word = false;  // whether the character before `at` is a word character
        for (std::size_t at = 0; at < length;) {
            const std::uint32_t c = text[at];
            const bool is_word = word(c);
            if (is_word != after_word && may_start(c)) {
                if (const std::size_t n = match_at(alternation, text, length, at, word)) {
                    ++matches;
                    at += n;
                    after_word = word(text[at - 1]);
                    continue;
                }
            }
            after_word = is_word;
            ++at;
        }
        return matches;
    }

private:
    static constexpr std::uint8_t word_flag = 1;
    static constexpr std::uint8_t start_flag(std::size_t f) { return static_cast<std::uint8_t>(2u << f); }

    // The lower-case ASCII character a text character stands for in the
    // patterns, or 0 when it matches none of their characters.
    static constexpr char fold(std::uint32_t c) {
        if (c < 128) return detail::ascii_lower(static_cast<char>(c));
        for (const IgnorecaseLetter& entry : ignorecase_letters) {
            if (entry.code == c) return entry.letter;
        }
        return 0;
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

    std::uint8_t latin1_[256]{};
};

}  // namespace vantrel::task_classifier
