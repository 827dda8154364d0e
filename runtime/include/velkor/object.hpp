// Owned references to Python objects, Python errors carried as C++ exceptions,
// and the few object operations the modules need, spelled the way Python spells them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velkor {

namespace detail {
// The last name made for each hash of a text's address; `fixed` when the text is a literal of
// this module, whose address alone identifies it.
struct NameEntry {
    const char* address = nullptr;
    PyObject* name = nullptr;
    bool fixed = false;
    // The last value found for the name in a namespace (Globals), valid while that dict's
    // version tag is unchanged: every change of a dict gives it a new tag, never given
    // before, so a rebinding is seen at the next lookup, and the value (borrowed from the
    // dict) is alive while the tag holds. Kept here, next to the name, to touch one line.
    PyObject* dict = nullptr;
    uint64_t version = 0;
    PyObject* value = nullptr;

    // Whether this entry holds `name`, a literal, found by its address alone.
    bool holds_literal(const char* name) const { return address == name && fixed; }
};
constexpr size_t name_slots = 512; // more than the names of one module
extern NameEntry name_table[name_slots];
inline size_t address_hash(const void* address) {
    auto bits = reinterpret_cast<uintptr_t>(address);
    return static_cast<size_t>((bits >> 3) ^ (bits >> 12));
}
inline NameEntry& name_entry(const char* name) {
    return name_table[address_hash(name) & (name_slots - 1)];
}
PyObject* interned_slow(const char* name);
} // namespace detail

// The interned Python string of a name spelled in C++ (borrowed; made on first use and kept for
// the life of the process). Names are found by their address and checked by their text, so any
// `const char*` is safe, and a string literal costs no allocation after its first use.
inline PyObject* interned(const char* name) {
    const detail::NameEntry& entry = detail::name_entry(name);
    if (entry.holds_literal(name))
        return entry.name;
    return detail::interned_slow(name);
}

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

    Ref attr(const char* name) const { return steal(PyObject_GetAttr(object_, interned(name))); }
    Ref attr(const Ref& name) const;
    bool has_attr(const char* name) const;

    // f(a, b, kw("name", c)): positional arguments first, then keywords in the given order.
    template <class... Args>
    Ref operator()(Args&&... args) const;

    // obj.method("name")(args...) is obj.attr("name")(args...) as Python's `obj.name(args)`
    // runs it: the attribute is looked up first, then the arguments are made and the call is
    // made, and a function found on the type is called with obj in front of the arguments
    // instead of through a bound method made for the call.
    class Method;
    Method method(const char* name) const;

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
// A string literal of the module is made once and shared (strings are immutable); any other
// text makes a new string.
Ref str(const char* text);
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

// [make(item) for item in iterable]
template <class Make>
Ref list_of(const Ref& iterable, Make&& make) {
    Ref items = list();
    Ref iterator = iter(iterable);
    while (Ref item = next(iterator))
        append(items, make(item));
    return items;
}

// A keyword argument of a call.
struct Kw {
    const char* name;
    Ref value;
};
inline Kw kw(const char* name, Ref value) {
    return Kw{name, std::move(value)};
}

namespace detail {
inline Ref call(PyObject* callable, PyObject* const* stack, size_t positional,
                PyObject* keyword_names) {
    return Ref::steal(PyObject_Vectorcall(callable, stack, positional, keyword_names));
}
} // namespace detail

// The tuple of keyword names `names[0..count)` of a call, made once per distinct sequence and
// kept (borrowed).
PyObject* keyword_names(const char* const* names, size_t count);

namespace detail {
// The object an argument passes: a Ref or a keyword's value is passed as it is (the temporaries
// of the calling expression outlive the call), a text is made into a str kept in `made`.
inline PyObject* argument_object(const Ref& value, Ref&) {
    return value.get();
}
inline PyObject* argument_object(const Kw& keyword, Ref&) {
    return keyword.value.get();
}
inline PyObject* argument_object(const char* text, Ref& made) {
    made = str(text);
    return made.get();
}

// Calls `callable` with `self` (when not null) in front of the arguments.
template <class... Args>
Ref invoke(PyObject* callable, PyObject* self, Args&&... args) {
    constexpr size_t count = sizeof...(Args);
    constexpr size_t keywords = (0 + ... + std::is_same_v<std::decay_t<Args>, Kw>);
    constexpr size_t texts = (0 + ... + std::is_convertible_v<Args, const char*>);
    [[maybe_unused]] Ref made[texts + 1];
    [[maybe_unused]] const char* names[keywords + 1] = {};
    // A slot in front of the arguments: self, or free, so that a bound method can put its
    // self there instead of copying them (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* stack[count + 2] = {};
    [[maybe_unused]] size_t n = 0, k = 0, t = 0;
    [[maybe_unused]] auto collect = [&](const auto& arg) {
        using T = std::decay_t<decltype(arg)>;
        if constexpr (std::is_same_v<T, Kw>)
            names[k++] = arg.name;
        if constexpr (std::is_convertible_v<const T&, const char*>)
            stack[1 + n++] = argument_object(static_cast<const char*>(arg), made[t++]);
        else
            stack[1 + n++] = argument_object(arg, made[texts]);
    };
    (collect(args), ...);
    PyObject* kwnames = keywords ? keyword_names(names, keywords) : nullptr;
    if (self) {
        stack[0] = self;
        return call(callable, stack, count + 1 - keywords, kwnames);
    }
    return call(callable, stack + 1, (count - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}
} // namespace detail

template <class... Args>
Ref Ref::operator()(Args&&... args) const {
    return detail::invoke(object_, nullptr, std::forward<Args>(args)...);
}

class Ref::Method {
  public:
    template <class... Args>
    Ref operator()(Args&&... args) const {
        return detail::invoke(callable_.get(), self_.get(), std::forward<Args>(args)...);
    }

  private:
    friend class Ref;
    Method(Ref callable, Ref self) : callable_(std::move(callable)), self_(std::move(self)) {}
    Ref callable_;
    Ref self_; // empty when the callable is bound already
};

inline Ref::Method Ref::method(const char* name) const {
    PyObject* callable = nullptr;
    const bool unbound = _PyObject_GetMethod(object_, interned(name), &callable) == 1;
    Ref found = steal(callable);
    return Method(std::move(found), unbound ? borrow(object_) : Ref());
}

template <class... Args>
[[noreturn]] void raise_new(const Ref& exception_class, Args&&... args) {
    throw Error::from_value(exception_class(std::forward<Args>(args)...));
}

} // namespace velkor
