#include "log_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

namespace velkor::logs {

namespace {

// ---------------------------------------------------------------------------
// Memory and system calls

// A growable byte buffer from the interpreter's raw allocator, so that tracemalloc sees what a
// call holds. Its bytes are not initialised.
class RawBytes {
  public:
    RawBytes() = default;
    RawBytes(const RawBytes&) = delete;
    RawBytes& operator=(const RawBytes&) = delete;
    ~RawBytes() { PyMem_RawFree(data_); }

    char* data() const { return data_; }
    size_t capacity() const { return capacity_; }

    // Keeps the bytes, at the start.
    void reserve(size_t capacity) {
        if (capacity <= capacity_)
            return;
        void* grown = PyMem_RawRealloc(data_, capacity);
        if (!grown)
            throw std::bad_alloc();
        data_ = static_cast<char*>(grown);
        capacity_ = capacity;
    }

    // Keeps the last `keep` bytes, moved to the end of the new capacity.
    void reserve_before(size_t capacity, size_t keep) {
        if (capacity <= capacity_)
            return;
        char* grown = static_cast<char*>(PyMem_RawMalloc(capacity));
        if (!grown)
            throw std::bad_alloc();
        if (keep)
            std::memcpy(grown + capacity - keep, data_ + capacity_ - keep, keep);
        PyMem_RawFree(data_);
        data_ = grown;
        capacity_ = capacity;
    }

  private:
    char* data_ = nullptr;
    size_t capacity_ = 0;
};

// The interpreter lock is let go during a blocking system call.
class LockReleased {
  public:
    LockReleased() : state_(PyEval_SaveThread()) {}
    ~LockReleased() { PyEval_RestoreThread(state_); }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

  private:
    PyThreadState* state_;
};

Ref encoded(const Ref& path_text) {
    return Ref::steal(PyUnicode_EncodeFSDefault(path_text.get()));
}

bool has_embedded_null(const Ref& path_bytes) {
    return std::strlen(PyBytes_AS_STRING(path_bytes.get())) !=
           static_cast<size_t>(PyBytes_GET_SIZE(path_bytes.get()));
}

[[noreturn]] void raise_errno(int error, const Ref& filename = Ref()) {
    errno = error;
    if (filename)
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.get());
    else
        PyErr_SetFromErrno(PyExc_OSError);
    throw_current();
}

// An interrupted call is retried after the signal handlers ran, as the host's own I/O does;
// a handler's error ends the read.
void after_interruption() {
    if (PyErr_CheckSignals() < 0)
        throw_current();
}

// Up to `size` bytes from the file position; 0 at the end of the file.
size_t read_some(int fd, char* into, size_t size) {
    for (;;) {
        ssize_t got;
        int error;
        {
            LockReleased unlocked;
            got = ::read(fd, into, size);
            error = errno;
        }
        if (got >= 0)
            return static_cast<size_t>(got);
        if (error != EINTR)
            raise_errno(error);
        after_interruption();
    }
}

// Exactly `size` bytes at `offset`; a file that ends before has changed under the reader.
void read_at(int fd, char* into, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t got;
        int error;
        {
            LockReleased unlocked;
            got = ::pread(fd, into, size, offset);
            error = errno;
        }
        if (got < 0) {
            if (error != EINTR)
                raise_errno(error);
            after_interruption();
            continue;
        }
        if (got == 0)
            throw FileChanged{};
        into += got;
        size -= static_cast<size_t>(got);
        offset += got;
    }
}

