// SPDX-License-Identifier: GPL-3.0-or-later
// A whole run: the simulated board's runner with the program on it, the
// panel (or plain lines) while it runs, the waveform files at the end.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "trace.h"

namespace sim::viewer {

// gpio-board's own failures (a bad trace, a file of the run it cannot
// write) keep the status that gpio-board(1) gives them; a run's end is
// otherwise the runner's status.
inline constexpr int exit_failed = 1;

enum class Display { automatic, panel, plain };

struct SessionOptions {
    std::vector<std::string> command; // the program and its arguments
    Board board;
    std::filesystem::path runner;            // sysfs-sim or bcm2835-sim
    std::vector<std::string> runner_options; // between "run" and "--"
    std::filesystem::path out_dir;
    bool out_dir_is_new = false; // removed again when the program never ran
    Display display = Display::automatic;
    TraceParser::Malformed malformed = TraceParser::Malformed::refuse;
    std::vector<std::string> notes; // the caller's warnings, which the panel would draw over
};

struct SessionResult {
    int wait_status = 0; // the runner's, as waitpid gave it
    int exit_code = 0;   // for our own exit: the status, or 128 + signal
    std::filesystem::path trace, vcd, svg, console;
};

// Runs until the runner has ended. SIGINT, SIGTERM, SIGHUP and SIGQUIT are
// passed on to the runner's process group (which the terminal does not
// reach), one for one, so Ctrl-C does to the program exactly what it would
// do without the panel. Throws std::runtime_error when nothing can start,
// sim::TraceError when the runner's trace is malformed, std::system_error
// when an output cannot be written.
SessionResult run_session(const SessionOptions &options);

// "./out/relay_sysfs-20240101-120000", made now and not shared: a second
// viewer in the same second gets "...-2".
std::filesystem::path default_out_dir(const std::string &program);

// The file of an earlier run in `dir` (trace.tsv, waves.vcd, timing.svg or
// console.txt), if it holds one.
std::optional<std::filesystem::path> earlier_run_in(const std::filesystem::path &dir);

// The runner for a board: next to this executable's build directory, or on
// PATH.
std::optional<std::filesystem::path> find_runner(const Board &board);

} // namespace sim::viewer
