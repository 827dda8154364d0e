#include "velkor/context.hpp"

namespace velkor {

namespace {

// The special method `name` of the manager's type, as the host's `with` statement finds it: a
// function (a method descriptor) is called with the manager in front, anything else is bound
// to it now.
ContextMethods::Special lookup_special(const Ref& manager, PyObject* name) {
    PyTypeObject* type = Py_TYPE(manager.get());
    PyObject* descriptor = _PyType_Lookup(type, name);
    if (!descriptor) {
        if (PyErr_Occurred())
            throw_current();
        raise(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", type->tp_name, name);
    }
    // Held while it binds: its __get__ may rebind the class attribute it came from.
    Ref found = Ref::borrow(descriptor);
    if (PyType_HasFeature(Py_TYPE(descriptor), Py_TPFLAGS_METHOD_DESCRIPTOR))
        return {std::move(found), manager.get()};
    descrgetfunc bind = Py_TYPE(descriptor)->tp_descr_get;
    if (!bind)
        return {std::move(found), nullptr};
    return {Ref::steal(bind(found.get(), manager.get(), reinterpret_cast<PyObject*>(type))),
            nullptr};
}

template <class... Args>
Ref call(const ContextMethods::Special& method, Args&&... args) {
    return detail::invoke(method.callable.get(), method.self, std::forward<Args>(args)...);
}

} // namespace

ContextMethods::ContextMethods(const Ref& manager, PyObject* enter_name, PyObject* exit_name)
    : exit_(lookup_special(manager, exit_name)), enter_(lookup_special(manager, enter_name)) {}

Ref ContextMethods::enter() const {
    return call(enter_);
}

Ref ContextMethods::exit() const {
    return call(exit_, none(), none(), none());
}

Ref ContextMethods::exit(const Error& error) const {
    Handling handling(error); // the exit runs as inside an `except` clause for the error
    return call(exit_, error.type(), error.value(), error.traceback() ? error.traceback() : none());
}

} // namespace velkor
