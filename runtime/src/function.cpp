/*
 * Implements a Python-callable type whose body is C++. make_function turns a FunctionDef into a
 * FunctionObject that carries annotations, a defaults tuple, a code object that is never executed,
 * and a generated doc string. A call goes through function_vectorcall. It binds the arguments with
 * bind, then applies each parameter's Rule through apply_rule. A plain body runs directly; a
 * coroutine or generator body is handed to make_coroutine or make_generator along with the
 * frame_origin data. C++ exceptions become the pending Python error through raise_in_flight.
 * FunctionType has to pass PyType_Ready in ready_function_type before make_function allocates
 * instances.
 */
#include "velkor/function.hpp"

#include <structmember.h>

#include <cstring>
#include <string>

namespace velkor {

PyObject* Globals::lookup(PyObject* name, NameCache& cache) const {
    PyObject* dict = dict_.get();
    // The version tag is read before the lookup, so a cache entry never records a version newer
    // than the one its value was found under.
    const uint64_t version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    PyObject* value = PyDict_GetItemWithError(dict, name);
    // A null result with no error set means the name is absent, which becomes NameError. A null
    // result with an error set means the lookup itself raised, and that error is propagated.
    if (!value) {
        if (PyErr_Occurred())
            throw_current();
        raise(PyExc_NameError, "name '%U' is not defined", name);
    }
    // The cache is only filled on success. It keeps the dict, the version seen before the lookup,
    // and the value borrowed from the dict.
    cache = {dict, version, value};
    return value;
}

// ---------------------------------------------------------------------------
// Argument rules

namespace {

// WrongType leaves no error set, so the caller can word the message. Failed means the Python error
// is already pending.
enum class Checked { Passed, WrongType, Failed }; // Failed: a conversion raised

// Applies `rule` to `value`, converting it in place where the rule converts. It reports rather
// than throws: a refused argument is a common, cheap outcome of a call, and a C++ exception
// costs microseconds.
Checked apply_rule(Rule rule, Ref& value) {
    PyObject* object = value.get();
    switch (rule) {
    case Rule::Unchecked:
        return Checked::Passed;
    case Rule::Int: {
        // Only an exact int passes untouched. True is not an exact int but is a number, so
        // PyNumber_Long replaces it with 1; 3.7 becomes 3; "5" is not a number and is refused.
        if (PyLong_CheckExact(object))
            return Checked::Passed;
        if (!PyNumber_Check(object))
            return Checked::WrongType;
        PyObject* converted = PyNumber_Long(object);
        if (!converted)
            return Checked::Failed;
        value = Ref::steal(converted);
        return Checked::Passed;
    }
    case Rule::Bool: {
        // Any object passes as long as truth-testing succeeds, and it is replaced by the bool: []
        // becomes False. Only an exception from the truth test fails.
        int truth = PyObject_IsTrue(object);
        if (truth < 0)
            return Checked::Failed;
        value = boolean(truth);
        return Checked::Passed;
    }
    case Rule::OptionalBool:
        // No conversion happens here. 1 or 0 is refused, not turned into a bool.
        return object == Py_None || object == Py_True || object == Py_False ? Checked::Passed
                                                                            : Checked::WrongType;
    case Rule::Str:
        // Exact check, so instances of str subclasses are refused.
        return PyUnicode_CheckExact(object) ? Checked::Passed : Checked::WrongType;
    case Rule::OptionalStr:
        return object == Py_None || PyUnicode_CheckExact(object) ? Checked::Passed
                                                                 : Checked::WrongType;
    }
    // Reached only for a rule value outside the enum, which passes.
    return Checked::Passed;
}

// An argument's rule at the call: false with the TypeError set when refused.
bool apply_param_rule(const Param& param, Ref& value) {
    // On Failed, the conversion's own exception stays pending, unchanged.
    switch (apply_rule(param.rule, value)) {
    case Checked::Passed:
        return true;
    case Checked::WrongType:
        PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %s)",
                     param.name, rule_names(param.rule).type, Py_TYPE(value.get())->tp_name);
        return false;
    case Checked::Failed:
        return false;
    }
    return true;
}

// Every caller passes a non-Required fallback. Only Int carries a value, and the other kinds give
// None.
Ref default_value(const Default& fallback) {
    return fallback.kind == Default::Kind::Int ? integer(fallback.value) : none();
}

