// Module-level operations as Python function objects: vectorcall, argument binding by
// position or keyword, the argument rules of their annotations, and the introspection
// the host expects (__name__, __doc__, __annotations__, __defaults__, __signature__,
// and the coroutine-function marker).
#pragma once

#include "velkor/coroutine.hpp"
#include "velkor/object.hpp"

#include <vector>

namespace velkor {

// The module namespace, where every outside name and sibling operation is looked up
// at the moment of use.
class Globals {
  public:
    explicit Globals(Ref dict) : dict_(std::move(dict)) {}
    Ref operator[](const char* name) const; // NameError when unbound
    const Ref& dict() const { return dict_; }

  private:
    Ref dict_;
};

// How an argument is checked and converted at the call, by its annotation.
enum class Rule {
    Unchecked,    // anything, passed on as given
    Int,          // "int": exact int, or any number converted with int()
    Bool,         // "bool": any object, kept as its truth value
    OptionalBool, // "Optional[bool]": None, True or False
    Str,          // "str": exactly str
    OptionalStr,  // "Optional[str]", "str | None": exactly str, or None
};

struct Default {
    enum class Kind { Required, None, Int } kind = Kind::Required;
    long long value = 0;
};
constexpr Default required{};
constexpr Default default_none{Default::Kind::None, 0};
constexpr Default default_int(long long value) {
    return Default{Default::Kind::Int, value};
}

struct Param {
    const char* name;
    Rule rule = Rule::Unchecked;
    const char* annotation = nullptr; // published text; none when null
    Default fallback = required;
};

// The bound and checked arguments of one call, in parameter order.
class Args {
  public:
    explicit Args(std::vector<Ref> values) : values_(std::move(values)) {}
    const Ref& operator[](size_t index) const { return values_[index]; }
    size_t size() const { return values_.size(); }

  private:
    std::vector<Ref> values_;
};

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
    const char* doc;
    PlainBody plain = nullptr;
    CoroutineBody coroutine = nullptr;
    GeneratorBody generator = nullptr;
};

inline FunctionDef plain(const char* name, PlainBody body, std::vector<Param> params,
                         const char* returns, const char* doc) {
    return {name,   FunctionDef::Kind::Plain, std::move(params), returns, doc, body, nullptr,
            nullptr};
}
inline FunctionDef coroutine(const char* name, CoroutineBody body, std::vector<Param> params,
                             const char* returns, const char* doc) {
    return {name,   FunctionDef::Kind::Coroutine, std::move(params), returns, doc, nullptr, body,
            nullptr};
}
inline FunctionDef generator(const char* name, GeneratorBody body, std::vector<Param> params,
                             const char* returns, const char* doc) {
    return {name, FunctionDef::Kind::Generator, std::move(params), returns, doc, nullptr, nullptr,
            body};
}

// Makes the function object of `def` for the module `module_name` whose namespace is
// `globals`. `coroutine_marker` is asyncio.coroutines._is_coroutine.
Ref make_function(const FunctionDef& def, const Ref& module_name, const Ref& globals,
                  const Ref& coroutine_marker);

// The same argument rules, applied to one value outside a call.
Ref convert_int(const Ref& value, const char* name);

// Checks on results annotated "str" and "int": the value, None, or (for int) a number
// converted with int(); anything else is a TypeError.
Ref check_str_result(const Ref& value);
Ref check_int_result(const Ref& value);

void ready_function_type();

} // namespace velkor
