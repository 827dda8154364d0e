// The Python coroutine and generator objects that drive C++ coroutine bodies.
// They follow the host's own coroutines and generators: nothing runs before the first
// send, `await` delegation forwards send, throw and close to the awaited iterator,
// close() throws GeneratorExit in, and a coroutine never awaited warns when it dies.
#include "velkor/coroutine.hpp"

#include <frameobject.h>
#include <structmember.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

namespace velkor {

// ---------------------------------------------------------------------------
// Awaiting a Python object from C++

namespace {

// The iterator that `await awaitable` delegates to (what __await__ returns).
Ref awaitable_iterator(const Ref& awaitable) {
    PyObject* object = awaitable.get();
    if (PyCoro_CheckExact(object))
        return awaitable;
    if (PyGen_CheckExact(object) &&
        (reinterpret_cast<PyGenObject*>(object)->gi_code->co_flags & CO_ITERABLE_COROUTINE))
        return awaitable;
    unaryfunc get_iterator =
        Py_TYPE(object)->tp_as_async ? Py_TYPE(object)->tp_as_async->am_await : nullptr;
    if (!get_iterator)
        raise(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
              Py_TYPE(object)->tp_name);
    Ref iterator = Ref::steal(get_iterator(object));
    if (PyCoro_CheckExact(iterator.get()))
        raise(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(iterator.get()))
        raise(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
              Py_TYPE(iterator.get())->tp_name);
    return iterator;
}

} // namespace

namespace detail {

namespace {
constexpr size_t frame_granule = 64;
constexpr size_t frame_classes = 32; // frames up to 2 KiB are kept
constexpr size_t frames_kept = 32;   // per size class
struct FreeFrame {
    FreeFrame* next;
};
FreeFrame* free_frames[frame_classes];
size_t free_counts[frame_classes];
} // namespace

void* allocate_frame(size_t size) {
    const size_t size_class = (size + frame_granule - 1) / frame_granule;
    if (size_class < frame_classes) {
        if (FreeFrame* frame = free_frames[size_class]) {
            free_frames[size_class] = frame->next;
            --free_counts[size_class];
            return frame;
        }
        return ::operator new(size_class * frame_granule);
    }
    return ::operator new(size);
}

void free_frame(void* frame, size_t size) noexcept {
    const size_t size_class = (size + frame_granule - 1) / frame_granule;
    if (size_class < frame_classes && free_counts[size_class] < frames_kept) {
        auto* free = static_cast<FreeFrame*>(frame);
        free->next = free_frames[size_class];
        free_frames[size_class] = free;
        ++free_counts[size_class];
        return;
    }
    ::operator delete(frame);
}

thread_local constinit Driver* running __attribute__((tls_model("initial-exec"))) = nullptr;

void Held::link(Driver* driver) {
    owner_ = driver;
    next_ = driver->held;
    if (next_)
        next_->previous_ = this;
    driver->held = this;
}

void Held::unlink() {
    if (!owner_)
        return;
    if (previous_)
        previous_->next_ = next_;
    else
        owner_->held = next_;
    if (next_)
        next_->previous_ = previous_;
    owner_ = nullptr;
}

} // namespace detail

void note_line(const std::source_location& where) {
    if (Driver* driver = detail::running)
        driver->note(where);
}

// ---------------------------------------------------------------------------
// Frame objects for tracebacks and introspection

namespace {

// The head of the interpreter's frame object (3.11), for its line number: the C API has no
// setter, and a frame made with PyFrame_New is never executed, so the number it reports is
// the one set here (zero means the code's first line).
struct FrameObjectHead {
    PyObject_HEAD PyObject* f_back;
    void* f_frame;
    PyObject* f_trace;
    int f_lineno;
};
static_assert(PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000,
              "the frame object's layout is that of Python 3.11");

void set_line(PyFrameObject* frame, int line) {
    reinterpret_cast<FrameObjectHead*>(frame)->f_lineno = line;
}

// A frame of `code` in `globals`, standing at `line` (new reference, or null with an error).
PyFrameObject* new_frame(PyObject* code, PyObject* globals, int line) {
    PyFrameObject* frame =
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
    if (frame)
        set_line(frame, line);
    return frame;
}

} // namespace

// What PyTraceBack_Here does, with the line given: the host reads an entry's line from the
// bytecode its frame last ran, and these frames run none. A negative last instruction tells
// the traceback module that the entry has no column positions.
void add_traceback_entry(PyObject* frame, int line) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* entry = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyTraceBack_Type), "OOii",
                                            traceback ? traceback : Py_None, frame, -1, line);
    if (!entry) { // no entry rather than another error
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return;
    }
    Py_XDECREF(traceback);
    PyErr_Restore(type, value, entry);
}

