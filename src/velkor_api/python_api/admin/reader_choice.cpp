// Which reader reads a call of get_recent_log_lines; see reader_choice.hpp.
#include "reader_choice.hpp"

#include "log_tail.hpp"

#include <cstdlib>
#include <optional>

namespace velkor::logs {

const ModuleObjects* module_objects = nullptr;

Ref backup_path(const Ref& current) {
    Ref parent = current.attr("parent"_n);
    Ref backup_name = Ref::steal(PyNumber_Add(current.attr("name"_n).get(), str(".1"_n).get()));
    return Ref::steal(PyNumber_TrueDivide(parent.get(), backup_name.get()));
}

namespace {

// How many bytes the native reader asks for at a time. Tests set the variable to a few bytes,
// read exactly, so that lines, terminators and UTF-8 sequences fall across block boundaries.
constexpr size_t DEFAULT_READ_BLOCK = 64 * 1024;
const char* const READ_BLOCK_VARIABLE = "VELKOR_LOGS_READ_BLOCK_SIZE";

ReadPlan read_plan() {
    if (const char* text = std::getenv(READ_BLOCK_VARIABLE)) {
        char* end = nullptr;
        unsigned long long size = std::strtoull(text, &end, 10);
        if (end != text && *end == '\0' && size > 0)
            return {static_cast<size_t>(size), true};
    }
    return {DEFAULT_READ_BLOCK, false};
}

bool still_bound(const Globals& g, const char* name, const Ref& original) {
    return PyDict_GetItemString(g.dict().get(), name) == original.get();
}

Ref path_text(const Ref& path) {
    return Ref::steal(PyOS_FSPath(path.get()));
}

} // namespace

Ref read_natively(const Globals& g, const Ref& path_class, const Ref& log_path, const Ref& n,
                  bool every_record) {
    const ModuleObjects& own = *module_objects;
    if (path_class.get() != own.path_class.get() ||
        reinterpret_cast<PyObject*>(Py_TYPE(log_path.get())) != own.path_type.get() ||
        !still_bound(g, "deque", own.deque) || !still_bound(g, "_RECORD_START", own.record_start) ||
        !still_bound(g, "_iter_rotated_and_current", own.iter_rotated) ||
        !still_bound(g, "_iter_log_records", own.iter_records))
        return {};
    Py_ssize_t count = -1;
    if (!every_record) {
        count = PyLong_AsSsize_t(n.get());
        if (count == -1 && PyErr_Occurred()) {
            // Too large for a deque's maxlen: the general path raises the deque's own error.
            PyErr_Clear();
            return {};
        }
    }
    Ref current_text = path_text(log_path);
    if (!is_regular_file(current_text))
        return {};
    try {
        Ref backup = backup_path(log_path);
        // The backup is opened whenever it exists, even if its records are not needed, so that
        // an unreadable backup fails here as it does when it is read through.
        std::optional<LogFile> backup_file;
        if (truthy(backup.attr("exists"_n)())) {
            Ref backup_text = path_text(backup);
            if (!is_regular_file(backup_text))
                return {};
            backup_file.emplace(LogFile::open(backup_text));
        }
        LogFile current = LogFile::open(current_text);
        return read_records(backup_file ? &*backup_file : nullptr, current, count,
                            RecordStartTest(own.record_start), read_plan());
    } catch (const FileChanged&) {
        return {};
    }
}

} // namespace velkor::logs
