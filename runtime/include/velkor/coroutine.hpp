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
#include <source_location>
#include <type_traits>

namespace velkor {

class PythonAwait;
class YieldPoint;
struct Driver;
struct PromiseBase;

namespace detail {
// What a suspended body holds that the cycle collector must be shown: a node linked into the
// driver of the frame it lives in for as long as it lives.
class Held {
  public:
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    virtual int visit(visitproc visit, void* arg) const = 0;
    void link(Driver* driver);

  protected:
    ~Held() { unlink(); }

  private:
    friend struct velkor::Driver;
    void unlink();
    Driver* owner_ = nullptr;
    Held* previous_ = nullptr;
    Held* next_ = nullptr;
};

// The driver of the frame whose body runs on this thread now, if any (the interpreter may
// switch threads inside any call a body makes). Initial-exec: one load, where the default model
// for a loaded module calls into the dynamic linker at each use.
extern thread_local constinit Driver* running __attribute__((tls_model("initial-exec")));

// While alive, no frame runs: for code that runs a body outside any frame (a plain function,
// the start of a coroutine's body before its frame exists).
class NoFrameRunning {
  public:
    NoFrameRunning() : outer_(std::exchange(running, nullptr)) {}
    ~NoFrameRunning() { running = outer_; }
    NoFrameRunning(const NoFrameRunning&) = delete;
    NoFrameRunning& operator=(const NoFrameRunning&) = delete;

  private:
    Driver* outer_;
};
} // namespace detail

struct Driver {
    std::coroutine_handle<> resume_point; // innermost frame, resumed next
    PythonAwait* waiting_on = nullptr;    // the Python awaitable it awaits, if any
    YieldPoint* yielded_at = nullptr;     // the co_yield it stands at, if any
    // The line of the module's source where the body stands or last raised: co_await,
    // co_yield and raise_new note it when they stand in `source_file` (not in a header).
    const char* source_file = nullptr;
    int line = 0;
    // For the cycle collector: the promise of the innermost running body (its parents up to
    // the root are linked from it), and the first Kept of the bodies.
    PromiseBase* innermost = nullptr;
    detail::Held* held = nullptr;

    void note(const std::source_location& where) {
        if (where.file_name() == source_file)
            line = static_cast<int>(where.line());
    }
    int visit_held(visitproc visit, void* arg) const;
};

// A Ref that a body keeps across suspensions, shown to the cycle collector while the body is
// suspended: for what can lead back to the coroutine or generator that holds the body (a
// context manager that holds its task, an iterator over what holds the generator).
class Kept : public Ref, private detail::Held {
  public:
    Kept(Ref value = Ref()) : Ref(std::move(value)) {
        if (detail::running)
            link(detail::running);
    }
    Kept& operator=(Ref value) {
        Ref::operator=(std::move(value));
        return *this;
    }
    int visit(visitproc visit, void* arg) const override {
        Py_VISIT(get());
        return 0;
    }
};

namespace detail {
// C++ coroutine frames come from small free lists by size, so a call does not go to the heap
// for each of its frames. Only used with the GIL held.
void* allocate_frame(size_t size);
void free_frame(void* frame, size_t size) noexcept;

} // namespace detail

// Shown to the collector for a parameter a body took by value (found by argument-dependent
// lookup, so that the arguments and namespace of an operation can say how they are visited).
inline int visit_parameter(const Ref& value, visitproc visit, void* arg) {
    Py_VISIT(value.get());
    return 0;
}

// What every body's promise holds: its driver, the promise of the body that awaits it, its
// error, and its parameters where the collector must see them (a Ref, the arguments and the
// namespace of an operation).
struct PromiseBase {
    Driver* driver = nullptr;
    PromiseBase* parent = nullptr;
    std::exception_ptr error;
    Ref result; // what a coroutine body returned; empty for a generator's

    // The parameters' copies in the frame, which it owns: only those taken by value (a
    // non-const lvalue here; a body takes no parameter by non-const reference).
    template <class... Params>
    explicit PromiseBase(Params&... params) {
        (keep_parameter(params), ...);
    }
    void unhandled_exception() { error = std::current_exception(); }
    // The body's outcome, once it has ended: rethrows its error, else hands out its result.
    Ref take_result() {
        if (error)
            std::rethrow_exception(error);
        return std::move(result);
    }

    // co_await and co_yield note their line in the frame's driver.
    template <class Awaitable>
    Awaitable&& await_transform(Awaitable&& awaitable,
                                std::source_location where = std::source_location::current()) {
        driver->note(where);
        return static_cast<Awaitable&&>(awaitable);
    }

    int visit(visitproc visit, void* arg) const {
        for (size_t i = 0; i < parameter_count; ++i)
            if (int result = parameters[i].visit(parameters[i].object, visit, arg))
                return result;
        return 0;
    }

