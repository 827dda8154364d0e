#include "velkor/object.hpp"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include <frameobject.h>
#include <link.h>

namespace velkor {

// ---------------------------------------------------------------------------
// Names spelled in C++, as interned Python strings made once

namespace {

// The text of a string made by interned(): always ASCII or UTF-8 that the host keeps.
const char* text_of(PyObject* name) {
    if (PyUnicode_IS_COMPACT_ASCII(name))
        return reinterpret_cast<const char*>(reinterpret_cast<PyASCIIObject*>(name) + 1);
    return PyUnicode_AsUTF8(name);
}

// The read-only segments of the shared object this runtime is linked into: a text there
// (a string literal) cannot change, so a name found there by its address needs no check of
// its text. Extension modules are never unloaded.
struct Segment {
    std::uintptr_t begin, end;
};
using ProgramHeader = ElfW(Phdr);
Segment readonly_segments[8];
int readonly_count = -1;

int find_own_segments(dl_phdr_info* info, size_t, void* marker) {
    const auto address = reinterpret_cast<std::uintptr_t>(marker);
    bool own = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ProgramHeader& header = info->dlpi_phdr[i];
        std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
        if (header.p_type == PT_LOAD && address >= begin && address < begin + header.p_memsz)
            own = true;
    }
    if (!own)
        return 0;
    readonly_count = 0;
    for (int i = 0; i < info->dlpi_phnum && readonly_count < 8; ++i) {
        const ProgramHeader& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD && !(header.p_flags & PF_W)) {
            std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
            readonly_segments[readonly_count++] = {begin, begin + header.p_memsz};
        }
    }
    return 1;
}

bool in_own_readonly_data(const char* text) {
    if (readonly_count < 0) {
        readonly_count = 0;
        dl_iterate_phdr(find_own_segments, reinterpret_cast<void*>(&find_own_segments));
    }
    const auto address = reinterpret_cast<std::uintptr_t>(text);
    for (int i = 0; i < readonly_count; ++i)
        if (address >= readonly_segments[i].begin && address < readonly_segments[i].end)
            return true;
    return false;
}

constexpr size_t name_probes = 16;

PyObject* intern_uncached(const char* name) {
    return check(PyUnicode_InternFromString(name));
}

} // namespace

namespace detail {

NameEntry name_table[name_slots];

namespace {
// Makes `entry` hold `name`. A string it held before stays alive (never released): a caller may
// still hold it borrowed.
PyObject* hold(NameEntry& entry, const char* name) {
    entry.name = intern_uncached(name);
    entry.address = name;
    entry.fixed = in_own_readonly_data(name);
    entry.dict = nullptr;
    return entry.name;
}
} // namespace

PyObject* interned_slow(const char* name) {
    size_t slot = address_hash(name);
    for (size_t probe = 0; probe < name_probes; ++probe, ++slot) {
        NameEntry& entry = name_table[slot & (name_slots - 1)];
        if (entry.address == name) {
            if (entry.fixed || std::strcmp(text_of(entry.name), name) == 0)
                return entry.name;
            return hold(entry, name); // the same address now holds another text
        }
        if (!entry.address)
            return hold(entry, name);
    }
    // A full neighbourhood: keep the new string in the first slot of it.
    return hold(name_entry(name), name);
}

} // namespace detail

namespace {

// Keyword-name tuples by the addresses of their names.
constexpr size_t max_fixed_keywords = 20;
struct KeywordsEntry {
    // Every name a literal of the module, whose addresses (kept below) identify them.
    bool fixed = false;
    const char* addresses[max_fixed_keywords] = {};
    size_t count = 0;
    PyObject* names = nullptr; // the tuple, never released
    size_t hash = 0;
};
constexpr size_t keywords_slots = 64;
constexpr size_t keywords_probes = 16;
KeywordsEntry keywords_table[keywords_slots];

size_t keywords_hash(const char* const* names, size_t count) {
    size_t hash = count;
    for (size_t i = 0; i < count; ++i)
        hash = hash * 1000003u ^ detail::address_hash(names[i]);
    return hash;
}

bool same_keywords(const KeywordsEntry& entry, const char* const* names, size_t count) {
    if (entry.count != count)
        return false;
    if (entry.fixed)
        return std::memcmp(entry.addresses, names, count * sizeof(const char*)) == 0;
    PyObject* tuple = entry.names;
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(text_of(PyTuple_GET_ITEM(tuple, i)), names[i]) != 0)
            return false;
    return true;
}

