// Calls of Python objects from C++, spelled as Python spells them: f(a, kw("name"_n, b)) and
// obj.method("name"_n)(a), with one tuple of keyword names made per call site; and raise_new,
// which makes the error it raises by such a call.
#pragma once

#include "velkor/ref.hpp"

#include <type_traits>
#include <utility>

namespace velkor {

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
    return Ref::steal(PyUnicode_FromString(text));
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