// Host-style name lists. ['a'] gives "'a'", ['a','b'] gives "'a' and 'b'", and ['a','b','c'] gives
// "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size())
            text += "and ";
        text += std::string("'") + names[i] + "'";
    }
    return text;
}

// Binds a vectorcall's arguments to the parameters, with the host's TypeErrors for a
// wrong count, an unknown or repeated keyword and a missing argument; then applies the
// argument rules: the integer conversions first, then the other checks, each in
// parameter order, so the first failure reported is the first in that order. A refusal
// returns nothing with the TypeError set.
bool bind(const FunctionDef& def, Args& bound, PyObject* const* args, size_t positional,
          PyObject* keywords) {
    const size_t count = def.params.size();
    const char* name = def.name;
    // minimum counts parameters with no default. With three parameters, one of them defaulted, and
    // four passed, the message is "f() takes from 2 to 3 positional arguments but 4 were given".
    // The singular "argument" appears only when exactly one parameter is required and there are no
    // defaults.
    if (positional > count) {
        size_t minimum = 0;
        for (const Param& param : def.params)
            minimum += param.fallback.kind == Default::Kind::Required;
        std::string takes =
            minimum == count ? std::to_string(count)
                             : "from " + std::to_string(minimum) + " to " + std::to_string(count);
        PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given", name,
                     takes.c_str(), (minimum == count && count == 1) ? "" : "s",
                     static_cast<Py_ssize_t>(positional), positional == 1 ? "was" : "were");
        return false;
    }
    // An empty Ref in a slot means the parameter has not been bound yet.
    auto values = [&bound](size_t index) -> Ref& { return bound.value(index); };
    // Positional arguments are bound first, so a keyword naming a parameter already filled by
    // position is caught as a duplicate just below.
    for (size_t i = 0; i < positional; ++i)
        values(i) = Ref::borrow(args[i]);
    Py_ssize_t keyword_count = keywords ? PyTuple_GET_SIZE(keywords) : 0;
    // Under the vectorcall convention, keyword values follow the positional ones in args, and
    // keywords holds their names in the same order.
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(keywords, k);
        size_t index = 0;
        // A linear search by name. The compare returns 0 on a match, which ends the loop.
        while (index < count && PyUnicode_CompareWithASCIIString(keyword, def.params[index].name))
            ++index;
        if (index == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name,
                         keyword);
            return false;
        }
        if (values(index)) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", name,
                         keyword);
            return false;
        }
        values(index) = Ref::borrow(args[positional + k]);
    }
    std::vector<const char*> missing;
    // An unfilled required parameter is collected so that every missing name is reported at once.
    // An unfilled optional parameter gets its default.
    for (size_t i = 0; i < count; ++i) {
        if (values(i))
            continue;
        if (def.params[i].fallback.kind == Default::Kind::Required)
            missing.push_back(def.params[i].name);
        else
            values(i) = default_value(def.params[i].fallback);
    }
    // For example, "f() missing 2 required positional arguments: 'a' and 'b'".
    if (!missing.empty()) {
        PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s", name,
                     static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "" : "s",
                     quoted_list(missing).c_str());
        return false;
    }
    for (size_t i = 0; i < count; ++i)
        if (def.params[i].rule == Rule::Int && !apply_param_rule(def.params[i], values(i)))
            return false;
    // Int rules were applied in the pass above, and Unchecked always passes, so this pass skips
    // both.
    for (size_t i = 0; i < count; ++i) {
        const Rule rule = def.params[i].rule;
        if (rule != Rule::Int && rule != Rule::Unchecked &&
            !apply_param_rule(def.params[i], values(i)))
            return false;
    }
    return true;
}

} // namespace

// A None result bypasses the rule entirely, even for Str or Int. Otherwise the possibly converted
// value is returned: an Int rule turns a returned True into 1.
Ref check_result(Rule rule, Ref value) {
    if (is_none(value))
        return value;
    switch (apply_rule(rule, value)) {
    case Checked::Passed:
        return value;
    case Checked::WrongType:
        raise(PyExc_TypeError, "Expected %s, got %s", rule_names(rule).type,
              Py_TYPE(value.get())->tp_name);
    case Checked::Failed:
        throw_current();
    }
    return value;
}

// ---------------------------------------------------------------------------
// The function object

namespace {

// vectorcall sits right after the header, and tp_vectorcall_offset points at it. def is a plain
// pointer, so the FunctionDef must outlive the object. name, qualname, module and doc are released
// only in dealloc, while the other object fields take part in GC traversal and clearing.
struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionDef* def;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;
    PyObject* defaults;
    PyObject* globals;
    PyObject* code;
    PyObject* coroutine_marker; // asyncio's _is_coroutine, for coroutine functions only
    PyObject* dict;
    PyObject* weakrefs;
};

