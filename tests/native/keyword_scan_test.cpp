// The keyword scanner on its own: random texts of one-, two- and four-byte
// code units, long enough for every split into parts, against
// std::string_view::find on the text as the keywords would read it (ASCII
// folded to lower case, every other unit a character no keyword holds).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core_check.hpp"
#include "vantrel/plugins/analyzer/keyword_scan.hpp"

namespace {

namespace tc = vantrel::task_classifier;

// The text as the keywords read it: a unit outside ASCII becomes '\x01',
// which no keyword contains.
template <class Unit>
std::string as_keywords_read(const std::vector<Unit>& text) {
    std::string out;
    for (Unit unit : text) {
        const auto code = static_cast<std::uint32_t>(unit);
        char c = code < 128 ? static_cast<char>(code) : '\x01';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.push_back(c);
    }
    return out;
}

template <std::size_t N>
std::vector<int> expected_counts(const tc::KeywordTable (&tables)[N], std::string_view text) {
    std::vector<int> counts;
    for (tc::KeywordTable table : tables) {
        int count = 0;
        std::vector<std::string_view> seen;
        for (std::string_view keyword : table) {
            bool duplicate = false;
            for (std::string_view s : seen) duplicate = duplicate || s == keyword;
            if (duplicate) continue;
            seen.push_back(keyword);
            count += text.find(keyword) != std::string_view::npos;
        }
        counts.push_back(count);
    }
    return counts;
}

template <std::size_t N>
std::vector<std::string_view> all_keywords(const tc::KeywordTable (&tables)[N]) {
    std::vector<std::string_view> out;
    for (tc::KeywordTable table : tables) out.insert(out.end(), table.begin(), table.end());
    return out;
}

// A text built from keywords (some cut short, some in upper case), ASCII
// filler, and units beyond ASCII, among them units that alias an ASCII
// letter when cut to one byte.
template <class Unit>
std::vector<Unit> random_text(std::mt19937_64& random, const std::vector<std::string_view>& keywords,
                              std::size_t length) {
    std::vector<Unit> text;
    while (text.size() < length) {
        const std::uint64_t roll = random() % 10;
        if (roll < 4) {
            std::string_view keyword = keywords[random() % keywords.size()];
            if (random() % 3 == 0) keyword = keyword.substr(0, random() % (keyword.size() + 1));
            const bool upper = random() % 4 == 0;
            for (char c : keyword) {
                text.push_back(static_cast<Unit>(upper && c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
            }
        } else if (roll < 8) {
            constexpr std::string_view filler = " _.(){}[]=,:;\n\tabcdefghijklmnopqrstuvwxyz0123456789";
            text.push_back(static_cast<Unit>(filler[random() % filler.size()]));
        } else if constexpr (sizeof(Unit) == 1) {
            text.push_back(static_cast<Unit>(128 + random() % 128));
        } else {
            constexpr std::uint32_t wide[] = {0xE9, 0x100 + 'a', 0x100 + 's', 0x212A, 0x0131, 0x1F600 & 0xFFFF};
            std::uint32_t code = wide[random() % std::size(wide)];
            if constexpr (sizeof(Unit) == 4) code = random() % 2 ? code : 0x10000 + 'm' + (random() % 2) * 0x100;
            text.push_back(static_cast<Unit>(code));
        }
    }
    text.resize(length);
    return text;
}

template <class Scanner, std::size_t N, class Unit>
void check_scan(const Scanner& scanner, const tc::KeywordTable (&tables)[N], const std::vector<Unit>& text) {
    const auto found = scanner.scan(text.data(), text.size());
    const std::vector<int> expected = expected_counts(tables, as_keywords_read(text));
    for (std::size_t t = 0; t < N; ++t) {
        CHECK_THAT(scanner.count(found, t) == expected[t],
                   "table " + std::to_string(t) + ": " + std::to_string(scanner.count(found, t)) + " found, " +
                       std::to_string(expected[t]) + " expected, text length " + std::to_string(text.size()));
    }
}

template <class Unit>
std::uint64_t run_units(std::mt19937_64& random, std::uint64_t texts) {
    const auto indicator_keywords = all_keywords(tc::indicator_tables);
    const auto framework_keywords = all_keywords(tc::framework_tables);
    std::uint64_t units = 0;
    for (std::uint64_t i = 0; i < texts; ++i) {
        core_check::current_step = i;
        // Lengths around every split threshold (2, 4 and 8 parts) and beyond.
        const std::size_t length = random() % 4 == 0 ? random() % 24 : random() % 1500;
        core_check::current_operation = std::to_string(sizeof(Unit)) + "-byte text of " + std::to_string(length);
        const auto text = random_text<Unit>(random, random() % 2 ? indicator_keywords : framework_keywords, length);
        check_scan(tc::indicator_scanner, tc::indicator_tables, text);
        check_scan(tc::framework_scanner, tc::framework_tables, text);
        units += length;
    }
    return units;
}

}  // namespace

int main(int argc, char** argv) {
    const core_check::Run run = core_check::parse(argc, argv, 3000);
    core_check::current_core = "keyword_scan";
    core_check::current_seed = run.seed;
    std::mt19937_64 random(run.seed);

    // Every keyword alone, in upper case, and at the very end of a text long
    // enough to be split into parts.
    core_check::current_operation = "each keyword";
    for (std::string_view keyword : all_keywords(tc::indicator_tables)) {
        std::vector<std::uint8_t> alone(keyword.begin(), keyword.end());
        check_scan(tc::indicator_scanner, tc::indicator_tables, alone);
        // Sized once and filled in place: appending to a vector of exactly
        // its capacity sends g++ 16 down its no-reallocation branch, which it
        // then reports as writing past the end (-Warray-bounds).
        std::vector<std::uint8_t> tail(900 + keyword.size(), ' ');
        std::copy(keyword.begin(), keyword.end(), tail.end() - static_cast<std::ptrdiff_t>(keyword.size()));
        for (auto& unit : tail) unit = unit >= 'a' && unit <= 'z' ? unit - 'a' + 'A' : unit;
        check_scan(tc::indicator_scanner, tc::indicator_tables, tail);
    }

    std::uint64_t units = run_units<std::uint8_t>(random, run.operations);
    units += run_units<std::uint16_t>(random, run.operations);
    units += run_units<std::uint32_t>(random, run.operations);
    std::printf("keyword_scan: %llu texts of each unit width, %llu units (seed %llu): ok\n",
                static_cast<unsigned long long>(run.operations), static_cast<unsigned long long>(units),
                static_cast<unsigned long long>(run.seed));
    return 0;
}
