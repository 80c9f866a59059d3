// Real-time scheduling and nice levels. The subject is this test binary started again with
// TU_PRIORITY_SUBJECT set: it runs the requested operations before main(), prints the result and
// its scheduling state, and exits. It runs as root (direct scheduling calls) and, under setpriv,
// as the unprivileged user nobody, where only RealtimeKit can help: a mock on a private bus that
// grants up to a limit and applies the grant to the calling thread as the real service does.

#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "rtkit_mock.h"
#include "runtime/core-error.h"
#include "runtime/priority.h"

namespace {

// ---- the subject ----

// Operations, separated by commas: "realtime:<priority>", "nice:<level>", "reset". Prints one
// line "op <op> rc=<r> errno=<e>" per operation and a final line with the scheduling state.
[[noreturn]] void run_subject(const char *ops) {
    if (const char *bus = getenv("TU_PRIORITY_SUBJECT_BUS"))
        tu_priority_set_bus_address_for_tests(bus);

    std::string all = ops;
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos)
            end = all.size();
        std::string op = all.substr(start, end - start);
        start = end + 1;

        int r = 0, e = 0;
        if (op.rfind("realtime:", 0) == 0) {
            r = tu_make_realtime(atoi(op.c_str() + 9));
            e = errno;
        } else if (op.rfind("nice:", 0) == 0) {
            r = tu_raise_priority(atoi(op.c_str() + 5));
            e = errno;
        } else if (op == "reset")
            tu_reset_priority();
        else
            _exit(2);
        printf("op %s rc=%d errno=%d\n", op.c_str(), r, r < 0 ? e : 0);
    }

    struct sched_param sp = {};
    sched_getparam(0, &sp);
    errno = 0;
    int nice_level = getpriority(PRIO_PROCESS, 0);
    printf("state uid=%u policy=%d priority=%d nice=%d tid=%ld\n", (unsigned) getuid(), sched_getscheduler(0),
           sp.sched_priority, nice_level, (long) syscall(SYS_gettid));
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

struct subject_starter {
    subject_starter() {
        if (const char *ops = getenv("TU_PRIORITY_SUBJECT"))
            run_subject(ops);
    }
} starter;

// ---- the tests ----

struct subject_result {
    int exit_status = -1;
    std::string out, err;

    // "rc=<r> errno=<e>" of the operation op.
    std::string op(const std::string &name) const {
        std::string key = "op " + name + " ";
        size_t p = out.find(key);
        if (p == std::string::npos)
            return "(not run)";
        return out.substr(p + key.size(), out.find('\n', p) - p - key.size());
    }
    int state(const char *field) const {
        size_t p = out.find("state ");
        std::string key = std::string(" ") + field + "=";
        p = p == std::string::npos ? p : out.find(key, p);
        return p == std::string::npos ? INT_MIN : atoi(out.c_str() + p + key.size());
    }
    size_t count(const std::string &text) const {
        size_t n = 0;
        for (size_t p = err.find(text); p != std::string::npos; p = err.find(text, p + 1))
            n++;
        return n;
    }
};

// Runs the subject with the operations ops, reaching RealtimeKit at bus_address, as root or as
// nobody (through setpriv).
subject_result run_subject_process(const std::string &ops, const std::string &bus_address, bool as_nobody) {
    subject_result result;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return result;
    exe[n] = 0;

    int out = memfd_create("subject-out", MFD_CLOEXEC);
    int err = memfd_create("subject-err", MFD_CLOEXEC);

    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        tu_test::clear_log_environment();
        setenv("TUNRA_LOG", "4", 1);
        setenv("TUNRA_LOG_LEVEL", "1", 1);
        setenv("TU_PRIORITY_SUBJECT", ops.c_str(), 1);
        setenv("TU_PRIORITY_SUBJECT_BUS", bus_address.c_str(), 1);
        if (as_nobody)
            execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", exe,
                  (char *) nullptr);
        else
            execl(exe, exe, (char *) nullptr);
        _exit(127);
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    result.out = tu_test::read_all(out);
    result.err = tu_test::read_all(err);
    close(out);
    close(err);
    return result;
}

