// SPDX-License-Identifier: GPL-3.0-or-later
// gpio-board: runs a relay program on its simulated board and shows the
// eight channels live; at the end the run is kept as a VCD and an SVG.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "board.h"
#include "options.h"
#include "output_file.h"
#include "render.h"
#include "session.h"

namespace fs = std::filesystem;
using namespace sim::viewer;

namespace {

const char *const usage_options =
    "usage: gpio-board [--board BOARD] [--runner PATH] [--runner-option OPT]...\n"
    "                  [--out DIR [--replace]] [--panel|--plain] [--skip-bad-lines]\n"
    "                  [--note TEXT]... [--] PROGRAM [ARGS...]\n"
    "       gpio-board render [--board BOARD] [--out DIR] [--skip-bad-lines] TRACE\n"
    "\n"
    "Runs PROGRAM on its simulated board (relay_bcm2835 on the bcm2835 block,\n"
    "anything else on the sysfs class) and shows the channels live: a panel on a\n"
    "terminal, one timestamped line per change otherwise. Ctrl-C (or q on the\n"
    "panel) goes to PROGRAM; when it has ended, the run is written to DIR (default\n"
    "./out/PROGRAM-TIME/) as trace.tsv, waves.vcd, timing.svg and console.txt; a\n"
    "DIR that holds an earlier run is refused unless --replace is given. A --note\n"
    "TEXT stays in view above the panel's status and is said again at the end.\n"
    "\n"
    "render writes waves.vcd and timing.svg of an existing trace file, on the\n"
    "board its header names. A malformed trace line is an error, unless\n"
    "--skip-bad-lines skips it and counts it. BOARD is sysfs, bcm2835, or raspi2b,\n"
    "raspi3b or raspi4b for the emulated Raspberry Pi (the bcm2835 channels).\n"
    "\n";

Board board_option(const std::string &name)
{
    auto board = board_named(name);
    if (!board)
        throw sim::UsageError("unknown board " + name + " (sysfs, bcm2835, raspi2b, raspi3b or raspi4b)");
    return *board;
}

int render(std::vector<std::string> words)
{
    RenderRequest request;
    std::optional<fs::path> out;
    sim::Arguments args(std::move(words));
    while (const auto option = args.next_option()) {
        if (*option == "--board") {
            request.board = board_option(args.value());
        } else if (*option == "--out") {
            out = args.value();
        } else if (*option == "--skip-bad-lines") {
            args.no_value();
            request.malformed = sim::TraceParser::Malformed::skip;
        } else {
            throw sim::UsageError("unknown option " + *option);
        }
    }
    const std::vector<std::string> rest = args.rest();
    if (rest.empty())
        throw sim::UsageError("render needs a trace file");
    if (rest.size() > 1)
        throw sim::UsageError("unexpected " + rest[1]);
    const fs::path trace = rest.front();
    request.trace = trace;
    // Without --out the files go beside the trace: "runs/a/trace.tsv" gives "runs/a". A bare
    // "trace.tsv" has an empty parent path, which becomes ".".
    request.out_dir = out ? *out : trace.parent_path().empty() ? fs::path(".") : trace.parent_path();
    request.name = trace.filename().string();
    // Has to come before render_trace, so that a signal in the middle of the work also removes the
    // temporary file of an OutputFile still being written.
    remove_partial_files_on_signals();
    const RenderResult result = render_trace(request);
    std::string text = "waveform  " + result.vcd.string() + "\ndiagram   " + result.svg.string() + '\n';
    if (result.skipped > 0)
        text += std::to_string(result.skipped) + " malformed trace lines skipped\n";
    print(text);
    return 0;
}

int run(std::vector<std::string> words)
{
    SessionOptions options;
    std::optional<Board> board;
    std::optional<fs::path> runner;
    std::optional<fs::path> out;
    bool replace = false;
    sim::Arguments args(std::move(words), {"--runner-option", "--note"});
    while (const auto option = args.next_option()) {
        if (*option == "--board") {
            board = board_option(args.value());
        } else if (*option == "--runner") {
            runner = args.value();
        } else if (*option == "--runner-option") {
            options.runner_options.push_back(args.value());
        } else if (*option == "--out") {
            out = args.value();
        } else if (*option == "--replace") {
            args.no_value();
            replace = true;
        } else if (*option == "--panel" || *option == "--plain") {
            args.no_value();
            options.display = *option == "--panel" ? Display::panel : Display::plain;
        } else if (*option == "--skip-bad-lines") {
            args.no_value();
            options.malformed = sim::TraceParser::Malformed::skip;
        } else if (*option == "--note") {
            options.notes.push_back(args.value());
        } else {
            throw sim::UsageError("unknown option " + *option);
        }
    }
    options.command = args.rest();
    if (options.command.empty())
        throw sim::UsageError("no program given");
    options.board = board ? *board : board_for_program(options.command.front());
    if (!runner)
        runner = find_runner(options.board);
    if (!runner)
        throw sim::UsageError("no " + options.board.kind + "-sim found next to gpio-board or on PATH; give --runner");
    options.runner = *runner;
    if (out && !replace)
        if (const auto earlier = earlier_run_in(*out))
            throw std::runtime_error(out->string() + " holds an earlier run (" + earlier->filename().string() +
                                     "); give --replace to replace it");
    options.out_dir_is_new = !out || !fs::exists(*out);
    options.out_dir = out ? *out : default_out_dir(options.command.front());
    return run_session(options).exit_code;
}

} // namespace

int main(int argc, char **argv)
{
    // A closed standard stream would be taken by the next file opened, and
    // what is printed would land there.
    for (const int fd : {STDIN_FILENO, STDERR_FILENO})
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            (void)open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF) {
        std::fputs("gpio-board: standard output is closed (Bad file descriptor)\n", stderr);
        return exit_failed;
    }
    // Ended quietly by a reader that has gone, as any filter is.
    std::signal(SIGPIPE, SIG_DFL);
    std::vector<std::string> words(argv + 1, argv + argc);
    const std::string usage = usage_options + sim::exit_status_text("the runner", "PROGRAM") + "gpio-board gives " +
                              std::to_string(exit_failed) + " when it fails itself. See gpio-board(1).\n";
    return sim::tool_main(
        "gpio-board", usage.c_str(),
        [&] {
            if (!words.empty() && words.front() == "render")
                return render({words.begin() + 1, words.end()});
            return run(std::move(words));
        },
        exit_failed);
}
