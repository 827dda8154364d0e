// Owned references to Python objects, and Python errors carried as C++ exceptions.
#pragma once

#include "velkor/names.hpp"

#include <source_location>
#include <utility>

namespace velkor {

// Throws the interpreter's current error (see throw_current below).
[[noreturn]] void throw_raised();

// An owned (strong) reference. Empty only when default-constructed or moved from.
class Ref {
  public:
    Ref() = default;
    static Ref steal(PyObject* object) { // takes over a new reference; null means a raised error
        if (!object)
            throw_raised();
        return Ref(object);
    }
    static Ref borrow(PyObject* object) { // adds a reference of its own
        Py_XINCREF(object);
        return Ref(object);
    }
    Ref(const Ref& other) : object_(other.object_) { Py_XINCREF(object_); }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

    template <Literal Text>
    Ref attr(Name<Text>) const {
        return steal(PyObject_GetAttr(object_, Name<Text>::object()));
    }
    Ref attr(const Ref& name) const;
    template <Literal Text>
    bool has_attr(Name<Text>) const {
        return has_attr(Name<Text>::object());
    }
    bool has_attr(PyObject* name) const;

    // f(a, b, kw("name"_n, c)): positional arguments first, then keywords in the given order.
    template <class... Args>
    Ref operator()(Args&&... args) const;

    // obj.method("name"_n)(args...) is obj.attr("name"_n)(args...) as Python's `obj.name(args)`
    // runs it: the attribute is looked up first, then the arguments are made and the call is
    // made, and a function found on the type is called with obj in front of the arguments
    // instead of through a bound method made for the call.
    class Method;
    template <Literal Text>
    Method method(Name<Text>) const;
    Method method(PyObject* name) const;

  private:
    explicit Ref(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

// A raised Python exception, fetched out of the interpreter and normalised: type, value and
// traceback travel unchanged (the value keeps its context and cause) until restored.
class Error {
  public:
    static Error fetch(); // takes the interpreter's current error; there must be one
    static Error from_value(Ref exception);
    void restore() const; // hands the error back to the interpreter

    const Ref& type() const { return type_; }
    const Ref& value() const { return value_; }
    const Ref& traceback() const { return traceback_; }
    bool matches(PyObject* exception_class) const;

  private:
    Ref type_, value_, traceback_;
};

// For a `catch (...)` where C++ code returns into the interpreter: the exception in flight
// becomes the raised Python error (a failed C++ allocation a MemoryError), so that no C++
// exception ever unwinds into the interpreter's C frames.
void raise_in_flight() noexcept;

// Throws the interpreter's current error; for C API calls that failed.
[[noreturn]] void throw_current();
// Raises `exception_class(message)`; the message is formatted like PyErr_Format.
[[noreturn]] void raise(PyObject* exception_class, const char* format, ...);
// The class of an error a body raises, and where it raises it: the line goes into the
// running coroutine's frame, so tracebacks show it.
struct Raising {
    Raising(const Ref& exception_class,
            std::source_location where = std::source_location::current())
        : exception_class(exception_class), where(where) {}
    const Ref& exception_class;
    std::source_location where;
};
// Builds `exception_class(*args)` and raises it with no cause attached. As Python's `raise`
// does, a class that makes something other than an exception raises TypeError instead.
template <class... Args>
[[noreturn]] void raise_new(Raising exception_class, Args&&... args);

// Checks a C API result: null means the call raised.
inline PyObject* check(PyObject* result) {
    if (!result)
        throw_current();
    return result;
}
inline int check(int result) {
    if (result < 0)
        throw_current();
    return result;
}

// Raises `exception` as a handler of `caught` does in Python: `caught` becomes its
// implicit context (__context__), no cause is attached.
[[noreturn]] void raise_while_handling(const Error& caught, Ref exception);

// While alive, `caught` is the error being handled, as in the body of an `except`
// clause: any error raised meanwhile gets it as its implicit context. Not for holding
// across a suspension.
class Handling {
  public:
    explicit Handling(const Error& caught);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

  private:
    PyObject* outer_; // the error handled before, if any
};

// The line of the body in whose source `where` is, noted in the running coroutine's frame;
// other places (the runtime's own headers, no frame running) are passed over.
void note_line(const std::source_location& where);

} // namespace velkor
