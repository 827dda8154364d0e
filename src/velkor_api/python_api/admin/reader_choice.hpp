// Which reader reads a call of get_recent_log_lines: the native reader of log_tail.hpp while the
// module namespace still holds what the module bound at import and the files are regular files,
// else the general path of the module's own generators.
#pragma once

#include "velkor/function.hpp"

namespace velkor::logs {

// The objects the module itself binds at import, kept here as made. get_recent_log_lines reads
// natively only while the module namespace still holds every one of them; once a test or a
// caller rebinds any, the general path runs with whatever is bound. Made once per process (the
// module cannot be initialised twice) and kept for its lifetime.
struct ModuleObjects {
    Ref path_class;   // the `Path` bound at import
    Ref path_type;    // the class of the paths it makes
    Ref deque;        // the `deque` bound at import
    Ref record_start; // _RECORD_START
    Ref iter_rotated; // _iter_rotated_and_current
    Ref iter_records; // _iter_log_records
};
extern const ModuleObjects* module_objects;

// current.parent / (current.name + ".1"): the file the log was last rotated to.
Ref backup_path(const Ref& current);

// The native reading of the records of a regular current log file and its backup, or an
// empty Ref when the general path has to read: some module object has been rebound, a file is
// not a regular file, or a file changed under the reader. The native reader takes the files in
// the same order and fails with the same errors as the general path.
Ref read_natively(const Globals& g, const Ref& path_class, const Ref& log_path, const Ref& n,
                  bool every_record);

} // namespace velkor::logs