// The shape of "^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} " in ASCII: each byte in
// [lowest, lowest + span]; a digit's range is '0' to '9', a separator's is the byte itself.
constexpr size_t TIMESTAMP_SIZE = 24;
constexpr char TIMESTAMP_SHAPE[] = "dddd-dd-dd dd:dd:dd,ddd ";
struct TimestampRanges {
    unsigned char lowest[TIMESTAMP_SIZE];
    unsigned char span[TIMESTAMP_SIZE];
};
constexpr TimestampRanges timestamp_ranges() {
    TimestampRanges ranges{};
    for (size_t i = 0; i < TIMESTAMP_SIZE; ++i) {
        bool digit = TIMESTAMP_SHAPE[i] == 'd';
        ranges.lowest[i] = static_cast<unsigned char>(digit ? '0' : TIMESTAMP_SHAPE[i]);
        ranges.span[i] = digit ? 9 : 0;
    }
    return ranges;
}
constexpr TimestampRanges TIMESTAMP_RANGES = timestamp_ranges();

Ref decoded(const char* data, size_t size) {
    return Ref::steal(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "replace"));
}

} // namespace

// ---------------------------------------------------------------------------
// The record-start test

// Most lines that start a record have an ASCII timestamp: one range test of its 24 bytes.
bool RecordStartTest::starts_with_timestamp(const char* line, size_t size) const {
    if (size >= TIMESTAMP_SIZE) {
        unsigned outside = 0;
        for (size_t i = 0; i < TIMESTAMP_SIZE; ++i)
            outside |=
                static_cast<unsigned char>(static_cast<unsigned char>(line[i]) -
                                           TIMESTAMP_RANGES.lowest[i]) > TIMESTAMP_RANGES.span[i];
        if (!outside)
            return true;
    }
    return by_each_byte(line, size);
}

bool RecordStartTest::by_each_byte(const char* line, size_t size) const {
    for (size_t i = 0; i < TIMESTAMP_SIZE; ++i) {
        if (i == size)
            return false;
        unsigned char byte = static_cast<unsigned char>(line[i]);
        bool digit = TIMESTAMP_SHAPE[i] == 'd';
        // Up to here every byte was one character; this one begins a non-ASCII character,
        // which can only be a digit of some other script.
        if (byte >= 0x80)
            return digit && judged_by_pattern(line, size);
        if (static_cast<unsigned char>(byte - TIMESTAMP_RANGES.lowest[i]) >
            TIMESTAMP_RANGES.span[i])
            return false;
    }
    return true;
}

bool RecordStartTest::judged_by_pattern(const char* line, size_t size) const {
    // The pattern reads 24 characters, at most 96 bytes, and the decoder decides each character
    // from at most 4 bytes: the first 128 bytes decode to the same first characters as the
    // whole line.
    size_t prefix = std::min<size_t>(size, 128);
    return truthy(pattern_.attr("match"_n)(decoded(line, prefix)));
}

namespace {

// ---------------------------------------------------------------------------
// Records out of bytes

size_t find(const char* data, size_t from, size_t size, char byte) {
    const void* found = std::memchr(data + from, byte, size - from);
    return found ? static_cast<size_t>(static_cast<const char*>(found) - data) : size;
}

// Lines are short: to find their ends, an inline scan of 16 bytes at a time for either LF or CR
// beats library calls per line.
#if defined(__SSE2__)
inline unsigned terminator_mask(const char* chunk) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')))));
}
#endif

inline bool is_terminator(char byte) {
    return byte == '\n' || byte == '\r';
}

// The first index in [from, size) of an LF or a CR, or `size`.
size_t first_terminator(const char* data, size_t from, size_t size) {
    size_t i = from;
#if defined(__SSE2__)
    for (; i + 16 <= size; i += 16)
        if (unsigned found = terminator_mask(data + i))
            return i + static_cast<size_t>(__builtin_ctz(found));
#endif
    for (; i < size; ++i)
        if (is_terminator(data[i]))
            return i;
    return size;
}

// The last index in [0, size) of an LF or a CR, or -1.
ptrdiff_t last_terminator(const char* data, size_t size) {
    size_t i = size;
#if defined(__SSE2__)
    for (; i >= 16; i -= 16)
        if (unsigned found = terminator_mask(data + i - 16))
            return static_cast<ptrdiff_t>(i - 16 + (31 - __builtin_clz(found)));
#endif
    while (i > 0)
        if (is_terminator(data[--i]))
            return static_cast<ptrdiff_t>(i);
    return -1;
}

