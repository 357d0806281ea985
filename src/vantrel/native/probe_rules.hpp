// The counting rules of the hardware probe, apart from the Python objects
// they are applied to.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantrel::hardware_probe {

// The prefix of a NUMA node's directory entry under /sys/devices/system/node.
inline constexpr std::u32string_view node_prefix = U"node";

// Whether a directory entry names a NUMA node: "node" followed by at least one
// character, every one of them a digit (node0 and node12 are nodes; node,
// node0a and nodes are not). `is_digit` classifies a code point, so that the
// caller decides what a digit is (str.isdigit accepts every Unicode digit).
template <class CodePoints, class IsDigit>
bool is_node_entry(const CodePoints& name, IsDigit is_digit) {
    const std::size_t length = name.size();
    if (length <= node_prefix.size()) return false;
    for (std::size_t i = 0; i < node_prefix.size(); ++i) {
        if (name[i] != node_prefix[i]) return false;
    }
    for (std::size_t i = node_prefix.size(); i < length; ++i) {
        if (!is_digit(name[i])) return false;
    }
    return true;
}

// A count the probe reports: never below one, whatever the source said.
constexpr int at_least_one(int count) { return count < 1 ? 1 : count; }

}  // namespace vantrel::hardware_probe