// Only valid for objects of FunctionType.
FunctionObject* as_function(PyObject* self) {
    return reinterpret_cast<FunctionObject*>(self);
}

// Gathers the function's names, code object, globals and the def's source file name for
// make_coroutine and make_generator.
FrameOrigin frame_origin(FunctionObject* function) {
    return {function->name, function->qualname, function->code, function->globals,
            function->def->where.file_name()};
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* keywords) {
    FunctionObject* function = as_function(self);
    const FunctionDef& def = *function->def;
    // in_body becomes true only on the plain path. A traceback entry naming this function is
    // therefore added only for errors raised by a plain body, not for binding errors or for
    // failures creating a coroutine or generator.
    bool in_body = false; // errors of the binding are the caller's, not the body's
    try {
        Args bound(def.params.size());
        // PyVectorcall_NARGS strips the offset flag from nargsf, leaving the positional count.
        if (!bind(def, bound, args, PyVectorcall_NARGS(nargsf), keywords))
            return nullptr; // refused, with the TypeError set
        Globals globals(Ref::borrow(function->globals));
        switch (def.kind) {
        case FunctionDef::Kind::Plain: {
            in_body = true;
            detail::NoFrameRunning no_frame; // what it keeps is not a caller's frame's
            // release hands the body's new reference to the caller.
            return def.plain(globals, bound).release();
        }
        case FunctionDef::Kind::Coroutine:
            // The body does not run here. The bound arguments and globals are moved into the
            // coroutine or generator and live on in it after this call returns.
            return make_coroutine(def.coroutine(std::move(globals), std::move(bound)),
                                  frame_origin(function))
                .release();
        case FunctionDef::Kind::Generator:
            return make_generator(def.generator(std::move(globals), std::move(bound)),
                                  frame_origin(function))
                .release();
        }
        return nullptr;
    } catch (...) {
        // The caught exception becomes the pending Python error before null is returned.
        raise_in_flight();
    }
    if (in_body)
        add_traceback_entry(Ref::borrow(function->code), Ref::borrow(function->globals),
                            reinterpret_cast<PyCodeObject*>(function->code)->co_firstlineno);
    return nullptr;
}

