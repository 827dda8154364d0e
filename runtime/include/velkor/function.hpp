// Module-level operations as Python function objects: vectorcall, argument binding by
// position or keyword, the argument rules of their annotations, and the introspection
// the host expects (__name__, __doc__, __annotations__, __defaults__, __signature__,
// and the coroutine-function marker).
#pragma once

#include "velkor/coroutine.hpp"
#include "velkor/object.hpp"

#include <new>
#include <source_location>
#include <vector>

namespace velkor {

// The module namespace, where every outside name and sibling operation is looked up
// at the moment of use.
class Globals {
  public:
    explicit Globals(Ref dict) : dict_(std::move(dict)) {}
    // g["name"_n]; NameError when unbound.
    template <Literal Text>
    Ref operator[](Name<Text>) const {
        const NameCache& cache = Name<Text>::cache;
        PyObject* dict = dict_.get();
        if (cache.dict == dict &&
            cache.version == reinterpret_cast<PyDictObject*>(dict)->ma_version_tag) [[likely]]
            return Ref::borrow(cache.value);
        return Ref::borrow(lookup(Name<Text>::object(), Name<Text>::cache));
    }
    const Ref& dict() const { return dict_; }

  private:
    PyObject* lookup(PyObject* name, NameCache& cache) const; // borrowed from the dict
    Ref dict_;
};

// How an argument is checked and converted at the call, by its annotation.
enum class Rule {
    Unchecked,    // anything, passed on as given
    Int,          // "int": exact int, or any number converted with int()
    Bool,         // "bool": any object, kept as its truth value
    OptionalBool, // "Optional[bool]": None, True or False
    Str,          // "str": exactly str
    OptionalStr,  // "Optional[str]": exactly str, or None
};

// What a rule is called: the annotation text it publishes ("Optional[bool]"), and the type it
// asks for ("bool"), as its wrong-type message and a typed signature line name it. Both null for
// Unchecked.
struct RuleNames {
    const char* annotation;
    const char* type;
};
constexpr RuleNames rule_names(Rule rule) {
    switch (rule) {
    case Rule::Unchecked:
        return {nullptr, nullptr};
    case Rule::Int:
        return {"int", "int"};
    case Rule::Bool:
        return {"bool", "bool"};
    case Rule::OptionalBool:
        return {"Optional[bool]", "bool"};
    case Rule::Str:
        return {"str", "str"};
    case Rule::OptionalStr:
        return {"Optional[str]", "str"};
    }
    return {nullptr, nullptr};
}

struct Default {
    enum class Kind { Required, None, Int } kind = Kind::Required;
    long long value = 0;
};
constexpr Default required{};
constexpr Default default_none{Default::Kind::None, 0};
constexpr Default default_int(long long value) {
    return Default{Default::Kind::Int, value};
}

// A parameter: {"n"}, unchecked and unannotated; {"n", Rule::Int}, checked, its annotation
// the rule's; {"service", "LogService"}, unchecked, annotated with a class; or a rule with an
// annotation spelled otherwise ({"name", Rule::OptionalStr, "str | None"}). A default last.
struct Param {
    const char* name;
    Rule rule = Rule::Unchecked;
    const char* annotation = nullptr; // published text; none when null
    Default fallback = required;

    constexpr Param(const char* name) : name(name) {}
    constexpr Param(const char* name, Rule rule, Default fallback = required)
        : name(name), rule(rule), annotation(rule_names(rule).annotation), fallback(fallback) {}
    constexpr Param(const char* name, const char* annotation, Default fallback = required)
        : name(name), annotation(annotation), fallback(fallback) {}
    constexpr Param(const char* name, Rule rule, const char* annotation,
                    Default fallback = required)
        : name(name), rule(rule), annotation(annotation), fallback(fallback) {}
};

// The bound and checked arguments of one call, in parameter order. Up to `inline_capacity`
// of them are kept inside the object, so binding a call does not go to the heap.
class Args {
  public:
    static constexpr size_t inline_capacity = 10;
    explicit Args(size_t count) : size_(count) {
        if (count > inline_capacity)
            spilled_.resize(count);
        else
            for (size_t i = 0; i < count; ++i)
                new (&inline_[i]) Ref();
    }
    explicit Args(std::vector<Ref> values) : size_(values.size()) {
        if (size_ > inline_capacity)
            spilled_ = std::move(values);
        else
            for (size_t i = 0; i < size_; ++i)
                new (&inline_[i]) Ref(std::move(values[i]));
    }
    // Only the slots in use are moved and destroyed: a call moves its arguments twice on the
    // way into a coroutine frame.
    Args(Args&& other) noexcept : size_(other.size_), spilled_(std::move(other.spilled_)) {
        if (size_ <= inline_capacity)
            for (size_t i = 0; i < size_; ++i)
                new (&inline_[i]) Ref(std::move(other.inline_[i]));
    }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    Args& operator=(Args&&) = delete;
    ~Args() {
        if (size_ <= inline_capacity)
            for (size_t i = 0; i < size_; ++i)
                inline_[i].~Ref();
    }