    static void* operator new(size_t size) { return detail::allocate_frame(size); }
    static void operator delete(void* frame, size_t size) noexcept {
        detail::free_frame(frame, size);
    }

  private:
    struct Parameter {
        const void* object;
        int (*visit)(const void* object, visitproc visit, void* arg);
    };
    template <class T>
    void keep_parameter(T& parameter) {
        if constexpr (!std::is_const_v<T> && requires(visitproc visit, void* arg) {
                          visit_parameter(parameter, visit, arg);
                      }) {
            if (parameter_count < max_parameters)
                parameters[parameter_count++] = {
                    &parameter, [](const void* object, visitproc visit, void* arg) {
                        return visit_parameter(*static_cast<const T*>(object), visit, arg);
                    }};
        }
    }
    static constexpr size_t max_parameters = 4;
    Parameter parameters[max_parameters];
    size_t parameter_count = 0;
};

inline int Driver::visit_held(visitproc visit, void* arg) const {
    for (const PromiseBase* promise = innermost; promise; promise = promise->parent)
        if (int result = promise->visit(visit, arg))
            return result;
    for (const detail::Held* node = held; node; node = node->next_)
        if (int result = node->visit(visit, arg))
            return result;
    return 0;
}

// `co_await awaitable` on a Python object. The awaiting frame sends into it first
// (await_ready); while it yields, the driver sends on (send); once it has finished, the frame
// resumes and takes the result or the error (await_resume).
class PythonAwait {
  public:
    // With `handling`, the awaitable runs as inside an `except` clause for that error: an
    // error it raises gets it as its context (as a context manager's exit does in Python).
    explicit PythonAwait(Ref awaitable, std::optional<Error> handling = std::nullopt)
        : handling_(std::move(handling)), awaitable_(std::move(awaitable)) {}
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

    // One step of the delegation: sends `sent` into the iterator, or throws `thrown` into it.
    // False while it yields (take_yielded() hands the value out); true once it has finished,
    // with its result or error kept for await_resume. Raises nothing: the driver calls it under
    // the interpreter's C calls.
    bool send(PyObject* sent, const Error* thrown = nullptr);
    Ref take_yielded() { return std::move(yielded_); }

    PyObject* iterator() const { return iterator_.get(); } // null before the first send
    int visit(visitproc visit, void* arg) const {
        Py_VISIT(iterator_.get());
        Py_VISIT(awaitable_.get());
        return 0;
    }

  private:
    const std::optional<Error> handling_;
    Ref awaitable_;
    Ref iterator_;
    Ref yielded_; // what the last send yielded, until the driver hands it out
    Ref result_;
    std::optional<Error> error_;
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
class [[nodiscard]] Task {
  public:
    struct promise_type : PromiseBase {
        using PromiseBase::PromiseBase;
        std::coroutine_handle<> continuation; // the Task that awaits this one, if any

        Task get_return_object() {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        auto final_suspend() noexcept {
            struct Resume {
                bool await_ready() noexcept { return false; }
                std::coroutine_handle<>
                await_suspend(std::coroutine_handle<promise_type> frame) noexcept {
                    promise_type& promise = frame.promise();
                    promise.driver->innermost = promise.parent;
                    auto next = promise.continuation;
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
            promise_type& promise = child.promise();
            promise.driver = parent.promise().driver;
            promise.continuation = parent;
            promise.parent = &parent.promise();
            promise.driver->innermost = &promise;
            return child;
        }
        Ref await_resume() { return child.promise().take_result(); }
    };
    Awaiter operator co_await() && { return Awaiter{handle_}; }

  private:
    explicit Task(Handle handle) : handle_(handle) {}
    Handle handle_;
};

// The result type of a generator body: yields Python objects.
class [[nodiscard]] Generator {
  public:
    struct promise_type : PromiseBase {
        using PromiseBase::PromiseBase;
        Generator get_return_object() {
            return Generator(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        YieldPoint yield_value(Ref value,
                               std::source_location where = std::source_location::current()) {
            driver->note(where);
            return YieldPoint(std::move(value));
        }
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

// What a coroutine or generator object knows of its function: its names, its code object
// (file, first line, flags), its module namespace, and the source file whose lines the body
// notes.
struct FrameOrigin { // borrowed: the function holds them
    PyObject *name, *qualname, *code, *globals;
    const char* source_file;
};

// Python objects around a body.
Ref make_coroutine(Task body, const FrameOrigin& origin);
Ref make_generator(Generator body, const FrameOrigin& origin);

// With an error set: adds an entry for the body of `code` at `line` to the error's traceback,
// in a frame of its own.
void add_traceback_entry(const Ref& code, const Ref& globals, int line);
// With an error set: adds an entry for `frame` at `line` to the error's traceback.
void add_traceback_entry(PyObject* frame, int line);

// Type objects, readied once per module.
void ready_coroutine_types();

} // namespace velkor
