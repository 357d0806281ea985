// A small extension module built by tests/test_layer_native.py against the
// shared layer alone: it throws every kind of C++ exception through the
// boundary and exercises the layer's helpers for module authors.
#include <new>
#include <stdexcept>
#include <vector>

#include <vantrel/call.hpp>
#include <vantrel/dict.hpp>
#include <vantrel/module.hpp>
#include <vantrel/native_class.hpp>
#include <vantrel/text.hpp>

namespace vantrel::layer_probe {
namespace {

struct State {
    Interned lower{"lower"};
    Interned key{"key"};
    Text greeting{"hello"};
};
ModuleState<State> state;

int64_t throw_kind(int64_t kind) {
    switch (kind) {
        case 0: throw std::bad_alloc();
        case 1: {
            std::vector<char> too_large;
            too_large.reserve(too_large.max_size() + 1);  // std::length_error
            break;
        }
        case 2: throw std::overflow_error("overflow here");
        case 3: throw std::out_of_range("out of range here");
        case 4: throw std::invalid_argument("invalid here");
        case 5: throw std::domain_error("domain here");
        case 6: throw std::runtime_error("runtime here");
        case 7: throw 42;
        default: break;
    }
    return kind;
}
constexpr auto throw_kind_decl = declare<&throw_kind>("throw_kind", {{"kind", "int"}}, "int", "Throws by kind.");

Ref make_dict(int64_t count, double ratio, bool flag) {
    DictBuilder result;
    result.set(state->key, count).set("ratio", ratio).set("flag", flag).set_text("text", "ascii");
    result.set("greeting", state->greeting.get());
    return std::move(result).build();
}
constexpr auto make_dict_decl = declare<&make_dict>(
    "make_dict", {{"count", "int"}, {"ratio", "float", 0.5}, {"flag", "bool", true}}, "dict", nullptr);

Ref call_keywords(PyObject* function, PyObject* first, PyObject* value) {
    return call_with_keywords(function, {first}, {{state->key, value}});
}
constexpr auto call_keywords_decl =
    declare<&call_keywords>("call_keywords", {{"function"}, {"first"}, {"value"}}, nullptr, nullptr);

// The units LoweredText hands to a reader, as a str.
Ref lowered_units(Str text, bool lowered) {
    const LoweredText units(text.object, state->lower,
                            lowered ? LoweredText::AsciiCase::lowered : LoweredText::AsciiCase::folded_by_reader);
    const TextUnits& u = units.units();
    const int kind = u.unit_size == 1 ? PyUnicode_1BYTE_KIND : u.unit_size == 2 ? PyUnicode_2BYTE_KIND
                                                                               : PyUnicode_4BYTE_KIND;
    return Ref::steal(PyUnicode_FromKindAndData(kind, u.data, static_cast<Py_ssize_t>(u.length)));
}
constexpr auto lowered_units_decl =
    declare<&lowered_units>("lowered_units", {{"text", "str"}, {"lowered", "bool", false}}, "str", nullptr);

Ref joined(uint64_t number) {
    char digits[24];
    const int length = PyOS_snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(number));
    return ascii_join({"<", {digits, static_cast<std::size_t>(length)}, ">"});
}
constexpr auto joined_decl = declare<&joined>("joined", {{"number", "int"}}, "str", nullptr);

struct Probe {
    PyObject_HEAD
    int64_t value;
    static constexpr const char* class_name = "Probe";
    static inline PyTypeObject* type = nullptr;
};

Ref probe_new(PyTypeObject* type, int64_t value) {
    if (value < 0) throw std::invalid_argument("negative probe");
    Ref self = allocate<Probe>(type);
    instance<Probe>(self)->value = value;
    return self;
}
constexpr auto probe_init = constructor<&probe_new>({{"value", "int", 0}});

int64_t probe_value(Probe* self) { return self->value; }
constexpr auto probe_value_decl = declare<&probe_value>("value", "int", "The value.");

ClassSpec<Probe> probe_spec{"layer_probe.Probe",
                            {.new_instance = &bound_new<Probe>, .dealloc = &plain_dealloc<Probe>}};

void module_body(PyObject* module) {
    state.create();
    add_functions(module, throw_kind_decl, make_dict_decl, call_keywords_decl, lowered_units_decl,
                  joined_decl);
    set_attribute(module, "Probe", create_class<Probe>(module, probe_spec, {probe_value_decl}, probe_init));
}

const ModuleDef module_def{"layer_probe", "Exercises the shared layer.", &module_body};

}  // namespace
}  // namespace vantrel::layer_probe

VANTREL_MODULE(layer_probe, vantrel::layer_probe::module_def)