void add_traceback_entry(const Ref& code, const Ref& globals, int line) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyFrameObject* frame = new_frame(code.get(), globals.get(), line);
    PyErr_Clear(); // no entry rather than another error
    PyErr_Restore(type, value, traceback);
    if (frame)
        add_traceback_entry(reinterpret_cast<PyObject*>(frame), line);
    Py_XDECREF(frame);
}

// ---------------------------------------------------------------------------
// The frame: runs a chain of C++ coroutines one resumption at a time

namespace {

PyObject* generator_exit() {
    PyErr_SetNone(PyExc_GeneratorExit);
    return nullptr;
}

// What a delegating `await` does when an exception is thrown in: GeneratorExit closes
// the delegate and then enters the frame; other errors go to the delegate's throw(),
// or straight into the frame when it has none.
PySendResult throw_into_delegate_unguarded(const Ref& delegate, const Error& error,
                                           PyObject** out) {
    if (error.matches(PyExc_GeneratorExit)) {
        PyObject* close = nullptr;
        if (_PyObject_LookupAttr(delegate.get(), Ref::steal(PyUnicode_FromString("close")).get(),
                                 &close) < 0)
            return PYGEN_ERROR;
        if (close) {
            PyObject* closed = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (!closed)
                return PYGEN_ERROR;
            Py_DECREF(closed);
        }
        error.restore();
        return PYGEN_ERROR;
    }
    PyObject* throw_method = nullptr;
    if (_PyObject_LookupAttr(delegate.get(), Ref::steal(PyUnicode_FromString("throw")).get(),
                             &throw_method) < 0)
        return PYGEN_ERROR;
    if (!throw_method) {
        error.restore();
        return PYGEN_ERROR;
    }
    PyObject* yielded = PyObject_CallOneArg(throw_method, error.value().get());
    Py_DECREF(throw_method);
    if (yielded) {
        *out = yielded;
        return PYGEN_NEXT;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        Error stop = Error::fetch();
        *out = stop.value().attr("value"_n).release();
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// The frame runs under the interpreter's C calls: an error of its own machinery (a failed
// allocation while it looks a method up) is handed back as a raised error, never as a C++
// exception, which would unwind into the interpreter.
PySendResult throw_into_delegate(const Ref& delegate, const Error& error, PyObject** out) {
    try {
        return throw_into_delegate_unguarded(delegate, error, out);
    } catch (...) {
        raise_in_flight();
        return PYGEN_ERROR;
    }
}

} // namespace

bool PythonAwait::await_ready() {
    iterator_ = awaitable_iterator(awaitable_);
    return send(Py_None);
}

bool PythonAwait::send(PyObject* sent, const Error* thrown) {
    PyObject* out = nullptr;
    PySendResult status;
    {
        std::optional<Handling> handled;
        if (handling_)
            handled.emplace(*handling_);
        status = thrown ? throw_into_delegate(iterator_, *thrown, &out)
                        : PyIter_Send(iterator_.get(), sent, &out);
    }
    if (status == PYGEN_NEXT) {
        yielded_ = Ref::steal(out);
        return false;
    }
    if (status == PYGEN_RETURN)
        result_ = Ref::steal(out);
    else
        error_ = Error::fetch();
    return true;
}

Ref PythonAwait::await_resume() {
    if (error_)
        throw *error_;
    return std::move(result_);
}

namespace {

class Frame {
  public:
    enum class State { Created, Suspended, Running, Finished };
    enum class Kind { Coroutine, Generator };

    template <class Body>
    Frame(Body body, Kind kind, const FrameOrigin& origin)
        : kind_(kind), code_(Ref::borrow(origin.code)), globals_(Ref::borrow(origin.globals)),
          promise_(&body.handle().promise()), root_(body.release()) {
        promise_->driver = &driver_;
        driver_.innermost = promise_;
        driver_.resume_point = root_;
        driver_.source_file = origin.source_file;
        driver_.line = reinterpret_cast<PyCodeObject*>(code_.get())->co_firstlineno;
    }
    ~Frame() {
        if (root_)
            root_.destroy();
        Py_XDECREF(python_frame_);
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    State state() const { return state_; }
    bool is_coroutine() const { return kind_ == Kind::Coroutine; }
    const char* noun() const { return is_coroutine() ? "coroutine" : "generator"; }
    const Ref& code() const { return code_; }
    PyObject* awaited() const {
        return driver_.waiting_on ? driver_.waiting_on->iterator() : nullptr;
    }

    // cr_frame / gi_frame: the Python frame of the body, standing at the line where the body
    // stands, from creation until the body ends (then None). Made at the first request, so a
    // call that nobody inspects makes none. A new reference, or null with an error.
    PyObject* python_frame() {
        if (state_ == State::Finished)
            Py_RETURN_NONE;
        if (!python_frame_) {
            python_frame_ = new_frame(code_.get(), globals_.get(), driver_.line);
            if (!python_frame_)
                return nullptr;
        }
        set_line(python_frame_, driver_.line);
        return Py_NewRef(python_frame_);
    }

    // One resumption, sending `sent` in or throwing `thrown` in. Returns PYGEN_NEXT with
    // the yielded value, PYGEN_RETURN with the result, or PYGEN_ERROR with the error set.
    PySendResult resume(PyObject* sent, const Error* thrown, PyObject** out) {
        *out = nullptr;
        if (state_ == State::Running) {
            PyErr_Format(PyExc_ValueError, "%s already executing", noun());
            return PYGEN_ERROR;
        }
        if (state_ == State::Finished) {
            if (kind_ == Kind::Coroutine && !thrown) {
                PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
                return PYGEN_ERROR;
            }
            if (thrown) {
                thrown->restore();
                return PYGEN_ERROR;
            }
            Py_INCREF(Py_None);
            *out = Py_None;
            return PYGEN_RETURN;
        }
        if (state_ == State::Created) {
            if (thrown) { // thrown into a body that never ran: it ends at once, with that error
                const int line = driver_.line;
                Ref frame = frame_for_traceback();
                finish();
                thrown->restore();
                return raise_from_body(frame, line);
            }
            if (sent != Py_None) {
                PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s",
                             noun());
                return PYGEN_ERROR;
            }
        }
        state_ = State::Running;
        PySendResult status = run(sent, thrown, out);
        if (state_ == State::Running)
            state_ = State::Suspended;
        return status;
    }

    // close(): throws GeneratorExit in; a frame that never ran just ends.
    PyObject* close() {
        if (state_ == State::Created || state_ == State::Finished) {
            finish();
            Py_RETURN_NONE;
        }
        generator_exit();
        Error exit = Error::fetch();
        PyObject* out = nullptr;
        PySendResult status = resume(Py_None, &exit, &out);
        if (status == PYGEN_NEXT) {
            Py_DECREF(out);
            PyErr_Format(PyExc_RuntimeError, "%s ignored GeneratorExit", noun());
            return nullptr;
        }
        if (status == PYGEN_RETURN) {
            Py_DECREF(out);
            Py_RETURN_NONE;
        }
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
            PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        return nullptr;
    }

    // For the cycle collector: all the body holds that can lead back here. Its namespace and
    // code, the awaitable it waits on, the value it yielded last, the parameters of its
    // frames and what they keep (Kept) across suspensions.
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(globals_.get());
        Py_VISIT(code_.get());
        Py_VISIT(python_frame_);
        if (const PythonAwait* await = driver_.waiting_on)
            if (int result = await->visit(visit, arg))
                return result;
        if (const YieldPoint* yield = driver_.yielded_at)
            Py_VISIT(yield->value.get());
        return driver_.visit_held(visit, arg);
    }

    // Breaks a cycle the collector found: the C++ frames and all they hold are dropped, as the
    // host drops the frame of a generator it clears. The finalizer has closed the frame before
    // unless closing failed.
    void clear() {
        if (state_ != State::Running)
            finish();
        Py_CLEAR(python_frame_);
    }

  private:
    // Hands `sent` or `thrown` to where the frame stands (the awaitable it delegates to, or
    // its co_yield), then resumes the frame until it yields, awaits an awaitable that does not
    // finish at its first send (await_ready sends it at once), or ends.
    PySendResult run(PyObject* sent, const Error* thrown, PyObject** out) {
        if (PythonAwait* await = driver_.waiting_on) {
            if (!await->send(sent, thrown)) {
                *out = await->take_yielded().release();
                return PYGEN_NEXT;
            }
            driver_.waiting_on = nullptr;
        } else if (YieldPoint* yield = driver_.yielded_at) {
            driver_.yielded_at = nullptr;
            if (thrown)
                yield->thrown = *thrown;
        }
        Driver* outer = std::exchange(detail::running, &driver_);
        driver_.resume_point.resume();
        detail::running = outer;
        if (python_frame_) // a frame handed out before follows the body, as the host's does
            set_line(python_frame_, driver_.line);
        if (root_.done())
            return complete(out);
        if (driver_.yielded_at) {
            *out = Ref(driver_.yielded_at->value).release();
            return PYGEN_NEXT;
        }
        // Otherwise the frame awaits an awaitable that yielded at its first send.
        *out = driver_.waiting_on->take_yielded().release();
        return PYGEN_NEXT;
    }

    PySendResult complete(PyObject** out) {
        const int line = driver_.line;
        try {
            Ref result = promise_->take_result();
            finish();
            *out = result ? result.release() : Ref(none()).release();
            return PYGEN_RETURN;
        } catch (...) {
            // The error in flight outlives the C++ frames that finish() destroys.
            Ref frame = frame_for_traceback();
            finish();
            raise_in_flight();
            return raise_from_body(frame, line);
        }
    }

    // The frame that a traceback entry of the body names, at the line where the body stands;
    // empty when it cannot be made (the body's error goes on without the entry).
    Ref frame_for_traceback() {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyObject* frame = python_frame();
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return frame && frame != Py_None ? Ref::steal(frame) : Ref();
    }

    // With the body's error set: a StopIteration leaking out of a body would end the caller's
    // iteration, so it becomes a RuntimeError, as the host's own coroutines and generators do;
    // then the body's entry goes into the traceback.
    PySendResult raise_from_body(const Ref& frame, int line) {
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            Error raised = Error::fetch();
            PyErr_Format(PyExc_RuntimeError, "%s raised StopIteration", noun());
            Error replacement = Error::fetch();
            PyException_SetCause(replacement.value().get(), Ref(raised.value()).release());
            PyException_SetContext(replacement.value().get(), Ref(raised.value()).release());
            replacement.restore();
        }
        if (frame)
            add_traceback_entry(frame.get(), line);
        return PYGEN_ERROR;
    }

    // Ends the frame: destroys the C++ frames and what they hold (which unlinks all they kept
    // from the driver), and lets go of the Python frame (cr_frame is None from now on).
    void finish() {
        state_ = State::Finished;
        // What points into the C++ frames goes first: the collector may look at this object
        // while they are destroyed (a release there can run any code).
        driver_.resume_point = nullptr;
        driver_.waiting_on = nullptr;
        driver_.yielded_at = nullptr;
        driver_.innermost = nullptr;
        if (root_)
            std::exchange(root_, nullptr).destroy();
        Py_CLEAR(python_frame_);
    }

    Kind kind_;
    Ref code_;
    Ref globals_;
    State state_ = State::Created;
    Driver driver_;
    PromiseBase* promise_;
    std::coroutine_handle<> root_;
    PyFrameObject* python_frame_ = nullptr;
};

// ---------------------------------------------------------------------------
// The Python objects

// The Frame lives inside the Python object: one allocation per coroutine or generator.
struct FrameObject {
    PyObject_HEAD PyObject* name;
    PyObject* qualname;
    PyObject* origin; // cr_origin: where the coroutine was made, when the host tracks that
    PyObject* weakrefs;
    alignas(Frame) unsigned char frame[sizeof(Frame)];
};

Frame& frame_of(PyObject* self) {
    return *std::launder(reinterpret_cast<Frame*>(reinterpret_cast<FrameObject*>(self)->frame));
}

// cr_origin: (file name, line, function name) of each of the `depth` innermost frames of the
// caller, innermost first.
Ref coroutine_origin(int depth) {
    Ref origin = list();
    Ref frame = Ref::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    for (int i = 0; i < depth && frame; ++i) {
        auto* current = reinterpret_cast<PyFrameObject*>(frame.get());
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(current)));
        auto* code_object = reinterpret_cast<PyCodeObject*>(code.get());
        append(origin,
               tuple({Ref::borrow(code_object->co_filename),
                      integer(PyFrame_GetLineNumber(current)), Ref::borrow(code_object->co_name)}));
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(current)));
    }
    return Ref::steal(PyList_AsTuple(origin.get()));
}

