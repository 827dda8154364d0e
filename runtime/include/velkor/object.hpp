// Owned references to Python objects, Python errors carried as C++ exceptions,
// and the few object operations the modules need, spelled the way Python spells them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velkor {

// A name spelled in C++ as `"name"_n`: a literal type of its own, so each name has one static
// cache, made at its first use and kept for the life of the process: the interned string, and
// the last value a namespace (Globals) gave for it.
template <size_t Size>
struct Literal {
    char text[Size];
    consteval Literal(const char (&chars)[Size]) {
        for (size_t i = 0; i < Size; ++i)
            text[i] = chars[i];
    }
};

namespace detail {
PyObject* intern_name(const char* text); // a new, never released interned string
} // namespace detail

// The value last found for a name in a namespace (Globals), valid while that dict's version
// tag is unchanged: every change of a dict gives it a new tag, never given before, so a
// rebinding is seen at the next lookup, and the value (borrowed from the dict) is alive while
// the tag holds.
struct NameCache {
    PyObject* dict = nullptr;
    uint64_t version = 0;
    PyObject* value = nullptr;
};

template <Literal Text>
struct Name {
    static const char* text() { return Text.text; }
    // The interned string (borrowed).
    static PyObject* object() {
        if (!interned) [[unlikely]]
            interned = detail::intern_name(Text.text);
        return interned;
    }
    static inline PyObject* interned = nullptr;
    static inline NameCache cache;
};

template <Literal Text>
constexpr Name<Text> operator""_n() {
    return {};
}

template <class T>
struct is_name : std::false_type {};
template <Literal Text>
struct is_name<Name<Text>> : std::true_type {};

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

// Sets `slot`, an object's __name__ or __qualname__ (`attribute`), to `value`, refusing
// deletion and anything but a string as the host's functions do: 0, or -1 with the TypeError
// set. For setters of the C API.
int set_name_slot(PyObject*& slot, PyObject* value, const char* attribute);

// Values.
Ref none();
Ref boolean(bool value);
Ref integer(long long value);
Ref str(std::string_view text);
Ref str(const char* text); // a new string
template <Literal Text>
Ref str(Name<Text>) { // made once and shared: strings are immutable
    return Ref::borrow(Name<Text>::object());
}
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

// A keyword argument of a call: kw("name"_n, value).
template <class KeywordName>
struct Kw {
    using Keyword = KeywordName;
    Ref value;
};
template <Literal Text>
Kw<Name<Text>> kw(Name<Text>, Ref value) {
    return {std::move(value)};
}

// Several keyword arguments as one braced list, last in a call:
//     f(a, Keywords{kw("x"_n, b.attr("x"_n)), kw("y"_n, b.attr("y"_n))})
// A braced list is computed left to right, as Python computes a call's arguments; the
// arguments of a C++ call are computed in no fixed order.
template <class... Keyword>
struct Keywords {
    Keywords(Keyword... keywords) : values{std::move(keywords.value)...} {}
    Ref values[sizeof...(Keyword)];
};