// Appends `size` bytes of lines to `out` with every line end (LF, CRLF, lone CR) made one LF.
void append_translated(std::vector<char>& out, const char* data, size_t size) {
    size_t position = 0;
    while (position < size) {
        size_t cr = find(data, position, size, '\r');
        out.insert(out.end(), data + position, data + cr);
        if (cr == size)
            break;
        out.push_back('\n');
        position = cr + 1;
        if (position < size && data[position] == '\n')
            ++position;
    }
}

// The records found, oldest first, made into a list at its final size at the end. A record lying
// in one file is decoded straight from the bytes read, its line ends made LF first only if it
// holds a CR. A record that runs from the end of the backup into the current file is assembled
// from its two parts: the files are decoded separately, and the LF that joins the parts cuts any
// unfinished UTF-8 sequence as the end of the backup does.
class Records {
  public:
    Records() = default;
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;
    ~Records() {
        for (PyObject* record : decoded_)
            Py_DECREF(record);
    }

    void add(const char* data, size_t size, bool has_cr) {
        if (!has_cr) {
            keep(decoded(data, size));
            return;
        }
        std::vector<char> translated;
        translated.reserve(size);
        append_translated(translated, data, size);
        keep(decoded(translated.data(), translated.size()));
    }
    void add(const char* data, size_t size) {
        add(data, size, std::memchr(data, '\r', size) != nullptr);
    }

    // The record that was being assembled when the backup ended.
    void carry(const char* data, size_t size) {
        carried_.clear();
        append_translated(carried_, data, size);
        carrying_ = true;
    }
    bool carrying() const { return carrying_; }
    // Lines of the current file that continue the carried record.
    void continue_carried(const char* data, size_t size) {
        carried_.push_back('\n');
        append_translated(carried_, data, size);
    }
    void end_carried() {
        if (!carrying_)
            return;
        keep(decoded(carried_.data(), carried_.size()));
        carried_.clear();
        carrying_ = false;
    }

    Ref finish() {
        end_carried();
        Ref result = Ref::steal(PyList_New(static_cast<Py_ssize_t>(decoded_.size())));
        for (size_t i = 0; i < decoded_.size(); ++i)
            PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), decoded_[i]);
        decoded_.clear(); // the list owns them now
        return result;
    }

  private:
    void keep(Ref record) {
        // Room first, so that nothing can fail once the reference is out of `record`.
        if (decoded_.size() == decoded_.capacity())
            decoded_.reserve(std::max<size_t>(64, 2 * decoded_.capacity()));
        decoded_.push_back(record.release());
    }

    std::vector<PyObject*> decoded_; // owned references
    std::vector<char> carried_;
    bool carrying_ = false;
};

// ---------------------------------------------------------------------------
// Reading forward: every record

// Splits the bytes read so far into lines. Unless the end of the file has been read, a line that
// may go on in bytes not read yet is not complete, and neither is one that a CR ends as the last
// byte read, since an LF after it belongs to the same line end.
class LineSplitter {
  public:
    LineSplitter(const char* data, size_t size, bool at_end)
        : data_(data), size_(size), at_end_(at_end) {}

    struct Line {
        size_t begin, end, next; // content [begin, end), next line at `next`
        bool ends_with_cr;       // its line end is a CR or a CRLF
    };

    bool next(size_t position, Line& line) const {
        if (position >= size_)
            return false;
        size_t terminator = first_terminator(data_, position, size_);
        if (terminator == size_) {
            if (!at_end_)
                return false;
            line = {position, size_, size_, false};
            return true;
        }
        if (data_[terminator] == '\n') {
            line = {position, terminator, terminator + 1, false};
            return true;
        }
        if (terminator + 1 == size_ && !at_end_)
            return false;
        size_t after = terminator + 1;
        if (after < size_ && data_[after] == '\n')
            ++after;
        line = {position, terminator, after, true};
        return true;
    }

