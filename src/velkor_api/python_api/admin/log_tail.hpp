// Native reading of a service's log for velkor_api.python_api.admin.logs: the records of the
// backup file followed by the current file, grouped exactly as the module's generators group
// them, found from the end of the files when only the last records are wanted.
//
// Lines are split on bytes (LF, CRLF and a lone CR end a line, each file on its own) and
// decoded with the host's UTF-8 decoder under "replace" one whole record at a time. Every cut
// falls on a line terminator, an ASCII byte that no multi-byte sequence contains, so each
// record decodes to the same text, U+FFFD replacements included, as the host's text reader
// produces for the whole file.
#pragma once

#include "velkor/object.hpp"

#include <sys/types.h>

#include <cstddef>

namespace velkor::logs {

// Whether a line (its bytes without the terminator) starts a record. The timestamp shape is
// checked on the bytes; a line that could match only through non-ASCII decimal digits, which
// the pattern's \d also accepts, is decoded and judged by the compiled pattern itself.
class RecordStartTest {
  public:
    explicit RecordStartTest(Ref pattern) : pattern_(std::move(pattern)) {}
    bool operator()(const char* line, size_t size) const {
        // Most lines that do not start a record fail on their first byte: neither a digit nor
        // the start of a non-ASCII character.
        if (size == 0)
            return false;
        unsigned char first = static_cast<unsigned char>(line[0]);
        if (first < 0x80 && static_cast<unsigned char>(first - '0') > 9)
            return false;
        return starts_with_timestamp(line, size);
    }

  private:
    bool starts_with_timestamp(const char* line, size_t size) const;
    bool by_each_byte(const char* line, size_t size) const;
    bool judged_by_pattern(const char* line, size_t size) const;
    Ref pattern_;
};

// A log file opened for reading the way the host's open() opens it: the same flags, and the
// same OSError on failure (errno, message, and the path text as filename).
class LogFile {
  public:
    static LogFile open(const Ref& path_text);
    LogFile(LogFile&& other) noexcept;
    LogFile& operator=(LogFile&&) = delete;
    ~LogFile();

    int fd() const { return fd_; }
    off_t size() const { return size_; } // at opening

  private:
    LogFile(int fd, off_t size) : fd_(fd), size_(size) {}
    int fd_;
    off_t size_;
};

// The file no longer is what its status said: not a regular file any more, or shorter than
// its size while it is read. The caller then reads it through the general path.
struct FileChanged {};

// Whether `path_text` names a regular file (following symbolic links); false when it cannot
// be examined.
bool is_regular_file(const Ref& path_text);

// Whether `path_text` names something that exists (following symbolic links) and is neither a
// regular file nor a directory: a FIFO, a device or a socket. False when it cannot be examined.
bool is_special_file(const Ref& path_text);

// How the files are read: `block_size` bytes at a time. Unless the blocks are fixed (tests fix
// them small to put boundaries everywhere), reading from the end goes on with one read of what
// the records seen so far suggest is still needed.
struct ReadPlan {
    size_t block_size;
    bool fixed_blocks;
};

// The records of `backup` (null when there is none) followed by those of `current`, as a new
// list, oldest first: the last `count` records when `count` > 0, every record when `count` < 0.
// With `count` > 0 the files are read from their ends and only about the bytes of the records
// returned are held.
Ref read_records(LogFile* backup, LogFile& current, Py_ssize_t count, const RecordStartTest& test,
                 ReadPlan plan);

} // namespace velkor::logs
