// SPDX-License-Identifier: GPL-3.0-or-later
// The trace that every simulated board writes and every viewer reads: a
// header, then one record a line, tab-separated, in the order things happened
// (times never go back).
//
// The header is the first line (a reader takes it anywhere before the first
// record); it names the board, and says whether the writer records line
// events of its own:
//
//   # trace 2 board=bcm2835 lines=recorded
//
// board  the numbering of the lines: "sysfs" (the kernel's GPIO numbers) or
//        "bcm2835" (the chip's GPIO numbers); further boards name their own
// lines "recorded" when line events follow; "derived" (or no header at all,
//        as in traces older than the header) when the reader derives them
//        from the transactions
//
// Other lines starting with '#' are comments. A transaction has 7 fields:
//
//   time_us  pid  file  mode  op  data  result
//
// time_us  CLOCK_MONOTONIC in microseconds
// pid      the calling process (0 when the simulator cannot know)
// file     relative to the GPIO class: "export", "gpio149/value"; the
//          register watcher names what it saw "gpio5/function", "gpio5/value"
// mode     the open mode: "O_RDONLY", "O_WRONLY", "O_RDWR", or "-"
// op       "open", "read", "write" or "close"
// data     bytes read or written, C-escaped ("\n", "\r", "\t", "\\", "\xNN")
// result   byte count or 0 on success, -errno on failure
//
// A runner marks the moment it lets the program run with a transaction of
// op "exec", whatever the program's name, so that a reader tells the board's
// own state (before it) from what the program did (a reader that does not
// know the op passes it by, as it passes every transaction it does not use):
//
//   time_us  pid  -  -  exec  argv0  0
//
// and the program's end, once it is over, with a transaction of op "end":
// data "exited" or "killed" and the status as a shell gives it (the exit
// code, or 128 + N), or "not started: WHY" and the runner's status for it:
//
//   time_us  pid  -  -  end  exited  126
//
// A reader of an older trace finds no end record; one older than the end
// record passes it by as it passes "exec", so the version stays 2.
//
// A line event has 5 fields, the second the word "line":
//
//   time_us  line  N  level  function
//
// N         the line in the board's numbering
// level     "0", "1", or "-" when the event does not tell it: an input
//           nobody sampled, or a function change seen by the bcm2835
//           watcher, which cannot see the pin's output latch
// function  "in", "out", "alt0" ... "alt5", "released" (handed back, e.g. a
//           sysfs unexport), or "-" when the event does not change it
//
// A source writes a line event whenever a line's level or function may
// have changed, beside the transaction or register write that did it; a
// repeated level is allowed and readers ignore it. Any event but "released"
// for a released line claims it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "posix.h"

namespace sim {

struct TraceEvent {
    std::int64_t time_us = 0;
    pid_t pid = 0;
    std::string file;
    std::string mode = "-";
    std::string op;
    std::string data;
    std::int64_t result = 0;

    bool operator==(const TraceEvent &) const = default;
};

struct LineEvent {
    std::int64_t time_us = 0;
    int line = 0;
    std::optional<int> level;   // 0 or 1
    std::string function = "-"; // see above

    bool operator==(const LineEvent &) const = default;
};

using TraceRecord = std::variant<TraceEvent, LineEvent>;

struct TraceHeader {
    std::string board;           // empty: not named
    bool lines_recorded = false; // line events are in the trace

    bool operator==(const TraceHeader &) const = default;
};

std::int64_t monotonic_us();

std::string escape(std::string_view bytes);
std::optional<std::string> unescape(std::string_view text);

std::string format_event(const TraceEvent &event);
std::optional<TraceEvent> parse_event(std::string_view line);
std::string format_line_event(const LineEvent &event);
std::optional<LineEvent> parse_line_event(std::string_view line);
std::string format_header(const TraceHeader &header);
// The header a "# trace ..." line holds; nothing for any other line.
std::optional<TraceHeader> parse_header(std::string_view line);

// A line of a trace that is not a record, nor a comment, nor blank; or a
// record whose time goes back.
// Its message: "FILE:N: reason", or "line N: reason" without a file.
class TraceError : public std::runtime_error {
public:
    TraceError(std::size_t line, const std::string &reason, const std::string &file = {});
    std::size_t line() const { return line_; }
    const std::string &reason() const { return reason_; }

private:
    std::size_t line_;
    std::string reason_;
};

// Reads a trace line by line, as a file is read whole or followed while it
// grows: one line (without its '\n') a call.
class TraceParser {
public:
    enum class Malformed { refuse, skip };
    explicit TraceParser(Malformed malformed = Malformed::refuse) : malformed_(malformed) {}

    // The record on the line, nothing for a header, comment or blank line
    // (or a skipped one). Throws TraceError when refusing.
    std::optional<TraceRecord> parse(std::string_view line);

    const TraceHeader &header() const { return header_; }
    Malformed malformed() const { return malformed_; }
    std::size_t lines() const { return lines_; }
    std::size_t records() const { return records_; }
    std::size_t skipped() const { return skipped_; }
    std::int64_t last_time_us() const { return last_us_; }

private:
    std::optional<TraceRecord> refuse(const std::string &why);