namespace detail {
template <class T>
struct is_keyword : std::false_type {};
template <class KeywordName>
struct is_keyword<Kw<KeywordName>> : std::true_type {};

// How many objects an argument passes, and how many of them by keyword.
template <class T>
constexpr size_t passed = 1;
template <class... Keyword>
constexpr size_t passed<Keywords<Keyword...>> = sizeof...(Keyword);
template <class T>
constexpr size_t passed_by_keyword = is_keyword<T>::value;
template <class... Keyword>
constexpr size_t passed_by_keyword<Keywords<Keyword...>> = sizeof...(Keyword);

template <class T>
void add_keyword_names(PyObject* names, Py_ssize_t& i, T*) {
    if constexpr (is_keyword<T>::value)
        PyTuple_SET_ITEM(names, i++, Py_NewRef(T::Keyword::object()));
}
template <class... Keyword>
void add_keyword_names(PyObject* names, Py_ssize_t& i, Keywords<Keyword...>*) {
    (add_keyword_names(names, i, static_cast<Keyword*>(nullptr)), ...);
}

// The tuple of the keyword names among `Args`, in order (a new reference).
template <class... Args>
PyObject* make_keyword_names() {
    PyObject* names = PyTuple_New((0 + ... + passed_by_keyword<Args>));
    if (!names)
        return nullptr;
    [[maybe_unused]] Py_ssize_t i = 0;
    (add_keyword_names(names, i, static_cast<Args*>(nullptr)), ...);
    return names;
}

// The object an argument passes: a Ref or a keyword's value as it is (the temporaries of the
// calling expression outlive the call), a name as its interned string.
inline PyObject* argument_object(const Ref& value) {
    return value.get();
}
template <class KeywordName>
PyObject* argument_object(const Kw<KeywordName>& keyword) {
    return keyword.value.get();
}
template <Literal Text>
PyObject* argument_object(Name<Text>) {
    return Name<Text>::object();
}

// Puts the objects an argument passes on the call's stack at `slot`, and moves past them.
template <class T>
void put_argument(PyObject**& slot, const T& argument) {
    *slot++ = argument_object(argument);
}
template <class... Keyword>
void put_argument(PyObject**& slot, const Keywords<Keyword...>& keywords) {
    for (const Ref& value : keywords.values)
        *slot++ = value.get();
}

// A text known only at run time (a message, a parameter's name) becomes a new str for the call;
// everything else passes through.
inline Ref as_argument(const char* text) {
    return str(text);
}
template <class T>
    requires(!std::is_convertible_v<T, const char*>)
T&& as_argument(T&& argument) {
    return static_cast<T&&>(argument);
}

template <class... Args>
Ref call_with(PyObject* callable, PyObject* self, PyObject* keyword_names, size_t keywords,
              const Args&... args) {
    constexpr size_t count = (0 + ... + passed<Args>);
    // A slot in front of the arguments: self, or free, so that a bound method can put its
    // self there instead of copying them (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* stack[count + 2] = {self};
    [[maybe_unused]] PyObject** slot = stack + 1;
    (put_argument(slot, args), ...);
    if (self)
        return Ref::steal(
            PyObject_Vectorcall(callable, stack, count + 1 - keywords, keyword_names));
    return Ref::steal(PyObject_Vectorcall(
        callable, stack + 1, (count - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET, keyword_names));
}

// Whether every keyword argument comes after every positional one, as the call's stack needs.
template <class... Args>
consteval bool keywords_last() {
    bool keyword_seen = false, in_order = true;
    ((keyword_seen = keyword_seen || passed_by_keyword<Args> > 0,
      in_order = in_order && (!keyword_seen || passed<Args> == passed_by_keyword<Args>)),
     ...);
    return in_order;
}

// Calls `callable` with `self` (when not null) in front of the arguments.
template <class... Args>
Ref invoke(PyObject* callable, PyObject* self, Args&&... args) {
    static_assert(keywords_last<std::decay_t<Args>...>(), "keyword arguments come last");
    constexpr size_t keywords = (0 + ... + passed_by_keyword<std::decay_t<Args>>);
    // One tuple of keyword names for each sequence of names: this function is made once for it.
    static PyObject* keyword_names = nullptr;
    if (keywords && !keyword_names)
        keyword_names = check(make_keyword_names<std::decay_t<Args>...>());
    return call_with(callable, self, keywords ? keyword_names : nullptr, keywords,
                     as_argument(std::forward<Args>(args))...);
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

template <Literal Text>
Ref::Method Ref::method(Name<Text>) const {
    return method(Name<Text>::object());
}

inline Ref::Method Ref::method(PyObject* name) const {
    PyObject* callable = nullptr;
    const bool unbound = _PyObject_GetMethod(object_, name, &callable) == 1;
    Ref found = steal(callable);
    return Method(std::move(found), unbound ? borrow(object_) : Ref());
}

template <class... Args>
[[noreturn]] void raise_new(Raising exception_class, Args&&... args) {
    note_line(exception_class.where);
    throw Error::from_value(exception_class.exception_class(std::forward<Args>(args)...));
}

} // namespace velkor