void make_keywords(KeywordsEntry& entry, const char* const* names, size_t count, size_t hash) {
    PyObject* tuple = check(PyTuple_New(static_cast<Py_ssize_t>(count)));
    for (size_t i = 0; i < count; ++i) {
        PyObject* name = interned(names[i]);
        Py_INCREF(name);
        PyTuple_SET_ITEM(tuple, i, name);
    }
    bool fixed = count <= max_fixed_keywords;
    for (size_t i = 0; fixed && i < count; ++i)
        fixed = in_own_readonly_data(names[i]);
    entry.fixed = fixed;
    if (fixed)
        std::memcpy(entry.addresses, names, count * sizeof(const char*));
    entry.names = tuple;
    entry.count = count;
    entry.hash = hash;
}

} // namespace

PyObject* keyword_names(const char* const* names, size_t count) {
    size_t hash = keywords_hash(names, count);
    size_t slot = hash;
    for (size_t probe = 0; probe < keywords_probes; ++probe, ++slot) {
        KeywordsEntry& entry = keywords_table[slot & (keywords_slots - 1)];
        if (!entry.names) {
            make_keywords(entry, names, count, hash);
            return entry.names;
        }
        if (entry.hash == hash && same_keywords(entry, names, count))
            return entry.names;
    }
    // A full neighbourhood: replace the first entry of it; the old tuple is never released,
    // as a caller may still hold it.
    KeywordsEntry& entry = keywords_table[hash & (keywords_slots - 1)];
    make_keywords(entry, names, count, hash);
    return entry.names;
}

// ---------------------------------------------------------------------------

void throw_raised() {
    throw_current();
}

Ref Ref::attr(const Ref& name) const {
    return steal(PyObject_GetAttr(object_, name.get()));
}

bool Ref::has_attr(const char* name) const {
    PyObject* value = nullptr;
    int found = check(_PyObject_LookupAttr(object_, interned(name), &value));
    Py_XDECREF(value);
    return found == 1;
}

Error Error::fetch() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) {
        PyErr_SetString(PyExc_SystemError, "error expected but none was raised");
        PyErr_Fetch(&type, &value, &traceback);
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback)
        PyException_SetTraceback(value, traceback);
    Error error;
    error.type_ = Ref::steal(type);
    error.value_ = Ref::steal(value);
    error.traceback_ = Ref::borrow(traceback);
    Py_XDECREF(traceback);
    return error;
}

Error Error::from_value(Ref exception) {
    Error error;
    error.type_ = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())));
    if (PyObject* traceback = PyException_GetTraceback(exception.get()))
        error.traceback_ = Ref::steal(traceback);
    error.value_ = std::move(exception);
    return error;
}

void Error::restore() const {
    PyErr_Restore(Ref(type_).release(), Ref(value_).release(), Ref(traceback_).release());
}

void raise_in_flight() noexcept {
    try {
        throw;
    } catch (const Error& error) {
        error.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& failure) {
        PyErr_SetString(PyExc_SystemError, failure.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

bool Error::matches(PyObject* exception_class) const {
    return PyErr_GivenExceptionMatches(type_.get(), exception_class);
}

void throw_current() {
    throw Error::fetch();
}

void raise(PyObject* exception_class, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    PyErr_FormatV(exception_class, format, arguments);
    va_end(arguments);
    throw_current();
}

void raise_while_handling(const Error& caught, Ref exception) {
    if (exception.get() != caught.value().get())
        PyException_SetContext(exception.get(), Ref(caught.value()).release());
    throw Error::from_value(std::move(exception));
}

Handling::Handling(const Error& caught) : outer_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(caught.value().get());
}

Handling::~Handling() {
    PyErr_SetHandledException(outer_);
    Py_XDECREF(outer_);
}

void add_traceback_entry(const char* function_name, const Ref& globals) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // The module's source, as named in tracebacks: velkor_api/python_api/sync/vantel.cpp
    std::string file_name = "<unknown>";
    if (PyObject* module_name = PyDict_GetItemString(globals.get(), "__name__"))
        if (const char* dotted = PyUnicode_AsUTF8(module_name)) {
            file_name = dotted;
            for (char& c : file_name)
                c = c == '.' ? '/' : c;
            file_name += ".cpp";
        }
    PyErr_Clear();
    PyCodeObject* code = PyCode_NewEmpty(file_name.c_str(), function_name, 0);
    PyFrameObject* frame =
        code ? PyFrame_New(PyThreadState_Get(), code, globals.get(), nullptr) : nullptr;
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    if (frame)
        PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(code);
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
    const detail::NameEntry& entry = detail::name_entry(text);
    if (entry.holds_literal(text))
        return Ref::borrow(entry.name);
    if (in_own_readonly_data(text))
        return Ref::borrow(interned(text));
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