// Coroutine and generator objects take part in cycle collection, as the host's own do: a task
// abandoned while it waits (its coroutine holds the future, whose callback holds the task) is
// a cycle that only the collector can free.
template <class Body>
PyObject* new_frame_object(PyTypeObject* type, Body body, Frame::Kind kind,
                           const FrameOrigin& origin) {
    Ref made_at; // as the host does for its own coroutines, only while origins are tracked
    if (kind == Frame::Kind::Coroutine)
        if (const int depth = PyThreadState_Get()->coroutine_origin_tracking_depth; depth > 0)
            made_at = coroutine_origin(depth);
    FrameObject* self = PyObject_GC_New(FrameObject, type);
    if (!self)
        throw_current(); // the body is destroyed with `body`
    new (self->frame) Frame(std::move(body), kind, origin);
    self->name = Py_NewRef(origin.name);
    self->qualname = Py_NewRef(origin.qualname);
    self->origin = made_at.release();
    self->weakrefs = nullptr;
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject*>(self);
}

// "coroutine '<qualname>' was never awaited", made once per name: the same text that
// PyErr_WarnFormat would make, kept with its hash for the next coroutine of that name.
PyObject* never_awaited_message(PyObject* qualname) {
    struct Entry {
        PyObject* qualname; // held, so that its address names it
        PyObject* message;
    };
    static Entry cache[16];
    Entry& entry = cache[(reinterpret_cast<std::uintptr_t>(qualname) >> 4) & 15];
    if (entry.qualname == qualname)
        return Py_NewRef(entry.message);
    PyObject* message = PyUnicode_FromFormat("coroutine '%U' was never awaited", qualname);
    if (!message)
        return nullptr;
    Py_XDECREF(entry.qualname);
    Py_XDECREF(entry.message);
    entry = {Py_NewRef(qualname), Py_NewRef(message)};
    return message;
}

