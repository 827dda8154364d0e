// Context managers used from C++: `async with` for the store's sessions and `with` for
// the client's database sessions and for open files.
#pragma once

#include "velkor/coroutine.hpp"
#include "velkor/object.hpp"

#include <optional>

namespace velkor {

// A context manager's two special methods, looked up on its type (exit first, then
// entry; AttributeError names the one missing) and called on it. A function found on the
// type is called with the manager in front of the arguments, so that nothing here holds the
// manager: `manager` must outlive this object (it is the caller's, and the caller shows it
// to the cycle collector while a body is suspended inside the block).
class ContextMethods {
  public:
    template <Literal Enter, Literal Exit>
    ContextMethods(const Ref& manager, Name<Enter>, Name<Exit>)
        : ContextMethods(manager, Name<Enter>::object(), Name<Exit>::object()) {}
    Ref enter() const;                  // calls the entry method
    Ref exit() const;                   // calls the exit method with (None, None, None)
    Ref exit(const Error& error) const; // with the error's type, value and traceback

    // A special method: `callable` is called with `self` in front when `self` is not null.
    struct Special {
        Ref callable;
        PyObject* self;
    };

  private:
    ContextMethods(const Ref& manager, PyObject* enter_name, PyObject* exit_name);
    Special exit_, enter_; // in the order they are looked up
};

// async with manager as session: body(session)
// When the body raises, the exit is awaited with the error; a true result from the exit
// handles it and the whole completes with None, otherwise the error goes on unchanged.
template <class Body>
Task async_with(Ref manager, Body body) {
    ContextMethods context(manager, "__aenter__"_n, "__aexit__"_n);
    Ref session = co_await context.enter();
    std::optional<Error> failure;
    Ref result;
    try {
        // Moved into the body's parameter, where the collector sees it while the body waits.
        result = co_await body(std::move(session));
    } catch (const Error& error) {
        failure = error;
    }
    if (failure) {
        Ref handled = co_await PythonAwait(context.exit(*failure), *failure);
        if (truthy(handled))
            co_return none();
        throw *failure;
    }
    co_await context.exit();
    co_return result;
}

// with manager as value: body(value), with the same rules as async_with.
template <class Body>
Ref with(const Ref& manager, Body body) {
    ContextMethods context(manager, "__enter__"_n, "__exit__"_n);
    Ref value = context.enter();
    Ref result;
    try {
        result = body(value);
    } catch (const Error& error) {
        if (truthy(context.exit(error)))
            return none();
        throw;
    }
    context.exit();
    return result;
}

// A `with` block that spans yields of a generator: enter on construction; then exactly
// one of exit() or exit(error) on the way out.
class WithBlock {
  public:
    explicit WithBlock(Ref manager)
        : manager_(std::move(manager)), context_(manager_, "__enter__"_n, "__exit__"_n),
          value_(context_.enter()) {}
    const Ref& value() const { return value_; }
    void exit() const { context_.exit(); }
    bool exit(const Error& error) const { return truthy(context_.exit(error)); }

  private:
    Kept manager_;
    ContextMethods context_;
    Kept value_;
};

} // namespace velkor