  private:
    const char* data_;
    size_t size_;
    bool at_end_;
};

// Reads a file from its start, adding each record to `records` once the next one starts. The
// buffer keeps the record being assembled; it moves to the front before each read and the
// buffer grows only when that record outgrows it.
void read_forward(const LogFile& file, size_t block_size, const RecordStartTest& test,
                  Records& records) {
    constexpr size_t none = static_cast<size_t>(-1);
    RawBytes buffer;
    size_t end = 0;             // bytes held
    size_t scanned = 0;         // where the next line starts
    size_t record_begin = none; // the record being assembled, if any
    size_t record_end = 0;      // end of the content of its last line
    bool record_has_cr = false; // a CR ends one of its lines but the last
    bool last_ended_with_cr = false;
    for (;;) {
        size_t keep_from = record_begin != none ? record_begin : scanned;
        if (buffer.capacity() - end < block_size) {
            if (end > keep_from)
                std::memmove(buffer.data(), buffer.data() + keep_from, end - keep_from);
            end -= keep_from;
            scanned -= keep_from;
            if (record_begin != none) {
                record_begin -= keep_from;
                record_end -= keep_from;
            }
            if (buffer.capacity() - end < block_size)
                buffer.reserve(std::max(2 * buffer.capacity(), end + block_size));
        }
        size_t got = read_some(file.fd(), buffer.data() + end, block_size);
        end += got;
        const bool at_end = got == 0;
        const char* data = buffer.data();
        LineSplitter lines(data, end, at_end);
        LineSplitter::Line line;
        while (lines.next(scanned, line)) {
            const char* text = data + line.begin;
            const size_t size = line.end - line.begin;
            if (record_begin != none) {
                if (test(text, size)) {
                    records.add(data + record_begin, record_end - record_begin, record_has_cr);
                    record_begin = line.begin;
                    record_has_cr = false;
                } else {
                    record_has_cr = record_has_cr || last_ended_with_cr;
                }
                record_end = line.end;
            } else if (records.carrying() && !test(text, size)) {
                records.continue_carried(text, size);
            } else {
                // The first line of the sequence, or the first record of the current file after
                // the one carried over from the backup.
                records.end_carried();
                record_begin = line.begin;
                record_end = line.end;
                record_has_cr = false;
            }
            last_ended_with_cr = line.ends_with_cr;
            scanned = line.next;
        }
        if (at_end)
            break;
    }
    // The last record may go on in the next file.
    if (record_begin != none)
        records.carry(buffer.data() + record_begin, record_end - record_begin);
}

// ---------------------------------------------------------------------------
// Reading backward: the last records

// The bytes of a file from some offset to its end, read backward one block at a time.
class BackwardReader {
  public:
    BackwardReader(const LogFile& file, ReadPlan plan)
        : fd_(file.fd()), size_(file.size()), start_(file.size()), plan_(plan) {
        // A file whose size reads 0 but that has content (a pseudo-file) cannot be read from
        // its end.
        char probe;
        if (size_ == 0 && ::pread(fd_, &probe, 1, 0) > 0)
            throw FileChanged{};
    }

    off_t size() const { return size_; }
    off_t loaded_from() const { return start_; }
    // The loaded byte at `offset` (loaded_from() <= offset <= size()).
    const char* at(off_t offset) const {
        return held_.data() + held_.capacity() - static_cast<size_t>(size_ - offset);
    }
    char byte(off_t offset) {
        if (start_ > offset) [[unlikely]]
            load_from(offset);
        return *at(offset);
    }

    // Whether `more` bytes are probably still needed before loaded_from().
    void expect(double more) {
        if (!plan_.fixed_blocks)
            read_ahead_ = more < static_cast<double>(start_) ? static_cast<off_t>(more) : start_;
    }

