// Module initialisation: the binding table of outside imports, module-level objects,
// then the operations, all made in the module namespace at import.
#pragma once

#include "velkor/function.hpp"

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

} // namespace velkor

#define VELKOR_MODULE(short_name, definition)                                                      \
    PyMODINIT_FUNC PyInit_##short_name(void) {                                                     \
        return velkor::init_module(definition);                                                    \
    }
