#include "velkor/object.hpp"

#include <cstdarg>
#include <string>

#include <frameobject.h>

namespace velkor {

Ref Ref::steal(PyObject* object) {
    return Ref(check(object));
}

Ref Ref::borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
}

Ref Ref::attr(const char* name) const {
    return steal(PyObject_GetAttrString(object_, name));
}

Ref Ref::attr(const Ref& name) const {
    return steal(PyObject_GetAttr(object_, name.get()));
}

bool Ref::has_attr(const char* name) const {
    PyObject* value = nullptr;
    int found =
        check(_PyObject_LookupAttr(object_, Ref::steal(PyUnicode_FromString(name)).get(), &value));
    Py_XDECREF(value);
    return found == 1;
}

Error Error::fetch() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) {
        PyErr_SetString(PyExc_SystemError, "error expected but none was raised");
        PyErr_Fetch(&type, &value, &traceback);
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback)
        PyException_SetTraceback(value, traceback);
    Error error;
    error.type_ = Ref::steal(type);
    error.value_ = Ref::steal(value);
    error.traceback_ = Ref::borrow(traceback);
    Py_XDECREF(traceback);
    return error;
}

Error Error::from_value(Ref exception) {
    Error error;
    error.type_ = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())));
    if (PyObject* traceback = PyException_GetTraceback(exception.get()))
        error.traceback_ = Ref::steal(traceback);
    error.value_ = std::move(exception);
    return error;
}

void Error::restore() const {
    PyErr_Restore(Ref(type_).release(), Ref(value_).release(), Ref(traceback_).release());
}

bool Error::matches(PyObject* exception_class) const {
    return PyErr_GivenExceptionMatches(type_.get(), exception_class);
}

void throw_current() {
    throw Error::fetch();
}

void raise(PyObject* exception_class, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    PyErr_FormatV(exception_class, format, arguments);
    va_end(arguments);
    throw_current();
}

void raise_while_handling(const Error& caught, Ref exception) {
    if (exception.get() != caught.value().get())
        PyException_SetContext(exception.get(), Ref(caught.value()).release());
    throw Error::from_value(std::move(exception));
}

Handling::Handling(const Error& caught) : outer_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(caught.value().get());
}

Handling::~Handling() {
    PyErr_SetHandledException(outer_);
    Py_XDECREF(outer_);
}

void add_traceback_entry(const char* function_name, const Ref& globals) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // The module's source, as named in tracebacks: velkor_api/python_api/sync/vantel.cpp
    std::string file_name = "<unknown>";
    if (PyObject* module_name = PyDict_GetItemString(globals.get(), "__name__"))
        if (const char* dotted = PyUnicode_AsUTF8(module_name)) {
            file_name = dotted;
            for (char& c : file_name)
                c = c == '.' ? '/' : c;
            file_name += ".cpp";
        }
    PyErr_Clear();
    PyCodeObject* code = PyCode_NewEmpty(file_name.c_str(), function_name, 0);
    PyFrameObject* frame =
        code ? PyFrame_New(PyThreadState_Get(), code, globals.get(), nullptr) : nullptr;
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    if (frame)
        PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

Ref none() {
    return Ref::borrow(Py_None);
}
Ref boolean(bool value) {
    return Ref::borrow(value ? Py_True : Py_False);
}
Ref integer(long long value) {
    return Ref::steal(PyLong_FromLongLong(value));
}
Ref str(std::string_view text) {
    return Ref::steal(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref tuple(std::initializer_list<Ref> items) {
    Ref result = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const Ref& item : items)
        PyTuple_SET_ITEM(result.get(), i++, Ref(item).release());
    return result;
}

Ref list() {
    return Ref::steal(PyList_New(0));
}
void append(const Ref& list, const Ref& item) {
    check(PyList_Append(list.get(), item.get()));
}

Ref join(std::initializer_list<Ref> texts) {
    Ref parts = tuple(texts);
    return Ref::steal(PyUnicode_Join(Ref::steal(PyUnicode_FromString("")).get(), parts.get()));
}

Ref text(const Ref& object) {
    return Ref::steal(PyObject_Str(object.get()));
}

Ref type_name(const Ref& object) {
    return Ref::steal(PyType_GetName(Py_TYPE(object.get())));
}

bool is_none(const Ref& object) {
    return object.get() == Py_None;
}
bool truthy(const Ref& object) {
    return check(PyObject_IsTrue(object.get())) == 1;
}

// `a == b` as Python evaluates it in an `if`: the comparison's result, then its truth.
bool eq(const Ref& a, const Ref& b) {
    return truthy(Ref::steal(PyObject_RichCompare(a.get(), b.get(), Py_EQ)));
}
bool ne(const Ref& a, const Ref& b) {
    return truthy(Ref::steal(PyObject_RichCompare(a.get(), b.get(), Py_NE)));
}

bool isinstance(const Ref& object, PyObject* cls) {
    return check(PyObject_IsInstance(object.get(), cls)) == 1;
}

Ref iter(const Ref& iterable) {
    return Ref::steal(PyObject_GetIter(iterable.get()));
}

Ref next(const Ref& iterator) {
    PyObject* item = PyIter_Next(iterator.get());
    if (!item && PyErr_Occurred())
        throw_current();
    return item ? Ref::steal(item) : Ref();
}

Ref getitem(const Ref& mapping, const Ref& key) {
    return Ref::steal(PyObject_GetItem(mapping.get(), key.get()));
}

namespace detail {
Ref call(PyObject* callable, PyObject* const* stack, size_t positional, PyObject* keyword_names) {
    return Ref::steal(PyObject_Vectorcall(callable, stack, positional, keyword_names));
}
} // namespace detail

} // namespace velkor
