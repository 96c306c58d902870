// SPDX-License-Identifier: GPL-3.0-or-later
// gpio-board: runs a relay program on its simulated board and shows the
// eight channels live; at the end the run is kept as a VCD and an SVG.
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "board.h"
#include "session.h"

namespace fs = std::filesystem;
using namespace sim::viewer;

namespace {

const char *const usage =
    "usage: gpio-board [--board sysfs|bcm2835] [--runner PATH] [--runner-option OPT]...\n"
    "                  [--out DIR] [--panel|--plain] [--] PROGRAM [ARGS...]\n"
    "       gpio-board render [--board sysfs|bcm2835] [--out DIR] TRACE\n"
    "\n"
    "Runs PROGRAM on its simulated board (relay_bcm2835 on the bcm2835 block,\n"
    "anything else on the sysfs class) and shows the channels live: a panel on a\n"
    "terminal, one timestamped line per change otherwise. Ctrl-C goes to PROGRAM;\n"
    "when it has ended, the run is written to DIR (default ./out/PROGRAM-TIME/)\n"
    "as trace.tsv, waves.vcd, timing.svg and console.txt.\n"
    "\n"
    "render writes waves.vcd and timing.svg of an existing trace file.\n";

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
        throw UsageError{"unknown board " + name + " (sysfs or bcm2835)"};
    return *board;
}

int render(int argc, char **argv)
{
    std::optional<Board> board;
    std::optional<fs::path> out;
    std::optional<fs::path> trace;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--board")
            board = board_option(value_of(i, argc, argv));
        else if (arg == "--out")
            out = value_of(i, argc, argv);
        else if (!arg.starts_with("-") && !trace)
            trace = arg;
        else
            throw UsageError{"unexpected " + std::string(arg)};
    }
    if (!trace)
        throw UsageError{"render needs a trace file"};
    const Board chosen = board ? *board : sysfs_board();
    const fs::path dir = out ? *out : trace->parent_path();
    write_waveforms(chosen, *trace, dir, trace->filename().string() + " on " + chosen.description);
    std::cout << "waveform  " << (dir / "waves.vcd").string() << "\ndiagram   " << (dir / "timing.svg").string()
              << '\n';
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
        else if (arg == "--help" || arg == "-h") {
            std::cout << usage;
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
    return run_session(options).exit_code;
}

} // namespace

int main(int argc, char **argv)
{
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
