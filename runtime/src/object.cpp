/*
 * Thin wrappers turning CPython's object API into Ref- or bool-returning C++ calls: new references
 * are adopted with steal, singletons are borrowed, and status results go through check. Iteration
 * and list appending take a direct path through the type slot or the list's storage when they can.
 */
#include "velkor/object.hpp"

namespace velkor {

// Setter for a string-valued slot. Deletion (null value) or a non-str value gives TypeError;
// otherwise the slot takes a new reference and its old one is released.
int set_name_slot(PyObject*& slot, PyObject* value, const char* attribute) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    Py_SETREF(slot, Py_NewRef(value));
    return 0;
}

Ref none() {
    return Ref::borrow(Py_None);
}
Ref boolean(bool value) {
    return Ref::borrow(value ? Py_True : Py_False);
}
Ref integer(long long value) {
    return Ref::steal(PyLong_FromLongLong(value));
}
Ref str(const char* text) {
    return Ref::steal(PyUnicode_FromString(text));
}

Ref str(std::string_view text) {
    return Ref::steal(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref tuple(std::initializer_list<Ref> items) {
    Ref result = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const Ref& item : items)
        PyTuple_SET_ITEM(result.get(), i++, Ref(item).release());
    return result;
}

Ref list() {
    return Ref::steal(PyList_New(0));
}
void append(const Ref& list, const Ref& item) {
    // Into spare room of an exact list directly, as the host's own list building does.
    PyObject* target = list.get();
    if (PyList_CheckExact(target)) {
        auto* items = reinterpret_cast<PyListObject*>(target);
        const Py_ssize_t size = Py_SIZE(items);
        // With spare room, for example allocated 4 and size 3, the item goes into index 3 and size
        // becomes 4. A full list, or a subclass, falls back to PyList_Append, which may grow it.
        if (items->allocated > size) {
            PyList_SET_ITEM(target, size, Py_NewRef(item.get()));
            Py_SET_SIZE(items, size + 1);
            return;
        }
    }
    check(PyList_Append(target, item.get()));
}

Ref join(std::initializer_list<Ref> texts) {
    Ref parts = tuple(texts);
    // Joins with an empty separator, so ("a", "b") gives "ab".
    return Ref::steal(PyUnicode_Join(Ref::steal(PyUnicode_FromString("")).get(), parts.get()));
}

Ref text(const Ref& object) {
    return Ref::steal(PyObject_Str(object.get()));
}

Ref type_name(const Ref& object) {
    return Ref::steal(PyType_GetName(Py_TYPE(object.get())));
}

bool is_none(const Ref& object) {
    return object.get() == Py_None;
}
bool truthy(const Ref& object) {
    return check(PyObject_IsTrue(object.get())) == 1;
}

// `a == b` as Python evaluates it in an `if`: the comparison's result, then its truth.
bool eq(const Ref& a, const Ref& b) {
    return truthy(Ref::steal(PyObject_RichCompare(a.get(), b.get(), Py_EQ)));
}
bool ne(const Ref& a, const Ref& b) {
    return truthy(Ref::steal(PyObject_RichCompare(a.get(), b.get(), Py_NE)));
}

bool isinstance(const Ref& object, PyObject* cls) {
    return check(PyObject_IsInstance(object.get(), cls)) == 1;
}

Ref iter(const Ref& iterable) {
    return Ref::steal(PyObject_GetIter(iterable.get()));
}

Ref next(const Ref& iterator) {
    // PyIter_Next without its call: a StopIteration raised by the iterator also ends it.
    PyObject* object = iterator.get();
    iternextfunc next_item = Py_TYPE(object)->tp_iternext;
    PyObject* item = next_item ? next_item(object) : PyIter_Next(object);
    if (item)
        return Ref::steal(item);
    // Null with no error set is plain exhaustion, and a StopIteration is treated the same way;
    // either way, an empty Ref marks the end.
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration))
            throw_current();
        PyErr_Clear();
    }
    return Ref();
}

Ref getitem(const Ref& mapping, const Ref& key) {
    return Ref::steal(PyObject_GetItem(mapping.get(), key.get()));
}

} // namespace velkor