// Only the fields that can hold references back into object graphs are visited. The four
// string-like fields are left out.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* function = as_function(self);
    Py_VISIT(function->annotations);
    Py_VISIT(function->defaults);
    Py_VISIT(function->globals);
    Py_VISIT(function->code);
    Py_VISIT(function->coroutine_marker);
    Py_VISIT(function->dict);
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* function = as_function(self);
    // Py_CLEAR nulls each field before dropping it, so code run by a destructor never sees a
    // dangling pointer. This also lets dealloc call this function after the GC already has.
    Py_CLEAR(function->annotations);
    Py_CLEAR(function->defaults);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->code);
    Py_CLEAR(function->coroutine_marker);
    Py_CLEAR(function->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    // Untracking first keeps the collector from traversing an object that is being torn down.
    PyObject_GC_UnTrack(self);
    FunctionObject* function = as_function(self);
    if (function->weakrefs)
        PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_XDECREF(function->name);
    Py_XDECREF(function->qualname);
    Py_XDECREF(function->module);
    Py_XDECREF(function->doc);
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
    // Uses qualname, e.g. "<function get_x at 0x...>".
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// inspect.Signature of the parameters, their defaults and annotation texts.
PyObject* get_signature(PyObject* self, void*) {
    FunctionObject* function = as_function(self);
    try {
        Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
        Ref parameter = inspect.attr("Parameter"_n);
        Ref kind = parameter.attr("POSITIONAL_OR_KEYWORD"_n);
        Ref empty = parameter.attr("empty"_n);
        Ref parameters = list();
        for (const Param& param : function->def->params) {
            Ref fallback = param.fallback.kind == Default::Kind::Required
                               ? empty
                               : default_value(param.fallback);
            Ref annotation = param.annotation ? str(param.annotation) : empty;
            append(parameters, parameter(param.name, kind, kw("default"_n, fallback),
                                         kw("annotation"_n, annotation)));
        }
        Ref returns = function->def->returns ? str(function->def->returns) : empty;
        return inspect.attr("Signature"_n)(parameters, kw("return_annotation"_n, returns))
            .release();
    } catch (...) {
        raise_in_flight();
        return nullptr;
    }
}

// T_OBJECT reads a null field as None. __module__ and __doc__ are writable, while the rest are
// read-only.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__annotations__", T_OBJECT, offsetof(FunctionObject, annotations), READONLY, nullptr},
    {"__defaults__", T_OBJECT, offsetof(FunctionObject, defaults), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {"__code__", T_OBJECT, offsetof(FunctionObject, code), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Serves __kwdefaults__ and __closure__, since these functions have no keyword-only parameters and
// no closure.
PyObject* get_none(PyObject*, void*) {
    Py_RETURN_NONE;
}

// __name__ and __qualname__ are always strings, as on the host's functions.
void* const QUALNAME = reinterpret_cast<void*>(1);
PyObject* get_name(PyObject* self, void* which) {
    FunctionObject* function = as_function(self);
    return Py_NewRef(which ? function->qualname : function->name);
}
int set_name(PyObject* self, PyObject* value, void* which) {
    FunctionObject* function = as_function(self);
    return which ? set_name_slot(function->qualname, value, "__qualname__")
                 : set_name_slot(function->name, value, "__name__");
}

// asyncio's marker of a coroutine function, read from the type rather than the instance
// dict, so that functools.wraps does not copy it onto a synchronous wrapper.
PyObject* get_coroutine_marker(PyObject* self, void*) {
    FunctionObject* function = as_function(self);
    // Only coroutine functions store a marker. For the other kinds the attribute raises, so
    // hasattr reports False.
    if (!function->coroutine_marker) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '_is_coroutine'",
                     Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return Py_NewRef(function->coroutine_marker);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_name, set_name, nullptr, QUALNAME},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"_is_coroutine", get_coroutine_marker, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// As a class attribute, an operation binds to the instance as a function does.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    // Fetched from a class (no instance) or with None as the instance, the function itself is
    // returned. Otherwise a bound method is returned, which passes the instance as the first
    // positional argument.
    if (!instance || instance == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyTypeObject FunctionType = [] {
    PyTypeObject type{};
    // The static type starts with one reference, so it is never freed.
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
    type.tp_name = "velkor_api.function";
    type.tp_basicsize = sizeof(FunctionObject);
    type.tp_dealloc = function_dealloc;
    type.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    type.tp_repr = function_repr;
    // PyVectorcall_Call sends tp_call calls through the same vectorcall slot, so both call paths
    // bind identically.
    type.tp_call = PyVectorcall_Call;
    type.tp_getattro = PyObject_GenericGetAttr;
    type.tp_setattro = PyObject_GenericSetAttr;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    type.tp_doc = "A module-level operation whose body is C++.";
    type.tp_traverse = function_traverse;
    type.tp_clear = function_clear;
    type.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    type.tp_members = function_members;
    type.tp_getset = function_getset;
    // tp_dictoffset backs __dict__ through the generic getters in function_getset.
    type.tp_dictoffset = offsetof(FunctionObject, dict);
    type.tp_descr_get = function_descr_get;
    return type;
}();

// The code object tools read (inspect, tracebacks, task stacks): the operation's names, its
// parameters, the coroutine or generator flag, and the module's C++ source as the file, named
// after the module (velkor_api/python_api/sync/vantel.cpp). Never executed: a call goes to
// the C++ body.
Ref make_code(const FunctionDef& def, const Ref& globals) {
    std::string file_name = "<unknown>";
    // The module name "a.b.c" becomes "a/b/c.cpp". A missing or non-string __name__ leaves
    // "<unknown>", and the PyErr_Clear below drops any error that PyUnicode_AsUTF8 set.
    if (PyObject* module_name = PyDict_GetItemString(globals.get(), "__name__"))
        if (const char* dotted = PyUnicode_AsUTF8(module_name)) {
            file_name = dotted;
            for (char& c : file_name)
                c = c == '.' ? '/' : c;
            file_name += ".cpp";
        }
    PyErr_Clear();
    int first_line = static_cast<int>(def.where.line());
    // The body_lines table ends at an entry with a null name. A later matching entry overrides an
    // earlier one, and with no match the def's own line stands.
    for (const BodyLine* body = body_lines; body->name; ++body)
        if (std::strcmp(body->name, def.name) == 0)
            first_line = body->line;
    Ref empty = Ref::steal(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(file_name.c_str(), def.name, first_line)));
    Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(def.params.size())));
    for (size_t i = 0; i < def.params.size(); ++i)
        PyTuple_SET_ITEM(names.get(), i, str(def.params[i].name).release());
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (def.kind == FunctionDef::Kind::Coroutine)
        flags |= CO_COROUTINE;
    else if (def.kind == FunctionDef::Kind::Generator)
        flags |= CO_GENERATOR;
    const auto count = static_cast<long long>(def.params.size());
    // replace yields a new code object whose argument count, local count and local names are the
    // parameters. The coroutine or generator flag is set to match the def's kind.
    return empty.method("replace"_n)(kw("co_argcount"_n, integer(count)),
                                     kw("co_nlocals"_n, integer(count)), kw("co_varnames"_n, names),
                                     kw("co_flags"_n, integer(flags)));
}

// The signature line that begins the operation's __doc__, followed by its text, if any:
// "get_sync_errors(int limit: int = 10, ...) -> List[SyncStatusErrors]".
std::string doc_text(const FunctionDef& def, SignatureLine style) {
    std::string text = std::string(def.name) + "(";
    for (size_t i = 0; i < def.params.size(); ++i) {
        const Param& param = def.params[i];
        if (i > 0)
            text += ", ";
        // Typed style puts the rule's type name before each checked parameter. Plain style renders
        // the same parameter as "limit: int = 10".
        if (style == SignatureLine::Typed && param.rule != Rule::Unchecked)
            text += std::string(rule_names(param.rule).type) + " ";
        text += param.name;
        if (param.annotation)
            text += std::string(": ") + param.annotation;
        if (param.fallback.kind == Default::Kind::None)
            text += " = None";
        else if (param.fallback.kind == Default::Kind::Int)
            text += " = " + std::to_string(param.fallback.value);
    }
    text += ")";
    if (def.returns)
        text += std::string(" -> ") + def.returns;
    if (def.doc)
        text += std::string("\n\n") + def.doc;
    return text;
}

} // namespace

