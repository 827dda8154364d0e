/*
 * Bridges Python errors and C++ exceptions: a pending Python error is fetched into an Error and
 * thrown, and raise_in_flight turns the C++ exception being handled back into a pending Python
 * error. Handling sets the interpreter's handled exception for a scope, so new errors get it as
 * their context.
 */
#include "velkor/ref.hpp"

#include <cstdarg>
#include <exception>
#include <new>

namespace velkor {

void throw_raised() {
    throw_current();
}

Ref Ref::attr(const Ref& name) const {
    return steal(PyObject_GetAttr(object_, name.get()));
}

bool Ref::has_attr(PyObject* name) const {
    PyObject* value = nullptr;
    int found = check(_PyObject_LookupAttr(object_, name, &value));
    Py_XDECREF(value);
    return found == 1;
}

Error Error::fetch() {
    PyObject *type, *value, *traceback;
    // With no error pending, a SystemError is raised and fetched so there is something to report.
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) {
        PyErr_SetString(PyExc_SystemError, "error expected but none was raised");
        PyErr_Fetch(&type, &value, &traceback);
    }
    // Normalizing makes value an exception instance; the traceback is attached to it so the value
    // alone carries it.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback)
        PyException_SetTraceback(value, traceback);
    Error error;
    error.type_ = Ref::steal(type);
    error.value_ = Ref::steal(value);
    // borrow takes its own reference, so the fetched one is released next; traceback_ stays empty
    // when there was no traceback.
    error.traceback_ = Ref::borrow(traceback);
    Py_XDECREF(traceback);
    return error;
}

Error Error::from_value(Ref exception) {
    if (!PyExceptionInstance_Check(exception.get()))
        raise(PyExc_TypeError, "exceptions must derive from BaseException");
    Error error;
    error.type_ = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())));
    if (PyObject* traceback = PyException_GetTraceback(exception.get()))
        error.traceback_ = Ref::steal(traceback);
    error.value_ = std::move(exception);
    return error;
}

void Error::restore() const {
    // PyErr_Restore takes ownership, so each field is copied before release, and this Error stays
    // intact.
    PyErr_Restore(Ref(type_).release(), Ref(value_).release(), Ref(traceback_).release());
}

// Must run inside a catch block; outside one, the bare throw finds nothing to rethrow.
void raise_in_flight() noexcept {
    try {
        // Error is tried first so that Python errors pass through unchanged. bad_alloc comes
        // before std::exception because it derives from it.
        throw;
    } catch (const Error& error) {
        error.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& failure) {
        PyErr_SetString(PyExc_SystemError, failure.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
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
    if (!PyExceptionInstance_Check(exception.get())) {
        Handling handling(caught); // the TypeError gets `caught` as its context
        raise(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    // Re-raising the caught exception itself leaves its context alone, so an exception never
    // becomes its own context.
    if (exception.get() != caught.value().get())
        PyException_SetContext(exception.get(), Ref(caught.value()).release());
    throw Error::from_value(std::move(exception));
}

// Saves the handled exception as a new reference and restores it in the destructor, so nested
// scopes unwind in order.
Handling::Handling(const Error& caught) : outer_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(caught.value().get());
}

Handling::~Handling() {
    PyErr_SetHandledException(outer_);
    Py_XDECREF(outer_);
}

} // namespace velkor
