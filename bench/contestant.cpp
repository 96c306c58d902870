// SPDX-License-Identifier: GPL-3.0-or-later
#include "contestant.h"

#include <array>
#include <csignal>
#include <map>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "mount_namespace.h"
#include "relay_tables.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

void make_file(const fs::path &path)
{
    if (!sim::write_file(path, ""))
        sim::fail("create " + path.string());
}

} // namespace

// Exactly one of simulator_ and tmpfs_ is filled, according to kind. The destructor and trace()
// tell the two kinds apart by which one holds a value.
GpioClass::GpioClass(ClassKind kind)
{
    if (kind == ClassKind::simulated) {
        sim::sysfs::Config config;
        config.class_dir.clear();
        simulator_.emplace(config);
        dir_ = simulator_->class_root();
        return;
    }
    tmpfs_.emplace("relay_bench-class");
    dir_ = tmpfs_->path();
    // The mount has to come before the files are made, or it would cover them.
    sim::mount_tmpfs(dir_);
    make_file(dir_ / "export");
    make_file(dir_ / "unexport");
    // Nothing answers a write to these plain files, so no export can bring a line's directory into
    // being. Each line's directory and files must exist before the program starts.
    for (const int line : sim::sysfs_relay) {
        const fs::path d = dir_ / ("gpio" + std::to_string(line));
        fs::create_directory(d);
        make_file(d / "direction");
        make_file(d / "value");
    }
}

GpioClass::~GpioClass()
{
    // This body runs before tmpfs_ is destroyed, so the mount is gone by the time the temporary
    // directory is given up; a directory still mounted on cannot be removed.
    if (tmpfs_)
        sim::unmount(dir_);
}

std::optional<std::vector<sim::TraceEvent>> GpioClass::trace() const
{
    if (!simulator_)
        return std::nullopt;
    return simulator_->trace();
}

Contestant::Contestant(const std::vector<std::string> &argv, const std::optional<fs::path> &gpio_class)
{
    // An empty string stands for no class and makes the prepare step below skip its mounts.
    const std::string bind_from = gpio_class ? gpio_class->string() : std::string();
    const sim::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null)
        sim::fail("open /dev/null");
    std::array<int, 2> out{};
    // Close-on-exec keeps both ends out of other programs the bench starts. A stray copy of the
    // write end would hold back the end of file that read_lines waits for.
    if (pipe2(out.data(), O_CLOEXEC) != 0)
        sim::fail("pipe");
    sim::UniqueFd out_read(out[0]);
    sim::UniqueFd out_write(out[1]);

    sim::LaunchOptions launch;
    launch.argv = argv;
    launch.stdin_fd = null.get();
    launch.stdout_fd = out_write.get();
    // Held until the parent's CPU counter is on.
    launch.hold = true;
    // Many at once, none of them a job of the terminal's.
    launch.foreground = false;
    launch.prepare = [&bind_from]() -> std::optional<sim::ChildFailure> {
        if (!bind_from.empty()) {
            if (unshare(CLONE_NEWNS) != 0)
                return sim::ChildFailure{"cannot enter a mount namespace of its own", errno};
            // Without this, a bind made under a shared mount would spread to the namespace it was
            // copied from, and the contestants would cover one another's class.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return sim::ChildFailure{"cannot make its mounts private", errno};
            if (mount(bind_from.c_str(), "/sys/class/gpio", nullptr, MS_BIND, nullptr) != 0)
                return sim::ChildFailure{"cannot bind its class at /sys/class/gpio", errno};
        }
        // Whatever the bench was started with, SIGINT reaches the contestant.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // An ignored signal stays ignored across exec, just as a blocked one stays blocked, so
        // both the mask and the disposition are reset.
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGINT, &dfl, nullptr);
        return std::nullopt;
    };
    // A failure from here on ends the held child with the launch.
    launched_.emplace(launch);
    // The parent's copy must go, or the reader would never see end of file and the join in the
    // destructor would not return.
    out_write.reset();
    // The counter takes in only children forked after it is opened, so it is attached while the
    // program is still held, before start() lets it run.
    cpu_.emplace(launched_->pid());
    // An exec failure names the program already; the set-up's does not.
    if (const auto failure = launched_->start())
        throw std::runtime_error(failure->status == sim::exit_runner_failed ? argv[0] + ": " + failure->message
                                                                            : failure->message);
    // The thread owns the read end from here. It is started last because a throw after it would
    // destroy a joinable std::thread, which terminates the process.
    reader_ = std::thread([this, fd = std::move(out_read)]() mutable { read_lines(std::move(fd)); });
}

