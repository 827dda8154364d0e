// velkor_api.python_api.admin.logs: the last whole records of a service's rotating log file.
#include "log_tail.hpp"
#include "reader_choice.hpp"

#include "velkor/context.hpp"
#include "velkor/module.hpp"

#include <optional>

namespace {

using namespace velkor;
using namespace velkor::logs;

// match() anchors the pattern at the line's start, and each \d also accepts non-ASCII decimal
// digits, which is why RecordStartTest hands such lines to this compiled pattern rather than
// judging them on bytes alone.
constexpr const char* RECORD_START_PATTERN = R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )";

// ---------------------------------------------------------------------------
// The general path: generators over the host's text files

// A log given as a file-system path (an os.PathLike) is examined with stat() on that path before
// it is opened: a FIFO would block the reader for ever and a device may never end. A path
// object that only offers parent, name, exists and open is opened as it is, with no other call.
void refuse_special_file(const Globals& g, const Ref& path) {
    // __fspath__ is looked up on the type, as os.fspath looks it up, so a path object that only
    // offers parent, name, exists and open returns here untouched.
    if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(path.get())), "__fspath__"))
        return;
    // The text __fspath__ gives is both what stat() examines and what the error message shows.
    Ref fs_path = Ref::steal(PyOS_FSPath(path.get()));
    // A path that cannot be examined counts as not special, so the open below then raises its
    // usual error.
    if (logs::is_special_file(fs_path))
        raise_new(g["LogFileNotFoundError"_n],
                  join({str("The log file '"_n), text(fs_path),
                        str("' is not a regular file (a FIFO, a device or a socket), so it is not "
                            "read; remove it and let the service write its log again."_n)}));
}

// _iter_rotated_and_current(current: Path) -> Iterator[str]
Generator _iter_rotated_and_current(Globals g, Args args) {
    Kept current = args[0];
    // The backup's existence is checked once, when the first line is requested, so a backup that
    // appears later in the iteration is not read.
    Ref backup = backup_path(current);
    std::vector<Ref> files;
    if (truthy(backup.attr("exists"_n)()))
        files.push_back(backup);
    files.push_back(current);
    // The backup comes first, so the oldest lines are yielded first; the current file is opened
    // even when missing, so its FileNotFoundError comes after the backup's lines.
    for (const Ref& path : files) {
        // Each file is checked just before it is opened, so the backup's lines are yielded before
        // a special current file is refused.
        refuse_special_file(g, path);
        // with path.open("r", encoding="utf-8", errors="replace") as file: yield every line
        WithBlock file(path.attr("open"_n)("r"_n, kw("encoding"_n, str("utf-8"_n)),
                                           kw("errors"_n, str("replace"_n))));
        // The error is held and the file exited outside the catch, as a with statement does: a
        // true result from exit swallows the error and the loop goes on to the next file.
        std::optional<Error> failure;
        try {
            Kept lines = iter(file.value());
            while (Ref line = next(lines))
                co_yield line;
        } catch (const Error& error) {
            failure = error; // also GeneratorExit when the consumer closes the generator
        }
        if (failure) {
            if (!file.exit(*failure))
                throw *failure;
        } else {
            // The file is closed before the next one is opened, so at most one file is open at a
            // time.
            file.exit();
        }
    }
}

Ref joined_lines(const Ref& lines) {
    // The lines have lost their "\n", so joining puts the inner breaks back: lines "a" and "b"
    // become the record "a\nb".
    return Ref::steal(PyUnicode_Join(str("\n"_n).get(), lines.get()));
}

// _iter_log_records(raw_lines: Iterator[str]) -> Iterator[str]
Generator _iter_log_records(Globals g, Args args) {
    // iter() takes any iterable, so a list of lines works as well as a generator.
    Kept raw_lines = iter(args[0]);
    Kept buffer = list();
    Ref newline = str("\n"_n);
    while (Ref raw = next(raw_lines)) {
        // rstrip removes every trailing "\n", not just one: "x\n\n" also becomes "x".
        Ref line = raw.attr("rstrip"_n)(newline);
        // Both tests are needed: a start line met while the buffer is empty, the very first line,
        // only opens the first record.
        if (truthy(g["_RECORD_START"_n].attr("match"_n)(line)) &&
            PyList_GET_SIZE(buffer.get()) > 0) {
            Ref record = joined_lines(buffer);
            buffer = list();
            // The new record's first line is in the buffer before the generator suspends, so the
            // state at each yield is whole.
            append(buffer, line);
            co_yield record;
        } else {
            append(buffer, line);
        }
    }
    // The last record is yielded when the input ends; empty input yields no record at all.
    if (PyList_GET_SIZE(buffer.get()) > 0)
        co_yield joined_lines(buffer);
}