    // Loads the block before loaded_from(). The held bytes sit at the end of the buffer and
    // move only when the room before them runs out; the buffer then doubles.
    void load_block() {
        off_t wanted = std::max(static_cast<off_t>(plan_.block_size), read_ahead_);
        size_t count = static_cast<size_t>(std::min(wanted, start_));
        size_t held = static_cast<size_t>(size_ - start_);
        if (held_.capacity() - held < count)
            held_.reserve_before(held + std::max(held, count), held);
        read_at(fd_, const_cast<char*>(at(start_)) - count, count,
                start_ - static_cast<off_t>(count));
        start_ -= static_cast<off_t>(count);
    }

    [[gnu::noinline]] void load_from(off_t offset) {
        while (start_ > offset)
            load_block();
    }

    // The greatest offset in [from, before) of an LF or a CR, or -1.
    off_t last_terminator_in(off_t from, off_t before) const {
        if (before <= from)
            return -1;
        ptrdiff_t found = last_terminator(at(from), static_cast<size_t>(before - from));
        return found < 0 ? -1 : from + found;
    }

  private:
    int fd_;
    off_t size_;
    off_t start_; // file offset of the first loaded byte
    ReadPlan plan_;
    off_t read_ahead_ = 0;
    RawBytes held_; // the loaded bytes end where the buffer ends
};

// Where the content of the line whose terminator ends right before `boundary` ends; at the
// end of a file without a final terminator, `boundary` itself.
off_t content_end_before(BackwardReader& reader, off_t boundary) {
    char last = reader.byte(boundary - 1);
    if (last == '\n')
        return boundary >= 2 && reader.byte(boundary - 2) == '\r' ? boundary - 2 : boundary - 1;
    if (last == '\r')
        return boundary - 1;
    return boundary;
}

// Where the line whose content ends at `end` starts: after the nearest LF or CR before it.
off_t line_start(BackwardReader& reader, off_t end) {
    off_t searched_from = end; // [searched_from, end) holds no line end
    for (;;) {
        off_t from = reader.loaded_from();
        off_t terminator = reader.last_terminator_in(from, searched_from);
        if (terminator >= 0)
            return terminator + 1;
        if (from == 0)
            return 0;
        searched_from = from;
        reader.load_block();
    }
}

// The offsets of the lines of `reader`'s file that open a record, found from the last line
// back, appended to `starts` (so latest first) until it holds `count` of them. Returns whether
// the file's first line was reached first.
bool collect_record_starts(BackwardReader& reader, bool holds_first_line,
                           const RecordStartTest& test, size_t count, std::vector<off_t>& starts) {
    if (reader.size() == 0)
        return true;
    off_t end = content_end_before(reader, reader.size());
    for (;;) {
        off_t start = line_start(reader, end);
        // The first line of the whole sequence opens a record whatever it holds.
        if ((start == 0 && holds_first_line) ||
            test(reader.at(start), static_cast<size_t>(end - start))) {
            starts.push_back(start);
            if (starts.size() == count)
                return false;
            // Records so far take this many bytes each: read ahead for the rest, with a margin.
            double each =
                static_cast<double>(reader.size() - start) / static_cast<double>(starts.size());
            reader.expect(each * static_cast<double>(count - starts.size()) * 1.25);
        }
        if (start == 0)
            return true;
        end = content_end_before(reader, start);
    }
}

// Adds the records of one file that start at starts[i] for i from the last (the earliest start)
// down to `down_to`; the record of starts[0] ends where the file's last line ends.
void add_records(BackwardReader& reader, const std::vector<off_t>& starts, size_t down_to,
                 Records& records) {
    for (size_t i = starts.size(); i-- > down_to;) {
        off_t begin = starts[i];
        off_t end = content_end_before(reader, i > 0 ? starts[i - 1] : reader.size());
        records.add(reader.at(begin), static_cast<size_t>(end - begin));
    }
}

