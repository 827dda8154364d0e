/*
 * Makes interned Python strings from C text, used as attribute and key names.
 */
#include "velkor/names.hpp"

#include "velkor/ref.hpp"

namespace velkor {

namespace detail {

PyObject* intern_name(const char* text) {
    return check(PyUnicode_InternFromString(text));
}

} // namespace detail

} // namespace velkor