    Malformed malformed_;
    TraceHeader header_;
    std::size_t lines_ = 0;
    std::size_t records_ = 0;
    std::size_t skipped_ = 0;
    std::int64_t last_us_ = 0;
};

// Longer than any record a writer makes (a write's data, escaped, is a few
// hundred KiB at most): a file with such a line is not a trace.
inline constexpr std::size_t max_trace_line = std::size_t{1} << 20;

// Whole lines out of a descriptor, read in chunks: memory holds a chunk and
// the line being read, however long the file.
class LineReader {
public:
    // The next line (without its '\n'), valid until the next call; nothing
    // when what `fd` holds now is used up, a line without its '\n' kept for
    // the rest to come (or for last()). Throws std::system_error "cannot read
    // WHAT" when a read fails, std::length_error as soon as a line is longer
    // than max_trace_line.
    std::optional<std::string_view> next(int fd, const std::string &what);
    // A last line that lacked its '\n', taken; nothing when there is none.
    std::optional<std::string_view> last();
    void clear();

private:
    std::string buffer_;
    std::size_t used_ = 0;
};

// A trace file read in chunks, so that memory does not grow with it.
class TraceFile {
public:
    // `regular_only`: refuse a FIFO or a device (at once, without waiting
    // for a writer), for a reader that reads the file twice.
    explicit TraceFile(const std::filesystem::path &path,
                       TraceParser::Malformed malformed = TraceParser::Malformed::refuse, bool regular_only = false);

    // The next record, or nothing at the end (a last line without its '\n'
    // counts as whole). Throws TraceError with the file's name in its message.
    std::optional<TraceRecord> next();
    const TraceParser &parser() const { return parser_; }

private:
    std::optional<TraceRecord> parse(std::string_view line);

    std::filesystem::path path_;
    UniqueFd fd_;
    TraceParser parser_;
    LineReader reader_;
    bool eof_ = false;
};

// A trace file that another process is still appending to. The file need
// not exist yet; a writer that truncates it and starts anew is followed from
// the start. Malformed lines throw TraceError (or are skipped and counted) as
// the parser says.
class TraceFollower {
public:
    explicit TraceFollower(std::filesystem::path path,
                           TraceParser::Malformed malformed = TraceParser::Malformed::refuse);

    // The complete records that arrived since the last call.
    std::vector<TraceRecord> poll();
    const TraceParser &parser() const { return parser_; }

private:
    std::filesystem::path path_;
    UniqueFd fd_;
    TraceParser parser_;
    LineReader reader_;
};

// The transactions of a whole trace file (line events left out).
std::vector<TraceEvent> read_trace(const std::filesystem::path &path);

// The line events a record stands for under a header: a line event itself;
// when the writer records none, those that a transaction implies (an
// exported line is claimed, "out"/"low" drive it low, "high" and a value
// other than 0 high, "in" makes it an input, an unexport releases it; a
// register watcher's "gpioN/function" sets the function).
std::vector<LineEvent> line_events_of(const TraceRecord &record, const TraceHeader &header);

// All line events of a trace file, recorded or derived.
std::vector<LineEvent> read_line_events(const std::filesystem::path &path);

// The mark of a runner letting `pid` run: written before any record of
// the program's.
TraceEvent program_start(std::int64_t time_us, pid_t pid, std::string_view argv0);
bool is_program_start(const TraceRecord &record);

// How the program ended, as the runner's end record says it.
struct ProgramEnd {
    enum class How { exited, killed, not_started };
    How how = How::exited;
    int status = 0;  // as a shell gives it; for not_started, the runner's
    std::string why; // not_started only

    bool operator==(const ProgramEnd &) const = default;
};

// The end of a program whose wait status is `wait_status`.
ProgramEnd program_ended(int wait_status);
// The runner's end record, written after every record of the program's.
TraceEvent program_end(std::int64_t time_us, pid_t pid, const ProgramEnd &end);
std::optional<ProgramEnd> program_end_of(const TraceRecord &record);

// The line number of a "gpioN/..." file, if it is one.
std::optional<int> line_of(std::string_view file);

// Appends records to a file as they happen, one whole line a write, so that
// a viewer can follow it live. Safe to call from several threads. A failed
// write is remembered, not thrown: a board must not stop for its trace. The
// first one is said on standard error ("TOOL: cannot write trace FILE:
// ERROR; ..."), the line it tore is cut off, and nothing more is written:
// the trace ends whole at the record before.
class TraceWriter {
public:
    // A transaction-only trace of an unnamed board; readers derive the
    // line events.
    explicit TraceWriter(const std::filesystem::path &path);
    TraceWriter(const std::filesystem::path &path, const TraceHeader &header);

    void write(const TraceEvent &event);
    void write(const LineEvent &event);
    // errno of the first failed write, or 0.
    int error() const;

private:
    void put(const std::string &line);

    mutable std::mutex mutex_;
    std::string path_;
    UniqueFd fd_;
    off_t whole_ = 0; // bytes of whole lines written: the file is ours from empty
    int error_ = 0;
};

} // namespace sim
