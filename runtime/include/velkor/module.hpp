// Module initialisation: the binding table of outside imports, module-level objects,
// then the operations, all made in the module namespace at import.
#pragma once

#include "velkor/function.hpp"

#include <initializer_list>
#include <vector>

namespace velkor {

// One name of a `from module import name [as alias]`.
struct ImportedName {
    const char* name;
    const char* alias = nullptr; // bound under `name` when null
};

// One import of the binding table: `from module import names...`, or `import module`
// when no names are given.
struct Import {
    const char* module;
    std::vector<ImportedName> names = {};
};

struct ModuleDef {
    const char* name; // the full dotted name
    const char* doc;
    SignatureLine signature_lines = SignatureLine::Typed; // of the operations' __doc__
    std::vector<Import> imports;
    void (*setup)(const Globals&) =
        nullptr; // objects made after the imports, before the operations
    std::vector<FunctionDef> functions = {};
};

// The module initialiser's body: multi-phase initialisation of `def`. A module can be
// initialised in one interpreter of the process and once only.
PyObject* init_module(const ModuleDef& def);

// Binds `value` under `name` in the module namespace.
void bind(const Globals& globals, const char* name, const Ref& value);

// class name(*bases): members, as the statement runs at module level: the metaclass and the
// class body's namespace are those the bases ask for (an Enum's members become its
// members), the class gets the module's name and its own as __qualname__, and is bound
// under `name`.
struct Member {
    const char* name;
    Ref value;
};
Ref define_class(const Globals& globals, const char* name, std::initializer_list<Ref> bases,
                 std::initializer_list<Member> members);

} // namespace velkor

#define VELKOR_MODULE(short_name, definition)                                                      \
    PyMODINIT_FUNC PyInit_##short_name(void) {                                                     \
        return velkor::init_module(definition);                                                    \
    }