// Issues a warning as PyErr_WarnFormat(category, 1, ...) does, with a message made already:
// through the C function behind warnings.warn, which takes the message as an object.
int warn_with_message(PyObject* category, PyObject* message) {
    static PyObject* warn = nullptr;
    if (!warn) {
        PyObject* module = PyImport_ImportModule("_warnings");
        if (!module)
            return -1;
        warn = PyObject_GetAttrString(module, "warn");
        Py_DECREF(module);
        if (!warn)
            return -1;
    }
    PyObject* stack[] = {message, category};
    PyObject* result = PyObject_Vectorcall(warn, stack, 2, nullptr); // stacklevel 1
    if (!result)
        return -1;
    Py_DECREF(result);
    return 0;
}

int frame_traverse(PyObject* self, visitproc visit, void* arg) {
    return frame_of(self).traverse(visit, arg);
}

int frame_clear(PyObject* self) {
    frame_of(self).clear();
    return 0;
}

void frame_finalize(PyObject* self) {
    Frame& frame = frame_of(self);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (frame.state() == Frame::State::Created && frame.is_coroutine()) {
        // A coroutine that was created and never awaited, as the host warns about its own.
        PyObject* message = never_awaited_message(reinterpret_cast<FrameObject*>(self)->qualname);
        if (!message || warn_with_message(PyExc_RuntimeWarning, message) < 0)
            PyErr_WriteUnraisable(self);
        Py_XDECREF(message);
    } else if (frame.state() == Frame::State::Suspended) {
        PyObject* closed = frame.close();
        if (closed)
            Py_DECREF(closed);
        else
            PyErr_WriteUnraisable(self);
    }
    PyErr_Restore(type, value, traceback);
}

