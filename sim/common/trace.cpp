// SPDX-License-Identifier: GPL-3.0-or-later
#include "trace.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include "number.h"

namespace sim {

// Writes and reads traces: tab-separated records, one to a line, below a '#' header. On the way
// out format_event and format_line_event make the lines and TraceWriter appends them under a lock.
// On the way in LineReader cuts a descriptor's bytes into lines and TraceParser checks them and
// makes records; TraceFile runs the two to the end of a file, TraceFollower as far as the file has
// been written, and both add the file's name to errors. line_events_of then gives a record's line
// changes, as recorded or derived from the writes, as the header says.
std::int64_t monotonic_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// The result is printable ASCII without tabs or line ends, so data can neither split a field nor
// end a record; unescape gives the bytes back.
std::string escape(std::string_view bytes)
{
    std::string out;
    for (const char c : bytes) {
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
                // Room for a backslash, 'x', two digits and the final NUL. The cast below keeps
                // the byte 0xe9 at "e9": a negative char would widen to "ffffffe9".
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
                out += hex;
            } else {
                out += c;
            }
        }
    }
    return out;
}

// Strict: a backslash at the end, an unknown letter after one, or "\x" without two hexadecimal
// digits makes the whole text invalid, and parse_event then refuses the record.
std::optional<std::string> unescape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size())
            return std::nullopt;
        switch (text[i]) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case '\\':
            out += '\\';
            break;
        case 'x': {
            unsigned value = 0;
            // `i` is at the 'x', and both digits must lie inside the text: "\x4" has 3 characters
            // and i + 2 is 3, so it is refused; "\x41" has 4 and passes.
            if (i + 2 >= text.size())
                return std::nullopt;
            const auto *first = text.data() + i + 1;
            const auto [ptr, ec] = std::from_chars(first, first + 2, value, 16);
            // from_chars stops at the first character that is no digit, so "\x4g" converts without
            // an error but ends one short.
            if (ec != std::errc{} || ptr != first + 2)
                return std::nullopt;
            out += static_cast<char>(value);
            i += 2;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return out;
}

namespace {

// N tabs give N + 1 fields, empty ones included, so the callers can check the exact count. The
// fields are views into `line` and live no longer than its text.
std::vector<std::string_view> fields_of(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos)
            return fields;
        start = tab + 1;
    }
}

// The order matters: derived accepts just the first eight as a written function, while
// parse_line_event accepts all ten. A new function belongs before "released", with the 8 in
// derived changed to match.
constexpr std::array<std::string_view, 10> functions{"in",   "out",  "alt0", "alt1",     "alt2",
                                                     "alt3", "alt4", "alt5", "released", "-"};

// What this reader accepts and format_header writes. The shorter mark below recognises a header of
// another version, which must not pass for a comment.
constexpr std::string_view header_mark = "# trace 2";
constexpr std::string_view any_version_mark = "# trace ";

} // namespace

// Only the data is escaped: file, mode and op must hold no tab or line end, or parse_event would
// not find its seven fields again.
std::string format_event(const TraceEvent &e)
{
    return std::to_string(e.time_us) + '\t' + std::to_string(e.pid) + '\t' + e.file + '\t' + e.mode + '\t' + e.op +
           '\t' + escape(e.data) + '\t' + std::to_string(e.result);
}

std::optional<TraceEvent> parse_event(std::string_view line)
{
    const auto fields = fields_of(line);
    if (fields.size() != 7)
        return std::nullopt;
    const auto time_us = whole_number<std::int64_t>(fields[0]);
    const auto pid = whole_number<pid_t>(fields[1]);
    const auto data = unescape(fields[5]);
    const auto result = whole_number<std::int64_t>(fields[6]);
    if (!time_us || !pid || !data || !result)
        return std::nullopt;
    return TraceEvent{*time_us, *pid,   std::string(fields[2]), std::string(fields[3]), std::string(fields[4]),
                      *data,    *result};
}

// The "-" in place of a file tells the runner's record from an operation on a file;
// is_program_start looks for it along with the op.
TraceEvent program_start(std::int64_t time_us, pid_t pid, std::string_view argv0)
{
    return TraceEvent{time_us, pid, "-", "-", "exec", std::string(argv0), 0};
}

bool is_program_start(const TraceRecord &record)
{
    const auto *event = std::get_if<TraceEvent>(&record);
    return event != nullptr && event->op == "exec" && event->file == "-";
}

namespace {

// Shared by program_end, which puts the reason after it, and program_end_of, which cuts it off
// again.
constexpr std::string_view not_started_mark = "not started: ";

} // namespace

