// C++20 coroutines that run as Python coroutines and generators.
//
// A `Task` is the body of a coroutine function: it suspends only where it does
// `co_await some_python_awaitable`, which delegates exactly as `await` does, and it
// can `co_await` another Task, which runs inline (symmetric transfer). A `Generator`
// is the body of a generator function and suspends at `co_yield value`.
//
// The Python side (the coroutine and generator objects of coroutine.cpp) drives the
// chain of C++ frames through a `Driver`: the innermost frame tells the driver what it
// stands at (a Python awaitable or a yield), and the driver resumes that frame.
#pragma once

#include "velkor/object.hpp"

#include <coroutine>
#include <exception>
#include <optional>

namespace velkor {

class PythonAwait;
class YieldPoint;

struct Driver {
    std::coroutine_handle<> resume_point; // innermost frame, resumed next
    PythonAwait* waiting_on = nullptr;    // the Python awaitable it awaits, if any
    YieldPoint* yielded_at = nullptr;     // the co_yield it stands at, if any
};

namespace detail {
// C++ coroutine frames come from small free lists by size, so a call does not go to the heap
// for each of its frames. Only used with the GIL held.
void* allocate_frame(size_t size);
void free_frame(void* frame, size_t size) noexcept;
} // namespace detail

struct PromiseBase {
    Driver* driver = nullptr;
    std::exception_ptr error;
    void unhandled_exception() { error = std::current_exception(); }

    static void* operator new(size_t size) { return detail::allocate_frame(size); }
    static void operator delete(void* frame, size_t size) noexcept {
        detail::free_frame(frame, size);
    }
};

// `co_await awaitable` on a Python object.
class PythonAwait {
  public:
    // With `handling`, the awaitable runs as inside an `except` clause for that error: an
    // error it raises gets it as its context (as a context manager's exit does in Python).
    explicit PythonAwait(Ref awaitable, std::optional<Error> handling = std::nullopt)
        : handling(std::move(handling)), awaitable_(std::move(awaitable)) {}
    // As `await` does: takes the awaitable's iterator and sends None into it at once. When
    // that finishes it, the awaiting frame goes on without suspending.
    bool await_ready();
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> frame) {
        Driver& driver = *frame.promise().driver;
        driver.resume_point = frame;
        driver.waiting_on = this;
    }
    Ref await_resume();
    const Ref& awaitable() const { return awaitable_; }

    const std::optional<Error> handling;

    // Filled in by await_ready and by the driver while it delegates.
    Ref iterator;
    Ref first_yield; // what the first send yielded, until the driver hands it out
    Ref result;
    std::optional<Error> error;

  private:
    Ref awaitable_;
};

inline PythonAwait operator co_await(Ref awaitable) {
    return PythonAwait(std::move(awaitable));
}

// Where a generator stands after `co_yield value`.
class YieldPoint {
  public:
    explicit YieldPoint(Ref value) : value(std::move(value)) {}
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> frame) {
        Driver& driver = *frame.promise().driver;
        driver.resume_point = frame;
        driver.yielded_at = this;
    }
    void await_resume() {
        if (thrown)
            throw *thrown;
    }

    Ref value;
    std::optional<Error> thrown; // thrown into the generator with throw() or close()
};

// The result type of a coroutine body: returns one Python object.
class Task {
  public:
    struct promise_type : PromiseBase {
        std::coroutine_handle<> continuation; // the Task that awaits this one, if any
        Ref result;

        Task get_return_object() {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        auto final_suspend() noexcept {
            struct Resume {
                bool await_ready() noexcept { return false; }
                std::coroutine_handle<>
                await_suspend(std::coroutine_handle<promise_type> frame) noexcept {
                    auto next = frame.promise().continuation;
                    return next ? next : std::noop_coroutine();
                }
                void await_resume() noexcept {}
            };
            return Resume{};
        }
        void return_value(Ref value) { result = std::move(value); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Task& operator=(Task&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~Task() {
        if (handle_)
            handle_.destroy();
    }
    Handle handle() const { return handle_; }
    Handle release() { return std::exchange(handle_, nullptr); } // the caller destroys it

    // Awaiting a Task from another coroutine runs it at once, in the awaiting frame's driver.
    struct Awaiter {
        Handle child;
        bool await_ready() const noexcept { return false; }
        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> parent) {
            child.promise().driver = parent.promise().driver;
            child.promise().continuation = parent;
            return child;
        }
        Ref await_resume() {
            if (child.promise().error)
                std::rethrow_exception(child.promise().error);
            return std::move(child.promise().result);
        }
    };
    Awaiter operator co_await() && { return Awaiter{handle_}; }

  private:
    explicit Task(Handle handle) : handle_(handle) {}
    Handle handle_;
};

// The result type of a generator body: yields Python objects.
class Generator {
  public:
    struct promise_type : PromiseBase {
        Generator get_return_object() {
            return Generator(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        YieldPoint yield_value(Ref value) { return YieldPoint(std::move(value)); }
        void return_void() {}
    };
    using Handle = std::coroutine_handle<promise_type>;

    Generator(Generator&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    ~Generator() {
        if (handle_)
            handle_.destroy();
    }
    Handle handle() const { return handle_; }
    Handle release() { return std::exchange(handle_, nullptr); } // the caller destroys it

  private:
    explicit Generator(Handle handle) : handle_(handle) {}
    Handle handle_;
};

// Python objects around a body. `name` and `qualname` are the function's, `globals` its
// module namespace (errors leaving the body name it in their traceback).
Ref make_coroutine(Task body, Ref name, Ref qualname, Ref globals);
Ref make_generator(Generator body, Ref name, Ref qualname, Ref globals);

// Type objects, readied once per module.
void ready_coroutine_types();

} // namespace velkor
