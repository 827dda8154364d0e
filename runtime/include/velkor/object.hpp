// The few object operations the modules need, spelled the way Python spells them, over the
// references, names and calls of the headers included here.
#pragma once

#include "velkor/call.hpp"
#include "velkor/names.hpp"
#include "velkor/ref.hpp"

#include <initializer_list>
#include <string_view>

namespace velkor {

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

} // namespace velkor
