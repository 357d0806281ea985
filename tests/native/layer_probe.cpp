// A small extension module built by tests/test_layer_native.py against the
// shared layer alone: it throws every kind of C++ exception through the
// boundary and exercises the layer's helpers for module authors.
#include <atomic>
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

// Module state: two interned strings and a text, built by state.create() in module_body and read
// through state-> by the functions below.
struct State {
    Interned lower{"lower"};
    Interned key{"key"};
    Text greeting{"hello"};
};
ModuleState<State> state;

// Each kind from 0 to 7 escapes with a different C++ exception, so the layer's translation at the
// boundary can be observed from Python. Kind 1 gets std::length_error from reserve instead of
// throwing it directly. Kind 7 throws an int, which derives from no standard exception. Any other
// kind returns unchanged.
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
// Binds the function to a Python name, with parameter names and type strings, a return type and a
// docstring.
constexpr auto throw_kind_decl = declare<&throw_kind>("throw_kind", {{"kind", "int"}}, "int", "Throws by kind.");

Ref make_dict(int64_t count, double ratio, bool flag) {
    DictBuilder result;
    // Each set returns the builder, so the calls chain; the first key is the interned string from
    // module state.
    result.set(state->key, count).set("ratio", ratio).set("flag", flag).set_text("text", "ascii");
    result.set("greeting", state->greeting.get());
    // Build is called on an rvalue, consuming the builder.
    return std::move(result).build();
}
// A third element gives a parameter its default: ratio 0.5 and flag True.
constexpr auto make_dict_decl = declare<&make_dict>(
    "make_dict", {{"count", "int"}, {"ratio", "float", 0.5}, {"flag", "bool", true}}, "dict", nullptr);

Ref call_keywords(PyObject* function, PyObject* first, PyObject* value) {
    // The function gets first as a positional argument and value under the keyword taken from
    // module state.
    return call_with_keywords(function, {first}, {{state->key, value}});
}
constexpr auto call_keywords_decl =
    declare<&call_keywords>("call_keywords", {{"function"}, {"first"}, {"value"}}, nullptr, nullptr);

// The units LoweredText hands to a reader, as a str.
Ref lowered_units(Str text, bool lowered) {
    // The flag chooses whether the units come out lowered or left for the reader to fold. They are
    // returned as a str whose kind matches unit_size 1, 2 or 4, so the Python side sees the raw
    // units.
    const LoweredText units(text.object, state->lower,
                            lowered ? LoweredText::AsciiCase::lowered : LoweredText::AsciiCase::folded_by_reader);
    const TextUnits& u = units.units();
    const int kind = u.unit_size == 1 ? PyUnicode_1BYTE_KIND : u.unit_size == 2 ? PyUnicode_2BYTE_KIND
                                                                               : PyUnicode_4BYTE_KIND;
    // Ref::steal takes over the new reference without adding one.
    return Ref::steal(PyUnicode_FromKindAndData(kind, u.data, static_cast<Py_ssize_t>(u.length)));
}
constexpr auto lowered_units_decl =
    declare<&lowered_units>("lowered_units", {{"text", "str"}, {"lowered", "bool", false}}, "str", nullptr);

Ref joined(uint64_t number) {
    // 24 bytes hold the 20 digits of the largest uint64 and the terminator. Example: 42 becomes
    // "<42>".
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
    // Negative values are rejected before anything is allocated.
    if (value < 0) throw std::invalid_argument("negative probe");
    Ref self = allocate<Probe>(type);
    instance<Probe>(self)->value = value;
    return self;
}
constexpr auto probe_init = constructor<&probe_new>({{"value", "int", 0}});

int64_t probe_value(Probe* self) { return self->value; }
// Declared without a parameter list: a method taking only the instance.
constexpr auto probe_value_decl = declare<&probe_value>("value", "int", "The value.");

ClassSpec<Probe> probe_spec{"layer_probe.Probe",
                            {.new_instance = &bound_new<Probe>, .dealloc = &plain_dealloc<Probe>}};