// Gives the status as a shell does: a program ended by SIGTERM (15) has 143, one that called
// exit(3) has 3.
ProgramEnd program_ended(int wait_status)
{
    if (WIFSIGNALED(wait_status))
        return {ProgramEnd::How::killed, 128 + WTERMSIG(wait_status), {}};
    return {ProgramEnd::How::exited, WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 0, {}};
}

// The status goes into the result field and the manner of the end into the data, where
// program_end_of looks for them.
TraceEvent program_end(std::int64_t time_us, pid_t pid, const ProgramEnd &end)
{
    std::string how = end.how == ProgramEnd::How::exited   ? "exited"
                      : end.how == ProgramEnd::How::killed ? "killed"
                                                           : std::string(not_started_mark) + end.why;
    return TraceEvent{time_us, pid, "-", "-", "end", std::move(how), end.status};
}

std::optional<ProgramEnd> program_end_of(const TraceRecord &record)
{
    const auto *event = std::get_if<TraceEvent>(&record);
    if (event == nullptr || event->op != "end" || event->file != "-")
        return std::nullopt;
    // The record's result is 64 bits wide, a status is an int.
    const int status = static_cast<int>(event->result);
    if (event->data == "exited")
        return ProgramEnd{ProgramEnd::How::exited, status, {}};
    if (event->data == "killed")
        return ProgramEnd{ProgramEnd::How::killed, status, {}};
    if (event->data.starts_with(not_started_mark))
        return ProgramEnd{ProgramEnd::How::not_started, status, event->data.substr(not_started_mark.size())};
    return std::nullopt;
}

std::string format_line_event(const LineEvent &e)
{
    return std::to_string(e.time_us) + "\tline\t" + std::to_string(e.line) + '\t' +
           (e.level ? std::to_string(*e.level) : "-") + '\t' + e.function;
}

// Refuses a negative line number, a level other than 0, 1 or "-", and a function missing from the
// table above.
std::optional<LineEvent> parse_line_event(std::string_view line)
{
    const auto fields = fields_of(line);
    if (fields.size() != 5 || fields[1] != "line")
        return std::nullopt;
    const auto time_us = whole_number<std::int64_t>(fields[0]);
    const auto number = whole_number<int>(fields[2]);
    if (!time_us || !number || *number < 0)
        return std::nullopt;
    std::optional<int> level;
    if (fields[3] == "0" || fields[3] == "1")
        level = fields[3] == "1" ? 1 : 0;
    else if (fields[3] != "-")
        return std::nullopt;
    if (std::find(functions.begin(), functions.end(), fields[4]) == functions.end())
        return std::nullopt;
    return LineEvent{*time_us, *number, level, std::string(fields[4])};
}

std::string format_header(const TraceHeader &header)
{
    std::string text(header_mark);
    if (!header.board.empty())
        text += " board=" + header.board;
    text += header.lines_recorded ? " lines=recorded" : " lines=derived";
    return text;
}

std::optional<TraceHeader> parse_header(std::string_view line)
{
    if (!line.starts_with(header_mark))
        return std::nullopt;
    line.remove_prefix(header_mark.size());
    // "# trace 20" begins with the mark as well, but the character after it shows another version.
    if (!line.empty() && line.front() != ' ')
        return std::nullopt;
    TraceHeader header;
    while (!line.empty()) {
        // When just spaces remain, find_first_not_of gives npos; min then empties the line and the
        // loop ends.
        line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        const std::string_view word = line.substr(0, line.find(' '));
        line.remove_prefix(word.size());
        // Keys this reader does not know are a later writer's business.
        if (word.starts_with("board="))
            header.board = word.substr(6);
        else if (word == "lines=recorded")
            header.lines_recorded = true;
        else if (word == "lines=derived")
            header.lines_recorded = false;
    }
    return header;
}

TraceError::TraceError(std::size_t line, const std::string &reason, const std::string &file)
    : std::runtime_error((file.empty() ? "line " : file + ':') + std::to_string(line) + ": " + reason), line_(line),
      reason_(reason)
{
}

// Throws, or in skip mode counts the line and returns nothing, so that parse can end with `return
// refuse(...)` in both modes.
std::optional<TraceRecord> TraceParser::refuse(const std::string &why)
{
    if (malformed_ == Malformed::skip) {
        ++skipped_;
        return std::nullopt;
    }
    throw TraceError(lines_, why);
}

