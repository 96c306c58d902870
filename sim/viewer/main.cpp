// SPDX-License-Identifier: GPL-3.0-or-later
// gpio-board: runs a relay program on its simulated board and shows the
// eight channels live; at the end the run is kept as a VCD and an SVG.
#include <csignal>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "board.h"
#include "output_file.h"
#include "render.h"
#include "session.h"

namespace fs = std::filesystem;
using namespace sim::viewer;

namespace {

const char *const usage =
    "usage: gpio-board [--board BOARD] [--runner PATH] [--runner-option OPT]...\n"
    "                  [--out DIR] [--panel|--plain] [--skip-bad-lines] [--] PROGRAM [ARGS...]\n"
    "       gpio-board render [--board BOARD] [--out DIR] [--skip-bad-lines] TRACE\n"
    "\n"
    "Runs PROGRAM on its simulated board (relay_bcm2835 on the bcm2835 block,\n"
    "anything else on the sysfs class) and shows the channels live: a panel on a\n"
    "terminal, one timestamped line per change otherwise. Ctrl-C goes to PROGRAM;\n"
    "when it has ended, the run is written to DIR (default ./out/PROGRAM-TIME/)\n"
    "as trace.tsv, waves.vcd, timing.svg and console.txt.\n"
    "\n"
    "render writes waves.vcd and timing.svg of an existing trace file, on the\n"
    "board its header names. A malformed trace line is an error, unless\n"
    "--skip-bad-lines skips it and counts it. BOARD is sysfs, bcm2835, or raspi2b,\n"
    "raspi3b or raspi4b for the emulated Raspberry Pi (the bcm2835 channels). See gpio-board(1).\n";

struct UsageError {
    std::string message;
};

std::string value_of(int &i, int argc, char **argv)
{
    if (i + 1 >= argc)
        throw UsageError{std::string(argv[i]) + " needs a value"};
    return argv[++i];
}

Board board_option(const std::string &name)
{
    auto board = board_named(name);
    if (!board)
        throw UsageError{"unknown board " + name + " (sysfs, bcm2835, raspi2b, raspi3b or raspi4b)"};
    return *board;
}

int render(int argc, char **argv)
{
    RenderRequest request;
    std::optional<fs::path> out;
    std::optional<fs::path> trace;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--board")
            request.board = board_option(value_of(i, argc, argv));
        else if (arg == "--out")
            out = value_of(i, argc, argv);
        else if (arg == "--skip-bad-lines")
            request.malformed = sim::TraceParser::Malformed::skip;
        else if (arg == "--help" || arg == "-h") {
            print(usage);
            return 0;
        } else if (!arg.starts_with("-") && !trace)
            trace = arg;
        else
            throw UsageError{"unexpected " + std::string(arg)};
    }
    if (!trace)
        throw UsageError{"render needs a trace file"};
    request.trace = *trace;
    request.out_dir = out ? *out : trace->parent_path().empty() ? fs::path(".") : trace->parent_path();
    request.name = trace->filename().string();
    const RenderResult result = render_trace(request);
    std::string text = "waveform  " + result.vcd.string() + "\ndiagram   " + result.svg.string() + '\n';
    if (result.skipped > 0)
        text += std::to_string(result.skipped) + " malformed trace lines skipped\n";
    print(text);
    return 0;
}

int run(int argc, char **argv)
{
    SessionOptions options;
    std::optional<Board> board;
    std::optional<fs::path> runner;
    std::optional<fs::path> out;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (!arg.starts_with("-"))
            break;
        if (arg == "--board")
            board = board_option(value_of(i, argc, argv));
        else if (arg == "--runner")
            runner = value_of(i, argc, argv);
        else if (arg == "--runner-option")
            options.runner_options.push_back(value_of(i, argc, argv));
        else if (arg == "--out")
            out = value_of(i, argc, argv);
        else if (arg == "--panel")
            options.display = Display::panel;
        else if (arg == "--plain")
            options.display = Display::plain;
        else if (arg == "--skip-bad-lines")
            options.malformed = sim::TraceParser::Malformed::skip;
        else if (arg == "--help" || arg == "-h") {
            print(usage);
            return 0;
        } else
            throw UsageError{"unknown option " + std::string(arg)};
    }
    for (; i < argc; ++i)
        options.command.emplace_back(argv[i]);
    if (options.command.empty())
        throw UsageError{"no program given"};
    options.board = board ? *board : board_for_program(options.command.front());
    if (!runner)
        runner = find_runner(options.board);
    if (!runner)
        throw UsageError{"no " + options.board.kind + "-sim found next to gpio-board or on PATH; give --runner"};
    options.runner = *runner;
    options.out_dir = out ? *out : default_out_dir(options.command.front());
    if (out)
        make_directory(*out);
    return run_session(options).exit_code;
}

} // namespace

int main(int argc, char **argv)
{
    // Ended quietly by a reader that has gone, as any filter is.
    std::signal(SIGPIPE, SIG_DFL);
    try {
        if (argc >= 2 && std::string_view(argv[1]) == "render")
            return render(argc, argv);
        return run(argc, argv);
    } catch (const UsageError &e) {
        if (!e.message.empty())
            std::cerr << "gpio-board: " << e.message << '\n';
        std::cerr << usage;
        return 2;
    } catch (const std::exception &e) {
        std::cerr << "gpio-board: " << e.what() << '\n';
        return 1;
    }
}