// A tally kept with plain, non-atomic reads and writes and a C++ member: its
// calls are atomic only through the object lock the layer takes around each
// entry point, and its member lives exactly as long as the instance.
std::atomic<int64_t> live_histories{0};

// Every construction and destruction moves the atomic counter, so the Python side can check that
// the member lives exactly as long as its Tally. Copying is deleted.
struct History {
    std::vector<int64_t> values;
    History() { live_histories.fetch_add(1); }
    ~History() { live_histories.fetch_sub(1); }
    History(const History&) = delete;
    History& operator=(const History&) = delete;
};

struct Tally {
    PyObject_HEAD
    int64_t count;
    History history;
    static constexpr auto native_members = members(&Tally::history);
    static constexpr ObjectLock locking = ObjectLock::critical_section;
    static constexpr const char* class_name = "Tally";
    static inline PyTypeObject* type = nullptr;
};

Ref tally_new(PyTypeObject* type, bool fail_after_allocation) {
    Ref self = allocate<Tally>(type);
    // Raising after allocation leaves a partly built instance to clean up; live_tally_histories
    // then shows whether its History was destroyed.
    if (fail_after_allocation) raise(PyExc_ValueError, "failed after allocation");
    return self;
}
constexpr auto tally_init = constructor<&tally_new>({{"fail_after_allocation", "bool", false}});

// A read, a pause and a write: without the lock two threads lose updates.
void tally_add(Tally* self, int64_t amount) {
    const int64_t seen = self->count;
    // The empty asm with a memory clobber keeps the compiler from removing the loop or merging the
    // read with the write, so the window between them stays open.
    for (int spin = 0; spin < 1000; ++spin) asm volatile("" ::: "memory");
    self->count = seen + amount;
    // History is capped at 1000 entries.
    if (self->history.values.size() < 1000) self->history.values.push_back(amount);
}
constexpr auto tally_add_decl = declare<&tally_add>("add", {{"amount", "int", 1}}, nullptr, "Add to the tally.");

int64_t tally_count(Tally* self) { return self->count; }
void tally_set_count(Tally* self, PyObject* value) {
    // Deleting the attribute reaches the setter with a null value, which is refused.
    if (value == nullptr) raise(PyExc_AttributeError, "count cannot be deleted");
    self->count = to_int64(value);
}
// len() reports the capped history size and bool() the count, so the two can disagree.
Py_ssize_t tally_length(Tally* self) { return static_cast<Py_ssize_t>(self->history.values.size()); }
bool tally_truth(Tally* self) { return self->count != 0; }

// The null entry ends the table.
PyGetSetDef tally_getset[] = {
    {"count", &getter<&tally_count>, &setter<&tally_set_count>, "The tally.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ClassSpec<Tally> tally_spec{"layer_probe.Tally",
                            {.new_instance = &bound_new<Tally>,
                             .dealloc = &plain_dealloc<Tally>,
                             .getset = tally_getset,
                             .length = &length_slot<&tally_length>,
                             .truth = &truth_slot<&tally_truth>}};

int64_t live_tally_histories() { return live_histories.load(); }
constexpr auto live_tally_histories_decl =
    declare<&live_tally_histories>("live_tally_histories", "int", "Tally histories alive now.");

void module_body(PyObject* module) {
    // State is created before the functions that read it are registered.
    state.create();
    add_functions(module, throw_kind_decl, make_dict_decl, call_keywords_decl, lowered_units_decl,
                  joined_decl, live_tally_histories_decl);
    set_attribute(module, "Probe", create_class<Probe>(module, probe_spec, {probe_value_decl}, probe_init));
    set_attribute(module, "Tally", create_class<Tally>(module, tally_spec, {tally_add_decl}, tally_init));
}

const ModuleDef module_def{"layer_probe", "Exercises the shared layer.", &module_body, Gil::not_used};

}  // namespace
}  // namespace vantrel::layer_probe

VANTREL_MODULE(layer_probe, vantrel::layer_probe::module_def)