// An address where no bus listens: the subject must never reach the machine's real system bus.
const char no_bus[] = "unix:path=/nonexistent/tu-no-bus";

std::string rc(int r, int e) {
    return "rc=" + std::to_string(r) + " errno=" + std::to_string(e);
}

// The nice level the subject starts at: the one this test runs at (under nice, not 0). An
// attempt that fails must leave it where it was.
int starting_nice_level() {
    errno = 0;
    int n = getpriority(PRIO_PROCESS, 0);
    EXPECT_EQ(errno, 0);
    return n;
}

TEST(PriorityAsRoot, DirectSchedulingAndReset) {
    auto r = run_subject_process("realtime:5,nice:-11", no_bus, false);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    if (r.op("realtime:5") != rc(0, 0))
        GTEST_SKIP() << "this machine grants no real-time scheduling even to root: " << r.err;

    EXPECT_EQ(r.state("uid"), 0);
    EXPECT_EQ(r.state("policy"), SCHED_RR | SCHED_RESET_ON_FORK);
    EXPECT_EQ(r.state("priority"), 5);
    EXPECT_EQ(r.op("nice:-11"), rc(0, 0));
    EXPECT_EQ(r.state("nice"), -11);
    EXPECT_EQ(r.count("SCHED_RR|SCHED_RESET_ON_FORK worked."), 1u) << r.err;
    EXPECT_EQ(r.count("Successfully enabled SCHED_RR scheduling for thread, with priority 5."), 1u) << r.err;
    EXPECT_EQ(r.count("setpriority() worked."), 1u) << r.err;
    EXPECT_EQ(r.count("Successfully gained nice level -11."), 1u) << r.err;
    // The bus is never needed.
    EXPECT_EQ(r.count("system bus"), 0u) << r.err;

    r = run_subject_process("realtime:5,nice:-11,reset", no_bus, false);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.state("policy"), SCHED_OTHER);
    EXPECT_EQ(r.state("priority"), 0);
    EXPECT_EQ(r.state("nice"), 0);
}

TEST(PriorityAsNobody, WithoutABusEverythingFailsWithEio) {
    auto r = run_subject_process("realtime:2,nice:-2", no_bus, true);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.state("uid"), 65534);
    EXPECT_EQ(r.op("realtime:2"), rc(-1, EIO));
    EXPECT_EQ(r.op("nice:-2"), rc(-1, EIO));
    EXPECT_EQ(r.state("policy"), SCHED_OTHER);
    EXPECT_EQ(r.state("nice"), starting_nice_level());

    // Four attempts (priorities 2 and 1, nice levels -2 and -1, never 0) fail for the same reason,
    // which is said once: without RealtimeKit the process merely keeps its priority.
    EXPECT_EQ(r.count("Failed to connect to system bus: "), 1u) << r.err;
    EXPECT_EQ(r.count("I: Failed to connect to system bus: "), 1u) << r.err;
    EXPECT_EQ(r.count(std::string("Failed to acquire real-time scheduling: ") + tu_cstrerror(EIO)), 1u) << r.err;
    EXPECT_EQ(r.count(std::string("Failed to acquire high-priority scheduling: ") + tu_cstrerror(EIO)), 1u) << r.err;
}