Contestant::~Contestant()
{
    // Killing comes before the join, since the reader ends only when the pipe's write end closes.
    // Once the program has been reaped its process ID may be reused, so no signal is sent then.
    if (!reaped_) {
        launched_->pass_on(SIGKILL);
        wait();
    }
    if (reader_.joinable())
        reader_.join();
}

pid_t Contestant::pid() const { return launched_->pid(); }

void Contestant::interrupt_group() const { launched_->pass_on(SIGINT); }

int Contestant::wait()
{
    const int status = launched_->wait();
    reaped_ = true;
    return status;
}

std::optional<std::vector<std::int64_t>> Contestant::wait_chase_lines(std::size_t count,
                                                                      std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // The wait also ends when the output closes, so a program that stops early does not use up the
    // timeout; the second test then tells too few lines from enough. The result may hold more than
    // count times.
    if (!changed_.wait_for(lock, timeout, [&] { return chase_lines_.size() >= count || closed_; }) ||
        chase_lines_.size() < count)
        return std::nullopt;
    return chase_lines_;
}

std::vector<std::int64_t> Contestant::chase_lines()
{
    const std::lock_guard lock(mutex_);
    return chase_lines_;
}

void Contestant::read_lines(sim::UniqueFd out)
{
    // A line may be split between reads, so the remainder is kept: "Wri" and then "te 38 = 0" with
    // its newline count as one line, stamped with the second read.
    std::string partial;
    std::array<char, 4096> buf{};
    for (;;) {
        const ssize_t got = ::read(out.get(), buf.data(), buf.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // Taken before the lock, so that waiting for the mutex does not shift it. Lines that
        // arrive in one read share this time.
        const std::int64_t now = sim::monotonic_us();
        const std::lock_guard lock(mutex_);
        for (const char c : std::string_view(buf.data(), static_cast<std::size_t>(got))) {
            partial += c;
            if (c != '\n')
                continue;
            if (partial.starts_with("Write "))
                chase_lines_.push_back(now);
            partial.clear();
        }
        changed_.notify_all();
    }
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

std::optional<pid_t> find_descendant(pid_t ancestor, const std::string &comm)
{
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string pid_text = entry.path().filename();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto stat = sim::read_file(entry.path() / "stat");
        // A process may end between the directory listing and this read; it is passed over.
        if (!stat)
            continue;
        // The name may itself hold blanks and parentheses, so it runs from the first "(" to the
        // last ")". From "12 (a) b) S 7" come the name "a) b", the state S and the parent 7.
        const auto open = stat->find('(');
        const auto close = stat->rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > stat->size())
            continue;
        const auto pid = static_cast<pid_t>(std::stol(pid_text));
        name[pid] = stat->substr(open + 1, close - open - 1);
        std::istringstream rest(stat->substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    for (const auto &[pid, n] : name) {
        if (n != comm)
            continue;
        // The walk starts at the parent, so the ancestor itself never matches. A parent absent
        // from the map reads as 0 and ends the walk. Names are visited in PID order, so the lowest
        // matching PID is returned.
        for (pid_t p = parent[pid]; p > 1; p = parent[p])
            if (p == ancestor)
                return pid;
    }
    return std::nullopt;
}

} // namespace bench