Ref make_function(const FunctionDef& def, const Ref& module_name, const Ref& globals,
                  const Ref& coroutine_marker, SignatureLine line) {
    // Maps each annotated parameter, plus "return", to its annotation text.
    Ref annotations = Ref::steal(PyDict_New());
    for (const Param& param : def.params)
        if (param.annotation)
            check(PyDict_SetItemString(annotations.get(), param.name, str(param.annotation).get()));
    if (def.returns)
        check(PyDict_SetItemString(annotations.get(), "return", str(def.returns).get()));

    Ref defaults = none();
    std::vector<Ref> trailing;
    // Collects every non-Required default in parameter order. Parameters (a, b=None, c=3) give the
    // tuple (None, 3); with no defaults, __defaults__ stays None.
    for (const Param& param : def.params)
        if (param.fallback.kind != Default::Kind::Required)
            trailing.push_back(default_value(param.fallback));
    if (!trailing.empty()) {
        defaults = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(trailing.size())));
        for (size_t i = 0; i < trailing.size(); ++i)
            PyTuple_SET_ITEM(defaults.get(), i, trailing[i].release());
    }

    // Everything that can throw is built before allocation, so a failure before this point leaves
    // no half-made object.
    Ref code = make_code(def, globals);
    Ref doc = str(doc_text(def, line));
    FunctionObject* function = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!function)
        throw_current();
    // Every field is filled before PyObject_GC_Track, so the collector never reads an
    // uninitialized pointer.
    function->vectorcall = function_vectorcall;
    function->def = &def;
    function->name = str(def.name).release();
    function->qualname = str(def.name).release();
    function->module = Ref(module_name).release();
    function->doc = doc.release();
    function->annotations = annotations.release();
    function->defaults = defaults.release();
    function->globals = Ref(globals).release();
    function->code = code.release();
    function->coroutine_marker =
        def.kind == FunctionDef::Kind::Coroutine ? Ref(coroutine_marker).release() : nullptr;
    function->dict = PyDict_New();
    function->weakrefs = nullptr;
    Ref result = Ref::steal(reinterpret_cast<PyObject*>(function));
    PyObject_GC_Track(result.get());
    // The dict failure is checked only after result owns the object. Throwing then frees it
    // through function_dealloc, which handles a null dict.
    if (!function->dict)
        throw_current();
    return result;
}

void ready_function_type() {
    // PyType_Ready must succeed before make_function allocates any instance.
    check(PyType_Ready(&FunctionType));
}

} // namespace velkor
