// Owned references to Python objects, Python errors carried as C++ exceptions,
// and the few object operations the modules need, spelled the way Python spells them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velkor {

// An owned (strong) reference. Empty only when default-constructed or moved from.
class Ref {
  public:
    Ref() = default;
    static Ref steal(PyObject* object);  // takes over a new reference; null means a raised error
    static Ref borrow(PyObject* object); // adds a reference of its own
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

    Ref attr(const char* name) const;
    Ref attr(const Ref& name) const;
    bool has_attr(const char* name) const;

    // f(a, b, kw("name", c)): positional arguments first, then keywords in the given order.
    template <class... Args>
    Ref operator()(Args&&... args) const;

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

// Throws the interpreter's current error; for C API calls that failed.
[[noreturn]] void throw_current();
// Raises `exception_class(message)`; the message is formatted like PyErr_Format.
[[noreturn]] void raise(PyObject* exception_class, const char* format, ...);
// Builds `exception_class(*args)` and raises it with no cause attached.
template <class... Args>
[[noreturn]] void raise_new(const Ref& exception_class, Args&&... args);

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

// With an error set: adds an entry for the C++ body `function_name` of the module whose
// namespace is `globals` to the error's traceback, so tracebacks show the operations an
// error came out of.
void add_traceback_entry(const char* function_name, const Ref& globals);

// Values.
Ref none();
Ref boolean(bool value);
Ref integer(long long value);
Ref str(std::string_view text);
Ref tuple(std::initializer_list<Ref> items);
Ref list();
void append(const Ref& list, const Ref& item);
Ref join(std::initializer_list<Ref> texts); // "".join(texts)
Ref text(const Ref& object);                // str(object)
Ref type_name(const Ref& object);           // type(object).__name__

// Tests.
bool is_none(const Ref& object);
bool truthy(const Ref& object); // bool(object)
bool eq(const Ref& a, const Ref& b);
bool ne(const Ref& a, const Ref& b);
bool isinstance(const Ref& object, PyObject* cls);

// Protocols.
Ref iter(const Ref& iterable);
Ref next(const Ref& iterator); // empty Ref when exhausted
Ref getitem(const Ref& mapping, const Ref& key);

// A keyword argument of a call.
struct Kw {
    const char* name;
    Ref value;
};
inline Kw kw(const char* name, Ref value) {
    return Kw{name, std::move(value)};
}

namespace detail {
inline Ref as_argument(const Ref& value) {
    return value;
}
inline Ref as_argument(Ref&& value) {
    return std::move(value);
}
inline Ref as_argument(const char* text) {
    return str(text);
}
Ref call(PyObject* callable, PyObject* const* stack, size_t positional, PyObject* keyword_names);
} // namespace detail

template <class... Args>
Ref Ref::operator()(Args&&... args) const {
    constexpr size_t count = sizeof...(Args);
    Ref values[count + 1];
    const char* names[count + 1] = {};
    size_t n = 0, keywords = 0;
    [[maybe_unused]] auto collect = [&](auto&& arg) {
        using T = std::decay_t<decltype(arg)>;
        if constexpr (std::is_same_v<T, Kw>) {
            names[keywords++] = arg.name;
            values[n++] = arg.value;
        } else {
            values[n++] = detail::as_argument(std::forward<decltype(arg)>(arg));
        }
    };
    (collect(std::forward<Args>(args)), ...);
    PyObject* stack[count + 1] = {};
    for (size_t i = 0; i < n; ++i)
        stack[i] = values[i].get();
    Ref keyword_names;
    if (keywords) {
        keyword_names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords)));
        for (size_t i = 0; i < keywords; ++i)
            PyTuple_SET_ITEM(keyword_names.get(), i, check(PyUnicode_InternFromString(names[i])));
    }
    return detail::call(object_, stack, n - keywords, keyword_names.get());
}

template <class... Args>
[[noreturn]] void raise_new(const Ref& exception_class, Args&&... args) {
    throw Error::from_value(exception_class(std::forward<Args>(args)...));
}

} // namespace velkor