// In the order of the host's generator objects: weak references cleared, the finalizer
// (which closes a suspended frame) run while the object is tracked, then freed.
void frame_dealloc(PyObject* self) {
    FrameObject* object = reinterpret_cast<FrameObject*>(self);
    PyObject_GC_UnTrack(self);
    if (object->weakrefs)
        PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0)
        return; // resurrected
    PyObject_GC_UnTrack(self);
    frame_of(self).~Frame();
    Py_XDECREF(object->name);
    Py_XDECREF(object->qualname);
    Py_XDECREF(object->origin);
    PyObject_GC_Del(self);
}

// The host's throw(type[, value[, traceback]]) argument rules, made into one error.
bool error_from_throw_arguments(PyObject* args, std::optional<Error>& error) {
    PyObject *type, *value = nullptr, *traceback = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &traceback))
        return false;
    if (traceback == Py_None)
        traceback = nullptr;
    if (traceback && !PyTraceBack_Check(traceback)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return false;
    }
    if (PyExceptionClass_Check(type)) {
        PyErr_Restore(Py_NewRef(type), Py_XNewRef(value), Py_XNewRef(traceback));
    } else if (PyExceptionInstance_Check(type)) {
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(type))), Py_NewRef(type),
                      Py_XNewRef(traceback));
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, "
                     "not %s",
                     Py_TYPE(type)->tp_name);
        return false;
    }
    error = Error::fetch();
    return true;
}