    const Ref& operator[](size_t index) const { return data()[index]; }
    Ref& value(size_t index) { return data()[index]; } // while binding
    size_t size() const { return size_; }

  private:
    const Ref* data() const { return size_ > inline_capacity ? spilled_.data() : inline_; }
    Ref* data() { return size_ > inline_capacity ? spilled_.data() : inline_; }

    size_t size_;
    union { // the first size_ slots are constructed when size_ <= inline_capacity
        Ref inline_[inline_capacity];
    };
    std::vector<Ref> spilled_;
};

// What a suspended body's arguments and namespace hold, for the cycle collector.
inline int visit_parameter(const Globals& globals, visitproc visit, void* arg) {
    Py_VISIT(globals.dict().get());
    return 0;
}
inline int visit_parameter(const Args& args, visitproc visit, void* arg) {
    for (size_t i = 0; i < args.size(); ++i)
        Py_VISIT(args[i].get());
    return 0;
}

using PlainBody = Ref (*)(const Globals&, const Args&);
using CoroutineBody = Task (*)(Globals, Args);
using GeneratorBody = Generator (*)(Globals, Args);

// One operation of a module.
struct FunctionDef {
    enum class Kind { Plain, Coroutine, Generator };

    const char* name;
    Kind kind;
    std::vector<Param> params;
    const char* returns; // return annotation text
    const char* doc;     // what follows the signature line in __doc__; null for the line alone
    PlainBody plain = nullptr;
    CoroutineBody coroutine = nullptr;
    GeneratorBody generator = nullptr;
    // Where the operation is declared: in the module's source file, whose lines the body
    // notes (the first line of the body itself is in body_lines).
    std::source_location where;
};

inline FunctionDef plain(const char* name, PlainBody body, std::vector<Param> params,
                         const char* returns, const char* doc,
                         std::source_location where = std::source_location::current()) {
    return {name, FunctionDef::Kind::Plain, std::move(params), returns, doc, body, nullptr, nullptr,
            where};
}
inline FunctionDef coroutine(const char* name, CoroutineBody body, std::vector<Param> params,
                             const char* returns, const char* doc,
                             std::source_location where = std::source_location::current()) {
    return {
        name, FunctionDef::Kind::Coroutine, std::move(params), returns, doc, nullptr, body, nullptr,
        where};
}
inline FunctionDef generator(const char* name, GeneratorBody body, std::vector<Param> params,
                             const char* returns, const char* doc,
                             std::source_location where = std::source_location::current()) {
    return {
        name, FunctionDef::Kind::Generator, std::move(params), returns, doc, nullptr, nullptr, body,
        where};
}

// The first line of each body in the module's source (made at build time from the source);
// the last entry's name is null.
struct BodyLine {
    const char* name;
    int line;
};
extern const BodyLine body_lines[];

// How the signature line that begins each __doc__ shows a checked parameter: with its type
// in front ("int limit: int = 10"), or by its annotation alone ("limit: int = 10").
enum class SignatureLine { Typed, Annotated };

// Makes the function object of `def` for the module `module_name` whose namespace is
// `globals`. `coroutine_marker` is asyncio.coroutines._is_coroutine.
Ref make_function(const FunctionDef& def, const Ref& module_name, const Ref& globals,
                  const Ref& coroutine_marker, SignatureLine line = SignatureLine::Typed);

// A result annotated "int" or "str" (rule Int or Str): the value, None, or what the rule
// makes of it; anything else is a TypeError.
Ref check_result(Rule rule, Ref value);
inline Ref check_str_result(Ref value) {
    return check_result(Rule::Str, std::move(value));
}
inline Ref check_int_result(Ref value) {
    return check_result(Rule::Int, std::move(value));
}

void ready_function_type();

} // namespace velkor
