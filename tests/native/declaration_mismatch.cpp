// Must not compile: the declaration lists one parameter, the implementation
// takes two.
#include <vantrel/module.hpp>

namespace {
double scaled(double value, double factor) { return value * factor; }
constexpr auto scaled_decl = vantrel::declare<&scaled>("scaled", {{"value", "float"}}, "float", nullptr);
}  // namespace