// The last `count` records: the lines are visited from the end of the current file back into
// the backup, noting those that open a record, until the count-th one or the first line.
Ref read_last(LogFile* backup, LogFile& current, size_t count, const RecordStartTest& test,
              ReadPlan plan) {
    BackwardReader current_reader(current, plan);
    std::optional<BackwardReader> backup_reader;
    if (backup)
        backup_reader.emplace(*backup, plan);
    const bool backup_has_lines = backup_reader && backup_reader->size() > 0;

    std::vector<off_t> current_starts;
    bool reached_first_line =
        collect_record_starts(current_reader, !backup_has_lines, test, count, current_starts);
    Records records;
    if (reached_first_line && backup_has_lines) {
        BackwardReader& backup_lines = *backup_reader;
        std::vector<off_t> backup_starts;
        collect_record_starts(backup_lines, true, test, count - current_starts.size(),
                              backup_starts);
        add_records(backup_lines, backup_starts, 1, records);
        // The backup's last record goes on with the lines of the current file before its first
        // record start, if there are any.
        off_t begin = backup_starts.front();
        off_t end = content_end_before(backup_lines, backup_lines.size());
        off_t current_first =
            current_starts.empty() ? current_reader.size() : current_starts.back();
        if (current_first > 0) {
            records.carry(backup_lines.at(begin), static_cast<size_t>(end - begin));
            off_t continued_end = content_end_before(current_reader, current_first);
            records.continue_carried(current_reader.at(0), static_cast<size_t>(continued_end));
            records.end_carried();
        } else {
            records.add(backup_lines.at(begin), static_cast<size_t>(end - begin));
        }
    }
    add_records(current_reader, current_starts, 0, records);
    return records.finish();
}

} // namespace

LogFile LogFile::open(const Ref& path_text) {
    Ref path = encoded(path_text);
    if (has_embedded_null(path))
        raise(PyExc_ValueError, "embedded null byte");
    int fd;
    for (;;) {
        int error;
        {
            LockReleased unlocked;
            fd = ::open(PyBytes_AS_STRING(path.get()), O_RDONLY | O_CLOEXEC);
            error = errno;
        }
        if (fd >= 0)
            break;
        if (error != EINTR)
            raise_errno(error, path_text);
        after_interruption();
    }
    LogFile file(fd, 0);
    struct stat status;
    if (::fstat(fd, &status) < 0)
        raise_errno(errno);
    // The host's open() refuses a directory after opening it, with this error.
    if (S_ISDIR(status.st_mode))
        raise_errno(EISDIR, path_text);
    if (!S_ISREG(status.st_mode))
        throw FileChanged{};
    file.size_ = status.st_size;
    return file;
}

LogFile::LogFile(LogFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

LogFile::~LogFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool is_regular_file(const Ref& path_text) {
    Ref path = encoded(path_text);
    if (has_embedded_null(path))
        return false;
    struct stat status;
    return ::stat(PyBytes_AS_STRING(path.get()), &status) == 0 && S_ISREG(status.st_mode);
}

bool is_special_file(const Ref& path_text) {
    Ref path = encoded(path_text);
    if (has_embedded_null(path))
        return false;
    struct stat status;
    return ::stat(PyBytes_AS_STRING(path.get()), &status) == 0 && !S_ISREG(status.st_mode) &&
           !S_ISDIR(status.st_mode);
}

Ref read_records(LogFile* backup, LogFile& current, Py_ssize_t count, const RecordStartTest& test,
                 ReadPlan plan) {
    if (count > 0)
        return read_last(backup, current, static_cast<size_t>(count), test, plan);
    Records records;
    if (backup)
        read_forward(*backup, plan.block_size, test, records);
    read_forward(current, plan.block_size, test, records);
    return records.finish();
}

} // namespace velkor::logs
