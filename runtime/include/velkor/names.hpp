// Names spelled in C++ as `"name"_n`, each interned once for the life of the process, with
// the cache of the value a module namespace last gave for it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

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

} // namespace velkor