// Nothing means that the line held no record to use: empty, a comment, a header or a skipped one.
// It does not mean the end of the trace, so callers go on with the next line.
std::optional<TraceRecord> TraceParser::parse(std::string_view line)
{
    // Counted before any check, so that the number in an error is the line's place in the file,
    // comments and empty lines included.
    ++lines_;
    if (line.empty())
        return std::nullopt;
    if (line.front() == '#') {
        if (line.starts_with(any_version_mark) && !parse_header(line)) {
            // Whatever the records of another version mean, this reader would
            // show them wrong: not a line to skip.
            const std::string_view version =
                line.substr(any_version_mark.size(), line.find(' ', any_version_mark.size()) - any_version_mark.size());
            // For "# trace 3 board=x" the version is "3"; with no space after it, it is the rest
            // of the line. This throws in skip mode too.
            throw TraceError(lines_, "trace version " + std::string(version) +
                                         ", which this reader does not know (it reads " +
                                         std::string(header_mark.substr(2)) + ")");
        }
        if (auto header = parse_header(line)) {
            // The header decides how records are turned into line events, so it may not change
            // once one has been handed out.
            if (records_ > 0)
                return refuse("a header after the first record");
            header_ = std::move(*header);
        }
        return std::nullopt;
    }
    std::optional<TraceRecord> record;
    if (auto event = parse_event(line))
        record = std::move(*event);
    else if (auto level = parse_line_event(line))
        record = std::move(*level);
    else
        return refuse("not a trace record");
    // Both kinds of record have a time_us, so one generic lambda serves the two.
    const std::int64_t time_us = std::visit([](const auto &r) { return r.time_us; }, *record);
    // Equal times are fine. A refused record leaves last_us_ alone, so in skip mode the next one
    // is compared with the last accepted: after 100, a 90 is skipped and a 95 is too.
    if (records_ > 0 && time_us < last_us_)
        return refuse("time goes back (" + std::to_string(time_us) + " after " + std::to_string(last_us_) + ")");
    last_us_ = time_us;
    ++records_;
    return record;
}

// The view points into buffer_ and holds until the next call of next or clear. Nothing means that
// no whole line is there at present: an unfinished one stays buffered, so a later call can
// complete it when the file has grown.
std::optional<std::string_view> LineReader::next(int fd, const std::string &what)
{
    constexpr std::size_t chunk = 65536;
    const auto too_long = [] {
        return std::length_error("a line longer than any trace record (over " + std::to_string(max_trace_line >> 20) +
                                 " MiB)");
    };
    for (;;) {
        // used_ is where the part not yet handed out begins; the bytes before it are lines already
        // returned.
        const std::size_t nl = buffer_.find('\n', used_);
        // Wherever the chunks cut the file, the same lines are too long.
        if ((nl == std::string::npos ? buffer_.size() : nl) - used_ > max_trace_line)
            throw too_long();
        if (nl != std::string::npos) {
            const std::string_view line(buffer_.data() + used_, nl - used_);
            used_ = nl + 1;
            return line;
        }
        // Moved down only when no whole line is left, so the many lines of one chunk cost a single
        // move.
        buffer_.erase(0, used_);
        used_ = 0;
        const std::size_t kept = buffer_.size();
        buffer_.resize(kept + chunk);
        const ssize_t got = ::read(fd, buffer_.data() + kept, chunk);
        // Cut back to what arrived before the result is looked at: after EINTR or an error no
        // filler bytes may stay behind as if they had been read. `got` is -1 then, hence the max
        // with 0.
        buffer_.resize(kept + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("cannot read " + what);
        if (got == 0)
            return std::nullopt;
    }
}

// The tail that no line end closes, to ask for once next has returned nothing. It counts as used
// afterwards, so a second call gives nothing.
std::optional<std::string_view> LineReader::last()
{
    if (used_ == buffer_.size())
        return std::nullopt;
    const std::string_view line(buffer_.data() + used_, buffer_.size() - used_);
    used_ = buffer_.size();
    return line;
}

void LineReader::clear()
{
    buffer_.clear();
    used_ = 0;
}

namespace {

// The next line, a line too long an error of the trace's next line.
std::optional<std::string_view> next_line(LineReader &reader, int fd, const TraceParser &parser,
                                          const std::filesystem::path &path)
{
    try {
        return reader.next(fd, "trace " + path.string());
    } catch (const std::length_error &e) {
        // The parser has not been given this line yet, so its number is one more than the count so
        // far.
        throw TraceError(parser.lines() + 1, e.what(), path.string());
    }
}

// The parser's error again, with the file's name.
std::optional<TraceRecord> parse_in(TraceParser &parser, std::string_view line, const std::filesystem::path &path)
{
    try {
        return parser.parse(line);
    } catch (const TraceError &e) {
        // Built from the bare reason: what() already begins with "line N" and would give the
        // number twice.
        throw TraceError(e.line(), e.reason(), path.string());
    }
}

} // namespace

// With regular_only the open does not block, since a FIFO without a writer would hold it up before
// fstat could tell what the file is.
TraceFile::TraceFile(const std::filesystem::path &path, TraceParser::Malformed malformed, bool regular_only)
    : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0))), parser_(malformed)
{
    if (!fd_)
        fail("cannot read trace " + path.string());
    if (regular_only) {
        struct stat st {};
        if (fstat(fd_.get(), &st) != 0)
            fail("cannot read trace " + path.string());
        if (!S_ISREG(st.st_mode))
            throw std::runtime_error(path.string() + ": not a regular file (a FIFO or a device cannot be read twice)");
        // The flag was needed for the open alone.
        fcntl(fd_.get(), F_SETFL, fcntl(fd_.get(), F_GETFL) & ~O_NONBLOCK);
    }
}