// Ends an iteration with StopIteration(value), as the host does for a value that could be
// taken for the exception's arguments; a failure to make it is the error raised instead.
void set_stop_iteration(PyObject* value) {
    if (PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value)) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
}

PyObject* frame_send(PyObject* self, PyObject* value) {
    PyObject* out;
    PySendResult status = frame_of(self).resume(value, nullptr, &out);
    if (status == PYGEN_RETURN) {
        if (out == Py_None)
            PyErr_SetNone(PyExc_StopIteration);
        else
            set_stop_iteration(out);
        Py_DECREF(out);
        return nullptr;
    }
    return status == PYGEN_NEXT ? out : nullptr;
}

PyObject* frame_throw(PyObject* self, PyObject* args) {
    std::optional<Error> error;
    try {
        if (!error_from_throw_arguments(args, error))
            return nullptr;
    } catch (...) {
        raise_in_flight();
        return nullptr;
    }
    PyObject* out;
    PySendResult status = frame_of(self).resume(Py_None, &*error, &out);
    if (status == PYGEN_RETURN) {
        set_stop_iteration(out);
        Py_DECREF(out);
        return nullptr;
    }
    return status == PYGEN_NEXT ? out : nullptr;
}

PyObject* frame_close(PyObject* self, PyObject*) {
    return frame_of(self).close();
}

PyObject* frame_next(PyObject* self) {
    PyObject* out;
    PySendResult status = frame_of(self).resume(Py_None, nullptr, &out);
    if (status == PYGEN_NEXT)
        return out;
    if (status == PYGEN_RETURN) {
        if (out != Py_None)
            set_stop_iteration(out);
        Py_DECREF(out);
    }
    return nullptr;
}

PySendResult frame_am_send(PyObject* self, PyObject* value, PyObject** out) {
    return frame_of(self).resume(value, nullptr, out);
}

PyObject* frame_self(PyObject* self) {
    return Py_NewRef(self);
}

// `await coroutine`: as the host refuses to await one of its own coroutines that already
// waits inside another await, so that a second awaiter cannot steal or cancel the first's.
PyObject* frame_await(PyObject* self) {
    if (frame_of(self).awaited()) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}
PyObject* frame_self_method(PyObject* self, PyObject*) {
    return Py_NewRef(self);
}

PyObject* frame_repr(PyObject* self) {
    return PyUnicode_FromFormat("<%s object %U at %p>", frame_of(self).noun(),
                                reinterpret_cast<FrameObject*>(self)->qualname, self);
}

