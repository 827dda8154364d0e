#include "velkor/context.hpp"

namespace velkor {

namespace {

// The special method `name` of the manager's type, bound to the manager, as the host's
// `with` statement finds it.
Ref lookup_special(const Ref& manager, const char* name) {
    PyObject* descriptor = _PyType_Lookup(Py_TYPE(manager.get()), interned(name));
    if (!descriptor) {
        if (PyErr_Occurred())
            throw_current();
        raise(PyExc_AttributeError, "'%.100s' object has no attribute '%s'",
              Py_TYPE(manager.get())->tp_name, name);
    }
    descrgetfunc bind = Py_TYPE(descriptor)->tp_descr_get;
    if (!bind)
        return Ref::borrow(descriptor);
    return Ref::steal(
        bind(descriptor, manager.get(), reinterpret_cast<PyObject*>(Py_TYPE(manager.get()))));
}

} // namespace

ContextMethods::ContextMethods(const Ref& manager, const char* enter_name, const char* exit_name)
    : exit_(lookup_special(manager, exit_name)) {
    enter_ = lookup_special(manager, enter_name);
}

Ref ContextMethods::enter() const {
    return enter_();
}

Ref ContextMethods::exit() const {
    return exit_(none(), none(), none());
}

Ref ContextMethods::exit(const Error& error) const {
    Handling handling(error); // the exit runs as inside an `except` clause for the error
    return exit_(error.type(), error.value(), error.traceback() ? error.traceback() : none());
}

} // namespace velkor