// Goes on past lines that give no record, so nothing really means the end here, unlike in
// TraceParser::parse.
std::optional<TraceRecord> TraceFile::next()
{
    while (!eof_) {
        auto line = next_line(reader_, fd_.get(), parser_, path_);
        if (!line) {
            // Set before the tail is parsed: a last line without a line end is still read, once,
            // and the next call stops at the loop's condition.
            eof_ = true;
            line = reader_.last();
            if (!line)
                break;
        }
        if (auto record = parse_in(parser_, *line, path_))
            return record;
    }
    return std::nullopt;
}

TraceFollower::TraceFollower(std::filesystem::path path, TraceParser::Malformed malformed)
    : path_(std::move(path)), parser_(malformed)
{
}

// Returns the records completed since the last call. A file that cannot be opened, perhaps not
// made yet, gives none, and the next call tries again.
std::vector<TraceRecord> TraceFollower::poll()
{
    std::vector<TraceRecord> records;
    if (!fd_) {
        fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_)
            return records;
    }
    struct stat st {};
    // The descriptor's offset is how far the file has been read: at 5000 with a size of 300, it
    // must have been cut.
    if (fstat(fd_.get(), &st) == 0 && st.st_size < lseek(fd_.get(), 0, SEEK_CUR)) {
        // Truncated and begun anew by its writer.
        lseek(fd_.get(), 0, SEEK_SET);
        // The buffered piece of a line belongs to the old content, and so do the parser's header,
        // line count and last time, which would make the new, earlier records look like time going
        // back.
        reader_.clear();
        parser_ = TraceParser(parser_.malformed());
    }
    // last() is not asked here: a line without its end may still be in the middle of being
    // written, and stays in reader_ for the next poll.
    while (const auto line = next_line(reader_, fd_.get(), parser_, path_))
        if (auto record = parse_in(parser_, *line, path_))
            records.push_back(std::move(*record));
    return records;
}

// Line events are left out; read_line_events is the counterpart that returns those.
std::vector<TraceEvent> read_trace(const std::filesystem::path &path)
{
    TraceFile file(path);
    std::vector<TraceEvent> events;
    while (auto record = file.next())
        if (auto *event = std::get_if<TraceEvent>(&*record))
            events.push_back(std::move(*event));
    return events;
}

// "gpio17/value" and "gpio17" give 17. "gpiochip0" gives nothing, since all that stands between
// "gpio" and the slash must be a number.
std::optional<int> line_of(std::string_view file)
{
    if (!file.starts_with("gpio"))
        return std::nullopt;
    const std::size_t slash = file.find('/');
    const auto digits = file.substr(4, slash == std::string_view::npos ? slash : slash - 4);
    if (digits.empty())
        return std::nullopt;
    return whole_number<int>(digits);
}

