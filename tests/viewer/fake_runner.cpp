// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for a simulated board's runner, with the same command line
// ("run --trace FILE -- COMMAND..."), that plays a script instead of running
// COMMAND, so gpio-board can be tested without FUSE or root. As a runner
// does, it marks the program's start in the trace first, and its end
// ("exited", with the status of exit, or 0 at the script's end) last. The
// script (FAKE_RUNNER_SCRIPT) has one step a line:
//
//   unmarked            as the first step: no start mark, as from a runner
//                       that never started its program (still booting, say)
//   out TEXT            TEXT and "\r\n" on standard output
//   err TEXT            TEXT and "\n" on standard error
//   write FILE DATA     a successful write to FILE in the trace
//   raw TEXT            TEXT as a line of the trace, as it is
//   sleep MS
//   wait-signal         until a signal comes; each one is appended to
//                       FAKE_RUNNER_SIGNALS
//   exit N              the program's end record, then exit N
//   runner-exit N       exit N, no end record (a runner that writes none,
//                       or the runner's own status)
//   not-started N WHY   an end record saying the program did not start, then
//                       exit N
//   end-record N        an end record "exited N", the script goes on
//   die SIGNO           end by that signal, no end record
//   limit-trace BYTES   the trace file may grow to BYTES, no further
//
// Before the "--", "--fail" makes it fail as a runner that cannot set its
// board up (status 125), and any other option is refused (status 2), as a
// real runner does; neither makes the trace.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "trace.h"

int main(int argc, char **argv)
{
    std::optional<std::string> trace_path;
    std::string program = "?";
    for (int i = 2; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--") {
            if (i + 1 < argc)
                program = argv[i + 1];
            break;
        }
        if (word == "--trace" && i + 1 < argc) {
            trace_path = argv[++i];
        } else if (word == "--fail") {
            std::cerr << "fake_runner: cannot set the board up here\n";
            return 125;
        } else {
            std::cerr << "fake_runner: unknown option " << word << "\nusage: fake_runner run ...\n";
            return 2;
        }
    }
    const char *script_path = std::getenv("FAKE_RUNNER_SCRIPT");
    const char *signals_path = std::getenv("FAKE_RUNNER_SIGNALS");
    if (!script_path || !trace_path) {
        std::cerr << "fake_runner: needs FAKE_RUNNER_SCRIPT and --trace\n";
        return 2;
    }
    sigset_t waited;
    sigemptyset(&waited);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&waited, signo);
    sigprocmask(SIG_BLOCK, &waited, nullptr);

    sim::TraceWriter trace(*trace_path);
    std::ifstream script(script_path);
    std::string line;
    const bool marked = !(std::getline(script, line) && line == "unmarked");
    script.seekg(0);
    if (marked)
        trace.write(sim::program_start(sim::monotonic_us(), getpid(), program));
    const auto end_record = [&](sim::ProgramEnd::How how, int status, const std::string &why = {}) {
        trace.write(sim::program_end(sim::monotonic_us(), getpid(), {how, status, why}));
    };
    // A trace cut short is the runner's failure, as a real runner's.
    const auto runner_status = [&](int status) { return trace.error() != 0 ? 125 : status; };
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    while (std::getline(script, line)) {
        const std::size_t space = line.find(' ');
        const std::string op = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (op == "out") {
            std::printf("%s\r\n", rest.c_str());
        } else if (op == "err") {
            std::fprintf(stderr, "%s\n", rest.c_str());
        } else if (op == "write") {
            const std::size_t gap = rest.find(' ');
            const std::string file = rest.substr(0, gap);
            const std::string data = gap == std::string::npos ? "" : rest.substr(gap + 1);
            trace.write({sim::monotonic_us(), getpid(), file, "O_WRONLY", "write", data,
                         static_cast<std::int64_t>(data.size())});
        } else if (op == "raw") {
            std::ofstream(*trace_path, std::ios::app) << rest << '\n';
        } else if (op == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
        } else if (op == "wait-signal") {
            int signo = 0;
            sigwait(&waited, &signo);
            if (signals_path)
                std::ofstream(signals_path, std::ios::app) << signo << '\n';
        } else if (op == "exit") {
            end_record(sim::ProgramEnd::How::exited, std::stoi(rest));
            return runner_status(std::stoi(rest));
        } else if (op == "runner-exit") {
            return std::stoi(rest);
        } else if (op == "end-record") {
            end_record(sim::ProgramEnd::How::exited, std::stoi(rest));
        } else if (op == "not-started") {
            const std::size_t gap = rest.find(' ');
            const int status = std::stoi(rest.substr(0, gap));
            end_record(sim::ProgramEnd::How::not_started, status, gap == std::string::npos ? "" : rest.substr(gap + 1));
            return status;
        } else if (op == "limit-trace") {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{std::stoul(rest), RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &limit);
        } else if (op == "die") {
            const int signo = std::stoi(rest);
            sigprocmask(SIG_UNBLOCK, &waited, nullptr);
            std::signal(signo, SIG_DFL);
            raise(signo);
        }
    }
    if (marked)
        end_record(sim::ProgramEnd::How::exited, 0);
    return runner_status(0);
}
