/*
 * Turns a ModuleDef into a multi-phase Python extension module. init_module records the definition
 * and hands the interpreter python_def. The create slot of python_def makes a plain module object
 * named from the spec, and its exec slot fills that module's dictionary. Execution warns on a
 * minor-version mismatch, readies the function and coroutine types, runs the definition's imports,
 * its setup hook and then binds each function, in that order, so imported names are already in
 * globals when setup and functions are made. The file-level state pins the module to the first
 * interpreter that creates it and to the first module object executed.
 */
#include "velkor/module.hpp"

namespace velkor {

namespace {

// Each extension module links its own copy of the runtime, so these belong to one module.
const ModuleDef* module_def = nullptr;
// -1 until create_module first runs; after that, the ID of that interpreter, which is never reset.
int64_t owner_interpreter = -1;
PyObject* initialised_module = nullptr; // borrowed: the module object once executed

void warn_if_other_python() {
    // Dropping the low 16 bits keeps major and minor only, so 3.12.1 against 3.12.4 passes while
    // 3.11 against 3.12 warns.
    const unsigned long running = Py_Version >> 16;
    const unsigned long built = PY_VERSION_HEX >> 16;
    // If the warning call fails, for example when warnings are turned into errors, check receives
    // its failure.
    if (running != built)
        check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                               "compile time Python version %d.%d of module '%s' does not match "
                               "runtime version %s",
                               PY_MAJOR_VERSION, PY_MINOR_VERSION, module_def->name,
                               Py_GetVersion()));
}

// An entry with no names acts like `import m`, binding the imported object under the entry's
// module string as given. Otherwise it acts like `from m import a as b`: it imports with a
// fromlist, then reads each name as an attribute.
void import_into(const Globals& globals, const Import& entry) {
    if (entry.names.empty()) {
        Ref module = Ref::steal(PyImport_ImportModule(entry.module));
        bind(globals, entry.module, module);
        return;
    }
    // The tuple takes each name string through release(), so fromlist owns them all.
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(entry.names.size())));
    for (size_t i = 0; i < entry.names.size(); ++i)
        PyTuple_SET_ITEM(fromlist.get(), i, str(entry.names[i].name).release());
    // Level 0 makes this an absolute import.
    Ref module = Ref::steal(
        PyImport_ImportModuleLevel(entry.module, globals.dict().get(), nullptr, fromlist.get(), 0));
    for (const ImportedName& name : entry.names) {
        PyObject* value = nullptr;
        // A missing attribute gives 0 with no exception set, so it reaches the branch below
        // instead of throwing here.
        check(_PyObject_LookupAttr(module.get(), str(name.name).get(), &value));
        if (!value) {
            PyObject* file =
                PyModule_Check(module.get()) ? PyModule_GetFilenameObject(module.get()) : nullptr;
            // Without a filename, whether from a failed lookup or from a non-module, the lookup
            // error is cleared and None is shown as the path.
            if (!file)
                PyErr_Clear();
            Ref message =
                Ref::steal(PyUnicode_FromFormat("cannot import name '%s' from '%s' (%S)", name.name,
                                                entry.module, file ? file : Py_None));
            // Matches Python's own from-import failure, an ImportError with name and path, which
            // throw_current then throws as a C++ exception.
            PyErr_SetImportError(message.get(), str(entry.module).get(), file ? file : Py_None);
            Py_XDECREF(file);
            throw_current();
        }
        // The lookup returned a new reference, which steal adopts; an alias, when present, is used
        // instead of the imported name.
        bind(globals, name.alias ? name.alias : name.name, Ref::steal(value));
    }
}

// Create slot. A second interpreter in the same process gets ImportError before any module object
// is made.
PyObject* create_module(PyObject* spec, PyModuleDef*) {
    int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    // A negative ID means the lookup failed with an error already set.
    if (interpreter < 0)
        return nullptr;
    if (owner_interpreter == -1) {
        owner_interpreter = interpreter;
    } else if (owner_interpreter != interpreter) {
        PyErr_SetString(PyExc_ImportError, "Interpreter change detected - this module can only "
                                           "be loaded into one interpreter per process.");
        return nullptr;
    }
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name)
        return nullptr;
    // PyModule_NewObject does not consume the name, so the reference from the spec is released
    // right after.
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    return module;
}

// Exec slot: returns 0 on success, or -1 with a Python error set, as the slot protocol requires.
int execute_module(PyObject* module) {
    // Executing the same module object again does nothing. Any other module object is refused,
    // since the file-level state tracks only one.
    if (initialised_module) {
        if (initialised_module == module)
            return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     module_def->name);
        return -1;
    }
    try {
        warn_if_other_python();
        ready_function_type();
        ready_coroutine_types();
        Globals globals(Ref::borrow(PyModule_GetDict(module)));
        for (const Import& entry : module_def->imports)
            import_into(globals, entry);
        if (module_def->setup)
            module_def->setup(globals);
        // The asyncio marker is imported at most once, and only when some function is a coroutine;
        // otherwise it stays empty.
        Ref coroutine_marker;
        for (const FunctionDef& function : module_def->functions) {
            if (function.kind == FunctionDef::Kind::Coroutine && !coroutine_marker)
                coroutine_marker =
                    Ref::steal(PyImport_ImportModule("asyncio.coroutines")).attr("_is_coroutine"_n);
            bind(globals, function.name,
                 make_function(function, str(module_def->name), globals.dict(), coroutine_marker,
                               module_def->signature_lines));
        }
    } catch (...) {
        // Turns the C++ exception being handled into the pending Python error that the -1 result
        // reports.
        raise_in_flight();
        return -1;
    }
    // Set only after every step succeeded, so a failed execution does not mark the module as
    // initialised.
    initialised_module = module;
    return 0;
}

// The zero entry terminates the slot array.
PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(execute_module)},
    {0, nullptr},
};

// init_module fills in the name and doc. An m_size of 0 means there is no per-module state.
PyModuleDef python_def = {
    PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

} // namespace

void bind(const Globals& globals, const char* name, const Ref& value) {
    check(PyDict_SetItemString(globals.dict().get(), name, value.get()));
}

// Builds a class the way a `class` statement does. types.prepare_class picks the metaclass and
// namespace, and __module__ and __qualname__ are set before the members, so a member with either
// name overrides them. The metaclass is then called and the class is bound in globals.
Ref define_class(const Globals& globals, const char* name, std::initializer_list<Ref> bases,
                 std::initializer_list<Member> members) {
    Ref class_bases = tuple(bases);
    Ref prepared = Ref::steal(PyImport_ImportModule("types"))
                       .attr("prepare_class"_n)(name, class_bases); // (metaclass, body, keywords)
    Ref metaclass = getitem(prepared, integer(0));
    Ref body = getitem(prepared, integer(1));
    auto set = [&body](const char* key, const Ref& value) {
        check(PyObject_SetItem(body.get(), str(key).get(), value.get()));
    };
    set("__module__", globals["__name__"_n]);
    set("__qualname__", str(name));
    for (const Member& member : members)
        set(member.name, member.value);
    Ref made = metaclass(name, class_bases, body);
    bind(globals, name, made);
    return made;
}

// Its result is what a PyInit function returns. module_def is set here because both slots read it.
PyObject* init_module(const ModuleDef& def) {
    module_def = &def;
    python_def.m_name = def.name;
    python_def.m_doc = def.doc;
    return PyModuleDef_Init(&python_def);
}

} // namespace velkor