namespace {

// A shell's echo ends the number with a newline, which whole_number would refuse: "17\n" is 17
// here.
std::optional<int> number_in(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    return whole_number<int>(text);
}

// What a successful write of an old-style trace did to a line.
std::optional<LineEvent> derived(const TraceEvent &e)
{
    // A failed write changed nothing on the line.
    if (e.op != "write" || e.result < 0)
        return std::nullopt;
    if (e.file == "export" || e.file == "unexport") {
        const auto line = number_in(e.data);
        if (!line)
            return std::nullopt;
        // An export tells neither level nor function, hence no level and "-".
        return LineEvent{e.time_us, *line, std::nullopt, e.file == "export" ? "-" : "released"};
    }
    const auto line = line_of(e.file);
    if (!line)
        return std::nullopt;
    // Without a slash find gives npos, and adding 1 wraps to 0: the attribute is then the whole
    // name, which matches none of those below.
    const std::string_view attribute = std::string_view(e.file).substr(e.file.find('/') + 1);
    // Any number but 0 counts as high, and strtol stops at the newline: "1\n" gives 1, "0\n" gives
    // 0.
    if (attribute == "value" && !e.data.empty())
        return LineEvent{e.time_us, *line, std::strtol(e.data.c_str(), nullptr, 0) == 0 ? 0 : 1, "out"};
    if (attribute == "direction") {
        // "out" also sets the line low, as "low" does; "high" makes it an output that starts at 1.
        if (e.data.starts_with("out") || e.data.starts_with("low"))
            return LineEvent{e.time_us, *line, 0, "out"};
        if (e.data.starts_with("high"))
            return LineEvent{e.time_us, *line, 1, "out"};
        if (e.data.starts_with("in"))
            return LineEvent{e.time_us, *line, std::nullopt, "in"};
        return std::nullopt;
    }
    if (attribute == "function") {
        // The register watcher's: an output keeps its latch, which the
        // writes that follow tell.
        const std::string function = e.data.substr(0, e.data.find('\n'));
        // Just the first eight names, "in" to "alt5", are functions a line can be set to;
        // "released" and "-" are marks of the line events.
        if (std::find(functions.begin(), functions.begin() + 8, function) == functions.begin() + 8)
            return std::nullopt;
        return LineEvent{e.time_us, *line, std::nullopt, function};
    }
    return std::nullopt;
}

} // namespace

// In a trace with recorded line events the transactions give none, or a change would be reported
// twice: once from the write and once from its own record.
std::vector<LineEvent> line_events_of(const TraceRecord &record, const TraceHeader &header)
{
    if (const auto *event = std::get_if<LineEvent>(&record))
        return {*event};
    if (header.lines_recorded)
        return {};
    if (auto event = derived(std::get<TraceEvent>(record)))
        return {std::move(*event)};
    return {};
}

std::vector<LineEvent> read_line_events(const std::filesystem::path &path)
{
    TraceFile file(path);
    std::vector<LineEvent> events;
    // The header is asked for with each record, because the parser knows it only after reading
    // past it.
    while (auto record = file.next())
        for (LineEvent &event : line_events_of(*record, file.parser().header()))
            events.push_back(std::move(event));
    return events;
}

TraceWriter::TraceWriter(const std::filesystem::path &path) : TraceWriter(path, TraceHeader{}) {}

TraceWriter::TraceWriter(const std::filesystem::path &path, const TraceHeader &header)
    : path_(path.string()), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644))
{
    if (!fd_)
        fail("cannot write trace " + path.string());
    // One row of column names, as a spreadsheet takes it: where line events
    // follow, their fields share the transactions' columns.
    const std::string start =
        format_header(header) +
        (header.lines_recorded ? "\n# time_us\tpid or line\tfile or N\tmode or level\top or function\tdata\tresult\n"
                               : "\n# time_us\tpid\tfile\tmode\top\tdata\tresult\n");
    if (!write_all(fd_.get(), start))
        fail("cannot write trace " + path.string());
    // The length of the file up to its last whole line; put cuts back to it when a write fails.
    whole_ = static_cast<off_t>(start.size());
}

// The lock keeps lines from several threads whole and whole_ in step with the file. After a first
// failure later records are dropped, so the trace ends early but has no gap in the middle.
void TraceWriter::put(const std::string &line)
{
    const std::lock_guard lock(mutex_);
    if (error_ != 0)
        return;
    if (write_all(fd_.get(), line)) {
        whole_ += static_cast<off_t>(line.size());
        return;
    }
    // Saved first, since ftruncate may change errno. With 900 whole bytes and 20 of a 50-byte line
    // written, the file goes back to 900. A failed ftruncate is ignored.
    error_ = errno;
    // A torn last line would make the whole trace unreadable.
    (void)!ftruncate(fd_.get(), whole_);
    std::fprintf(stderr, "%s: cannot write trace %s: %s; it ends with the record before\n",
                 program_invocation_short_name, path_.c_str(), std::strerror(error_));
}

// The line end goes along in the same put, so no other thread's record can come between.
void TraceWriter::write(const TraceEvent &event) { put(format_event(event) + '\n'); }

void TraceWriter::write(const LineEvent &event) { put(format_line_event(event) + '\n'); }

// The errno of the first failed write, or 0. It takes the lock because another thread may be in
// put.
int TraceWriter::error() const
{
    const std::lock_guard lock(mutex_);
    return error_;
}

} // namespace sim