class PriorityThroughRtkit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bus = new tu_test::private_bus;
        ASSERT_TRUE(bus->start());
        mock = new tu_test::rtkit_mock;
        ASSERT_TRUE(mock->start(*bus));
    }
    static void TearDownTestSuite() {
        delete mock;
        delete bus;
        mock = nullptr;
        bus = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(mock, nullptr);
        ASSERT_TRUE(mock->clear_calls());
    }

    // Grants real-time priorities up to rt_max and nice levels down to nice_min, applying them to
    // the thread named in the call; refuses the rest with AccessDenied.
    static void grant(int rt_max, int nice_min) {
        const std::string deny = "raise dbus.exceptions.DBusException('refused', name='org.freedesktop.DBus.Error.AccessDenied')\n";
        ASSERT_TRUE(mock->set_method("MakeThreadRealtime", "tu",
                                     "import os\n"
                                     "if args[1] > " + std::to_string(rt_max) + ":\n    " + deny +
                                         "os.sched_setscheduler(args[0], os.SCHED_RR, os.sched_param(args[1]))\n"));
        ASSERT_TRUE(mock->set_method("MakeThreadHighPriority", "ti",
                                     "import os\n"
                                     "if args[1] < " + std::to_string(nice_min) + ":\n    " + deny +
                                         "os.setpriority(os.PRIO_PROCESS, args[0], args[1])\n"));
    }

    static std::vector<int64_t> requested(const char *method, int64_t tid) {
        std::vector<int64_t> r;
        for (const auto &c : mock->calls(method)) {
            EXPECT_EQ(c.values.size(), 2u);
            if (c.values.size() == 2) {
                EXPECT_EQ(c.values[0], tid);
                r.push_back(c.values[1]);
            }
        }
        return r;
    }

    static tu_test::private_bus *bus;
    static tu_test::rtkit_mock *mock;
};

tu_test::private_bus *PriorityThroughRtkit::bus = nullptr;
tu_test::rtkit_mock *PriorityThroughRtkit::mock = nullptr;

TEST_F(PriorityThroughRtkit, RealtimeStepsDownToWhatIsGranted) {
    grant(3, -5);
    auto r = run_subject_process("realtime:5", bus->address(), true);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.state("uid"), 65534);
    EXPECT_EQ(r.op("realtime:5"), rc(0, 0));
    EXPECT_EQ(r.state("policy"), SCHED_RR);
    EXPECT_EQ(r.state("priority"), 3);
    EXPECT_EQ(requested("MakeThreadRealtime", r.state("tid")), (std::vector<int64_t>{5, 4, 3}));
    EXPECT_EQ(r.count("RealtimeKit worked."), 1u) << r.err;
    EXPECT_EQ(r.count("Successfully enabled SCHED_RR scheduling for thread, with priority 3, which is lower than the requested 5."), 1u)
        << r.err;
}

TEST_F(PriorityThroughRtkit, NiceLevelStepsUpToWhatIsGranted) {
    grant(3, -5);
    auto r = run_subject_process("nice:-11", bus->address(), true);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.op("nice:-11"), rc(0, 0));
    EXPECT_EQ(r.state("nice"), -5);
    EXPECT_EQ(requested("MakeThreadHighPriority", r.state("tid")), (std::vector<int64_t>{-11, -10, -9, -8, -7, -6, -5}));
    EXPECT_EQ(r.count("RealtimeKit worked."), 1u) << r.err;
    EXPECT_EQ(r.count("Successfully acquired nice level -5, which is lower than the requested -11."), 1u) << r.err;
}

TEST_F(PriorityThroughRtkit, RefusalEndsWithEacces) {
    grant(0, 0);
    auto r = run_subject_process("realtime:3,nice:-3", bus->address(), true);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.op("realtime:3"), rc(-1, EACCES));
    EXPECT_EQ(r.op("nice:-3"), rc(-1, EACCES));
    EXPECT_EQ(r.state("policy"), SCHED_OTHER);
    EXPECT_EQ(r.state("nice"), starting_nice_level());

    int64_t tid = r.state("tid");
    EXPECT_EQ(requested("MakeThreadRealtime", tid), (std::vector<int64_t>{3, 2, 1}));
    EXPECT_EQ(requested("MakeThreadHighPriority", tid), (std::vector<int64_t>{-3, -2, -1}));
    EXPECT_EQ(r.count(std::string("Failed to acquire real-time scheduling: ") + tu_cstrerror(EACCES)), 1u) << r.err;
    EXPECT_EQ(r.count(std::string("Failed to acquire high-priority scheduling: ") + tu_cstrerror(EACCES)), 1u) << r.err;
}

} // namespace