PyObject* get_running(PyObject* self, void*) {
    return PyBool_FromLong(frame_of(self).state() == Frame::State::Running);
}
PyObject* get_suspended(PyObject* self, void*) {
    return PyBool_FromLong(frame_of(self).state() == Frame::State::Suspended);
}
PyObject* get_awaited(PyObject* self, void*) {
    PyObject* awaited = frame_of(self).awaited();
    return Py_NewRef(awaited ? awaited : Py_None);
}
PyObject* get_no_frame(PyObject*, void*) {
    Py_RETURN_NONE;
}
PyObject* get_frame(PyObject* self, void*) {
    return frame_of(self).python_frame();
}
PyObject* get_code(PyObject* self, void*) {
    return Ref(frame_of(self).code()).release();
}
PyObject* get_origin(PyObject* self, void*) {
    PyObject* origin = reinterpret_cast<FrameObject*>(self)->origin;
    return Py_NewRef(origin ? origin : Py_None);
}

PyObject* get_name(PyObject* self, void* which) {
    FrameObject* object = reinterpret_cast<FrameObject*>(self);
    return Py_NewRef(which ? object->qualname : object->name);
}
int set_name(PyObject* self, PyObject* value, void* which) {
    FrameObject* object = reinterpret_cast<FrameObject*>(self);
    return which ? set_name_slot(object->qualname, value, "__qualname__")
                 : set_name_slot(object->name, value, "__name__");
}

PyMethodDef frame_methods[] = {
    {"send", frame_send, METH_O,
     "send(arg) -> send 'arg' into the frame,\nreturn next yielded value or raise StopIteration."},
    {"throw", frame_throw, METH_VARARGS,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in the frame, return next "
     "yielded value or raise StopIteration."},
    {"close", frame_close, METH_NOARGS, "close() -> raise GeneratorExit inside the frame."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef coroutine_methods[] = {
    frame_methods[0],
    frame_methods[1],
    frame_methods[2],
    {"__await__", frame_self_method, METH_NOARGS,
     "Return an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

void* const QUALNAME = reinterpret_cast<void*>(1);

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_name, set_name, nullptr, QUALNAME},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_awaited, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_origin", get_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef generator_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_name, set_name, nullptr, QUALNAME},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", get_no_frame, nullptr, nullptr, nullptr},
    {"gi_frame", get_frame, nullptr, nullptr, nullptr},
    {"gi_code", get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyAsyncMethods coroutine_async = {frame_await, nullptr, nullptr, frame_am_send};

// The coroutine is its own __await__ iterator (next, send, throw, close), but like the
// host's coroutines it is not iterable itself: no __iter__.
PyTypeObject CoroutineType = [] {
    PyTypeObject type{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
    type.tp_name = "velkor_api.coroutine";
    type.tp_basicsize = sizeof(FrameObject);
    type.tp_dealloc = frame_dealloc;
    type.tp_as_async = &coroutine_async;
    type.tp_repr = frame_repr;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    type.tp_traverse = frame_traverse;
    type.tp_clear = frame_clear;
    type.tp_doc = "A coroutine whose body is C++.";
    type.tp_weaklistoffset = offsetof(FrameObject, weakrefs);
    type.tp_iternext = frame_next;
    type.tp_methods = coroutine_methods;
    type.tp_getset = coroutine_getset;
    type.tp_finalize = frame_finalize;
    return type;
}();

PyTypeObject GeneratorType = [] {
    PyTypeObject type{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
    type.tp_name = "velkor_api.generator";
    type.tp_basicsize = sizeof(FrameObject);
    type.tp_dealloc = frame_dealloc;
    type.tp_repr = frame_repr;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    type.tp_traverse = frame_traverse;
    type.tp_clear = frame_clear;
    type.tp_doc = "A generator whose body is C++.";
    type.tp_weaklistoffset = offsetof(FrameObject, weakrefs);
    type.tp_iter = frame_self;
    type.tp_iternext = frame_next;
    type.tp_methods = frame_methods;
    type.tp_getset = generator_getset;
    type.tp_finalize = frame_finalize;
    return type;
}();

} // namespace

Ref make_coroutine(Task body, const FrameOrigin& origin) {
    return Ref::steal(
        new_frame_object(&CoroutineType, std::move(body), Frame::Kind::Coroutine, origin));
}

Ref make_generator(Generator body, const FrameOrigin& origin) {
    return Ref::steal(
        new_frame_object(&GeneratorType, std::move(body), Frame::Kind::Generator, origin));
}

void ready_coroutine_types() {
    check(PyType_Ready(&CoroutineType));
    check(PyType_Ready(&GeneratorType));
}

} // namespace velkor