// ---------------------------------------------------------------------------
// get_recent_log_lines

// get_recent_log_lines(service: LogService, int n: int) -> List[str]
Ref get_recent_log_lines(const Globals& g, const Args& args) {
    const Ref& service = args[0];
    const Ref& n = args[1];

    // log_path = Path(get_log_dir()) / _LOG_FILE_NAMES[service]
    Ref path_class = g["Path"_n];
    Ref log_dir = path_class(g["get_log_dir"_n]());
    Ref file_name = getitem(g["_LOG_FILE_NAMES"_n], service);
    // PyNumber_TrueDivide is the / operator, which for a Path joins the directory and the file
    // name.
    Ref log_path = Ref::steal(PyNumber_TrueDivide(log_dir.get(), file_name.get()));

    // Existence is checked before n is looked at, so the error is raised even for n equal to 0.
    if (!truthy(log_path.attr("exists"_n)())) {
        Ref error_class = g["LogFileNotFoundError"_n];
        // format(service.value, "") gives the member's text, such as "api", for the message.
        Ref value = Ref::steal(PyObject_Format(service.attr("value"_n).get(), str(""_n).get()));
        raise_new(error_class, join({str("No log file found for service '"_n), value,
                                     str("' at "_n), text(log_path)}));
    }
    Ref zero = integer(0);
    // Returns before any file is opened or the reader is chosen.
    if (eq(n, zero))
        return list();
    // check raises the comparison's error when n cannot be compared with 0.
    const bool every_record = check(PyObject_RichCompareBool(n.get(), zero.get(), Py_LT)) == 1;

    // An empty Ref means the native reader declined, e.g. a rebound _RECORD_START or a FIFO
    // backup; the general path then reads the same files.
    if (Ref records = read_natively(g, path_class, log_path, n, every_record))
        return records;

    // list(deque(_iter_log_records(_iter_rotated_and_current(log_path)), maxlen=maxlen))
    Ref deque = g["deque"_n];
    Ref iter_records = g["_iter_log_records"_n];
    Ref iter_rotated = g["_iter_rotated_and_current"_n];
    Ref queue =
        deque(iter_records(iter_rotated(log_path)), kw("maxlen"_n, every_record ? none() : n));
    // The list keeps the deque's order, oldest record first.
    return Ref::steal(PySequence_List(queue.get()));
}

// ---------------------------------------------------------------------------
// Definitions

const FunctionDef iter_rotated_and_current_def = generator(
    "_iter_rotated_and_current", _iter_rotated_and_current, {{"current", "Path"}}, "Iterator[str]",
    "Yield raw lines from the previous-rotation file (`.log.1`) first, then the current file.\n"
    "\n"
    "The backup is the file next to `current` whose name is `current`'s name followed by\n"
    "\".1\"; it is read only if it exists. Files are read as UTF-8 text with invalid bytes\n"
    "replaced by U+FFFD, and every line ending (LF, CRLF or a lone CR) comes out as \"\\n\".\n"
    "Nothing is touched before the first line is requested. Each file is open only while its\n"
    "own lines are yielded and is closed after its last line, on an error, and when the\n"
    "generator is closed early. A missing current file raises FileNotFoundError after the\n"
    "backup's lines.");

const FunctionDef iter_log_records_def = generator(
    "_iter_log_records", _iter_log_records, {{"raw_lines", "Iterator[str]"}}, "Iterator[str]",
    "Group physical lines into logical log records.\n"
    "\n"
    "Each line loses its trailing \"\\n\". A line that starts with a timestamp\n"
    "(\"YYYY-MM-DD HH:MM:SS,mmm \", matched by _RECORD_START) starts a new record; any other\n"
    "line continues the record before it. The first line always opens the first record, so\n"
    "content before the first timestamp (orphan content) is a record of its own and is never\n"
    "dropped. A record is its lines joined with \"\\n\", yielded when the next record starts\n"
    "or the input ends.");

