#include "velkor/context.hpp"

namespace velkor {

namespace {

// The special method `name` of the manager's type, bound to the manager, as the host's
// `with` statement finds it.
Ref lookup_special(const Ref& manager, PyObject* name) {
    PyObject* descriptor = _PyType_Lookup(Py_TYPE(manager.get()), name);
    if (!descriptor) {
        if (PyErr_Occurred())
            throw_current();
        raise(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
              Py_TYPE(manager.get())->tp_name, name);
    }
    // Held while it binds: its __get__ may rebind the class attribute it came from.
    Ref found = Ref::borrow(descriptor);
    descrgetfunc bind = Py_TYPE(descriptor)->tp_descr_get;
    if (!bind)
        return found;
    return Ref::steal(
        bind(found.get(), manager.get(), reinterpret_cast<PyObject*>(Py_TYPE(manager.get()))));
}

} // namespace

ContextMethods::ContextMethods(const Ref& manager, PyObject* enter_name, PyObject* exit_name)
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