const FunctionDef get_recent_log_lines_def = plain(
    "get_recent_log_lines", get_recent_log_lines, {{"service", "LogService"}, {"n", Rule::Int}},
    "List[str]",
    "Return the most recent `n` log records from the given service's rotating log file.\n"
    "\n"
    "The records are read across one rotation, the backup file (the current file's name\n"
    "followed by \".1\") and then the current file, and grouped as _iter_log_records groups\n"
    "them, so multi-line records such as stack traces stay whole. They are listed oldest first.\n"
    "`n` equal to 0 returns an empty list without opening a log file; a negative `n` returns\n"
    "every record. Raises LogFileNotFoundError when the service's current log file does not\n"
    "exist, whatever `n` is.");

// LogService, _LOG_FILE_NAMES, _RECORD_START, then the three functions, in that order.
void define_module_objects(const Globals& g) {
    // The module's name is given to each function made below as the module it belongs to.
    Ref module_name = g["__name__"_n];

    // class LogService(str, Enum): api = "api"; vantel = "vantel"
    Ref log_service = define_class(
        g, "LogService", {Ref::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)), g["Enum"_n]},
        {{"api", str("api"_n)}, {"vantel", str("vantel"_n)}});

    // The keys are the LogService members themselves, as get_recent_log_lines looks them up with
    // the service argument.
    Ref file_names = Ref::steal(PyDict_New());
    check(PyDict_SetItem(file_names.get(), log_service.attr("api"_n).get(),
                         g["API_LOG_FILE_NAME"_n].get()));
    check(PyDict_SetItem(file_names.get(), log_service.attr("vantel"_n).get(),
                         g["VANTEL_LOG_FILE_NAME"_n].get()));
    bind(g, "_LOG_FILE_NAMES", file_names);

    // This one compiled object is both the general path's _RECORD_START and the pattern
    // RecordStartTest falls back on.
    Ref record_start = g["re"_n].attr("compile"_n)(RECORD_START_PATTERN);
    bind(g, "_RECORD_START", record_start);

    // The functions are made here rather than listed in the module definition so that the
    // module keeps the objects it made, for the identity test of the native path.
    Ref iter_rotated = make_function(iter_rotated_and_current_def, module_name, g.dict(), Ref());
    // The object bound here is the one ModuleObjects keeps; read_natively compares the namespace
    // entry with it by identity.
    bind(g, "_iter_rotated_and_current", iter_rotated);
    Ref iter_records = make_function(iter_log_records_def, module_name, g.dict(), Ref());
    bind(g, "_iter_log_records", iter_records);
    bind(g, "get_recent_log_lines",
         make_function(get_recent_log_lines_def, module_name, g.dict(), Ref()));

    Ref path_class = g["Path"_n];
    // path_type is the class of the object Path() returns, the class whose instances read_natively
    // accepts as log paths; the ModuleObjects is never freed.
    module_objects = new ModuleObjects{
        path_class,   Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(path_class().get()))),
        g["deque"_n], record_start,
        iter_rotated, iter_records,
    };
}

// setup reads Path, deque, Enum and the file names from the namespace, so the imports are bound
// before it runs.
const ModuleDef module{
    .name = "velkor_api.python_api.admin.logs",
    .doc = "The last whole records of a service's rotating log file.",
    .imports =
        {
            {"re"},
            {"collections", {{"deque"}}},
            {"enum", {{"Enum"}}},
            {"pathlib", {{"Path"}}},
            {"typing", {{"Iterator"}, {"List"}}},
            {"velkor_client.settings.folders", {{"get_log_dir"}}},
            {"velkor_api", {{"LOG_FILE_NAME", "API_LOG_FILE_NAME"}}},
            {"velkor_vantel", {{"LOG_FILE_NAME", "VANTEL_LOG_FILE_NAME"}}},
            {"velkor_api.app.exceptions.admin.logs_handler", {{"LogFileNotFoundError"}}},
        },
    .setup = define_module_objects,
};

} // namespace

VELKOR_MODULE(logs, module)
