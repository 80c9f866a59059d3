// The autospawn lock: threads of one process passing it between them, and separate processes
// (this binary started again in a role) competing for the lock file. Each test uses a runtime
// directory of its own.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "child_process.h"
#include "runtime/autospawn-lock.h"

using tu_test::read_line;
using tu_test::temp_dir;
using tu_test::write_line;

namespace {

// ---- roles ----

// Tells the test something.
void say(const std::string &s) {
    write_line(tu_test::role_fd("TU_REPORT_FD"), s);
}

// Waits until the test says go.
void wait_go() {
    std::string s = read_line(tu_test::role_fd("TU_GO_FD"));
    (void) s;
}

// The holder file records who holds the lock; two holders at once would find it taken.
bool enter_holder_file() {
    const char *fn = getenv("TU_HOLDER");
    int fd = open(fn, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    char c;
    bool empty = read(fd, &c, 1) == 0;
    std::string me = std::to_string(getpid());
    bool ok = empty && write(fd, me.data(), me.size()) == (ssize_t) me.size();
    close(fd);
    return ok;
}

void leave_holder_file() {
    (void) !truncate(getenv("TU_HOLDER"), 0);
}

// Takes the lock (blocking), says "got", holds it until go, then gives it up.
int hold_role() {
    if (tu_autospawn_lock_init() < 0)
        return 2;
    if (tu_autospawn_lock_acquire(true) != 1)
        return 3;
    if (!enter_holder_file())
        return 4;
    say("got " + std::to_string(getpid()));
    wait_go();
    leave_holder_file();
    tu_autospawn_lock_release();
    tu_autospawn_lock_done(false);
    return 0;
}

// Asks without blocking while another process holds the lock, then waits on the descriptor as a
// main loop would.
int poll_role() {
    int fd = tu_autospawn_lock_init();
    if (fd < 0)
        return 2;

    say("first " + std::to_string(tu_autospawn_lock_acquire(false)));
    say("second " + std::to_string(tu_autospawn_lock_acquire(false)));

    struct pollfd pfd = {fd, POLLIN, 0};
    while (poll(&pfd, 1, -1) < 0)
        ;

    say("after wake-up " + std::to_string(tu_autospawn_lock_acquire(false)));
    tu_autospawn_lock_release();
    tu_autospawn_lock_done(false);
    return 0;
}

// Gives up while its helper thread still waits for the lock file of another process.
int abandon_role() {
    if (tu_autospawn_lock_init() < 0)
        return 2;
    if (tu_autospawn_lock_acquire(false) != 0)
        return 3;

    tu_autospawn_lock_done(false);
    say("done");

    if (getenv("TU_READOPT")) {
        // A new user of the lock takes the waiting helper back into service.
        if (tu_autospawn_lock_init() < 0)
            return 4;
        if (tu_autospawn_lock_acquire(true) != 1)
            return 5;
        if (!enter_holder_file())
            return 6;
        say("got " + std::to_string(getpid()));
        wait_go();
        leave_holder_file();
        tu_autospawn_lock_release();
        tu_autospawn_lock_done(false);
        return 0;
    }

    wait_go();
    return 0;
}

// Takes the lock, then lets a forked child drop it "after fork".
int fork_role() {
    if (tu_autospawn_lock_init() < 0)
        return 2;
    if (tu_autospawn_lock_acquire(true) != 1)
        return 3;
    tu_autospawn_lock_release();

    pid_t pid = fork();
    if (pid == 0) {
        tu_autospawn_lock_done(true);
        _exit(0);
    }
    if (tu_test::wait_status(pid) != 0)
        return 4;

    say("forked");
    wait_go();

    // Still ours in this process.
    if (tu_autospawn_lock_acquire(false) != 1)
        return 5;
    tu_autospawn_lock_release();
    tu_autospawn_lock_done(false);
    return 0;
}

// ---- the test's side ----

struct role_process {
    tu_test::test_pipe report, go;
    pid_t pid = -1;

    role_process(const char *role, const temp_dir &t, std::vector<std::pair<std::string, std::string>> env = {}) {
        tu_test::role_options o;
        o.env = std::move(env);
        o.env.push_back({"TUNRA_RUNTIME_PATH", t / "run"});
        o.env.push_back({"TU_HOLDER", t / "holder"});
        o.fds = {{"TU_REPORT_FD", report.w()}, {"TU_GO_FD", go.r()}};
        pid = tu_test::spawn_role(role, o);
        report.close_write();
        go.close_read();
    }
    ~role_process() {
        if (pid > 0)
            finish();
    }

    std::string next() { return read_line(report.r()); }
    void go_on() { write_line(go.w(), "go"); }
    int finish() {
        go.close_write();
        int s = tu_test::wait_status(pid);
        pid = -1;
        return s;
    }
};

// The pid of the process that holds a write lock on fn, 0 when none does, -1 on error.
pid_t lock_holder(const std::string &fn) {
    int fd = open(fn.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct flock f = {};
    f.l_type = F_WRLCK;
    f.l_whence = SEEK_SET;
    int r = fcntl(fd, F_GETLK, &f);
    close(fd);
    if (r < 0)
        return -1;
    return f.l_type == F_UNLCK ? 0 : f.l_pid;
}

// Sets TUNRA_RUNTIME_PATH for this process and puts the old value back at the end.
struct runtime_path_override {
    std::string old;
    bool had;
    explicit runtime_path_override(const std::string &path) {
        const char *o = getenv("TUNRA_RUNTIME_PATH");
        had = o != nullptr;
        if (had)
            old = o;
        setenv("TUNRA_RUNTIME_PATH", path.c_str(), 1);
    }
    ~runtime_path_override() {
        if (had)
            setenv("TUNRA_RUNTIME_PATH", old.c_str(), 1);
        else
            unsetenv("TUNRA_RUNTIME_PATH");
    }
};

// Within one process the lock passes from one thread to the next with release and acquire; the
// last done removes the lock file.
TEST(AutospawnLock, ThreadsOfOneProcessTakeTurns) {
    temp_dir t;
    runtime_path_override env(t / "run");

    ASSERT_GE(tu_autospawn_lock_init(), 0);
    ASSERT_EQ(tu_autospawn_lock_acquire(true), 1);
    EXPECT_EQ(access((t / "run/autospawn.lock").c_str(), F_OK), 0);

    std::atomic<bool> released{false};
    std::promise<void> asked;
    int polled = -2, blocked = -2;

    std::thread poller([&] {
        int fd = tu_autospawn_lock_init();
        ASSERT_GE(fd, 0);
        // The first thread holds it: not available, and this does not wait.
        int r = tu_autospawn_lock_acquire(false);
        EXPECT_EQ(r, 0);
        asked.set_value();

        // As a main loop would: call again whenever the descriptor is readable.
        while (r == 0) {
            struct pollfd pfd = {fd, POLLIN, 0};
            while (poll(&pfd, 1, -1) < 0)
                ;
            r = tu_autospawn_lock_acquire(false);
        }
        polled = r;
        EXPECT_TRUE(released.load());
        tu_autospawn_lock_release();
        tu_autospawn_lock_done(false);
    });

    std::thread blocker([&] {
        ASSERT_GE(tu_autospawn_lock_init(), 0);
        blocked = tu_autospawn_lock_acquire(true);
        EXPECT_TRUE(released.load());
        tu_autospawn_lock_release();
        tu_autospawn_lock_done(false);
    });

    asked.get_future().wait();
    released = true;
    tu_autospawn_lock_release();

    poller.join();
    blocker.join();

    EXPECT_EQ(polled, 1);
    EXPECT_EQ(blocked, 1);

    tu_autospawn_lock_done(false);
    EXPECT_EQ(access((t / "run/autospawn.lock").c_str(), F_OK), -1);
}

// Without a runtime directory the lock cannot be had; that is an answer, not a hang.
TEST(AutospawnLock, FailsWithoutRuntimeDirectory) {
    temp_dir t;
    tu_test::write_file(t / "file", "");
    runtime_path_override env(t / "file/run");

    ASSERT_GE(tu_autospawn_lock_init(), 0);
    EXPECT_EQ(tu_autospawn_lock_acquire(true), -1);
    EXPECT_EQ(tu_autospawn_lock_acquire(false), -1);
    tu_autospawn_lock_done(false);

    // A new start tries again.
    runtime_path_override fixed(t / "run");
    ASSERT_GE(tu_autospawn_lock_init(), 0);
    EXPECT_EQ(tu_autospawn_lock_acquire(true), 1);
    tu_autospawn_lock_release();
    tu_autospawn_lock_done(false);
}

// Two processes that both block for the lock get it one after the other, never together.
TEST(AutospawnLock, ProcessesTakeTurns) {
    temp_dir t;
    role_process a("autospawn-hold", t), b("autospawn-hold", t);

    // Whoever got it first says so; the other one stays silent until the first lets go.
    struct pollfd pfd[2] = {{a.report.r(), POLLIN, 0}, {b.report.r(), POLLIN, 0}};
    while (poll(pfd, 2, -1) < 0)
        ;
    role_process *winner = (pfd[0].revents & POLLIN) ? &a : &b;
    role_process *loser = winner == &a ? &b : &a;

    ASSERT_EQ(winner->next(), "got " + std::to_string(winner->pid));
    EXPECT_EQ(lock_holder(t / "run/autospawn.lock"), winner->pid);

    winner->go_on();
    EXPECT_EQ(winner->finish(), 0);

    EXPECT_EQ(loser->next(), "got " + std::to_string(loser->pid));
    loser->go_on();
    EXPECT_EQ(loser->finish(), 0);
}

// A process that does not block gets 0 while another holds the lock; after the holder's last done
// its descriptor becomes readable and the next call gets the lock.
TEST(AutospawnLock, NonBlockingAcquirerIsWokenUp) {
    temp_dir t;
    role_process holder("autospawn-hold", t);
    ASSERT_EQ(holder.next(), "got " + std::to_string(holder.pid));

    role_process poller("autospawn-poll", t);
    EXPECT_EQ(poller.next(), "first 0");
    EXPECT_EQ(poller.next(), "second 0");

    holder.go_on();
    EXPECT_EQ(holder.finish(), 0);

    EXPECT_EQ(poller.next(), "after wake-up 1");
    EXPECT_EQ(poller.finish(), 0);
}

// The last done returns although the helper thread still waits for a lock file that another
// process holds. When that helper gets the file later, nobody in its process wants it: it must
// give it up at once, or every other process would wait for ever.
TEST(AutospawnLock, LastDoneDoesNotWaitForTheLockFile) {
    temp_dir t;
    role_process holder("autospawn-hold", t);
    ASSERT_EQ(holder.next(), "got " + std::to_string(holder.pid));

    role_process quitter("autospawn-abandon", t);
    EXPECT_EQ(quitter.next(), "done");

    holder.go_on();
    EXPECT_EQ(holder.finish(), 0);

    // The quitter still runs, with its abandoned helper; a third process gets the lock.
    role_process third("autospawn-hold", t);
    EXPECT_EQ(third.next(), "got " + std::to_string(third.pid));
    third.go_on();
    EXPECT_EQ(third.finish(), 0);

    EXPECT_EQ(quitter.finish(), 0);
}

// A new user of the lock in the same process takes the waiting helper back into service instead of
// starting a second one.
TEST(AutospawnLock, WaitingHelperServesTheNextUser) {
    temp_dir t;
    role_process holder("autospawn-hold", t);
    ASSERT_EQ(holder.next(), "got " + std::to_string(holder.pid));

    role_process readopter("autospawn-abandon", t, {{"TU_READOPT", "1"}});
    EXPECT_EQ(readopter.next(), "done");

    holder.go_on();
    EXPECT_EQ(holder.finish(), 0);

    EXPECT_EQ(readopter.next(), "got " + std::to_string(readopter.pid));
    EXPECT_EQ(lock_holder(t / "run/autospawn.lock"), readopter.pid);
    readopter.go_on();
    EXPECT_EQ(readopter.finish(), 0);
}

// Dropping the lock in a forked child leaves the parent's lock and the lock file in place.
TEST(AutospawnLock, DoneAfterForkKeepsTheParentsLock) {
    temp_dir t;
    role_process parent("autospawn-fork", t);
    EXPECT_EQ(parent.next(), "forked");

    EXPECT_EQ(access((t / "run/autospawn.lock").c_str(), F_OK), 0);
    EXPECT_EQ(lock_holder(t / "run/autospawn.lock"), parent.pid);

    parent.go_on();
    EXPECT_EQ(parent.finish(), 0);
    EXPECT_EQ(access((t / "run/autospawn.lock").c_str(), F_OK), -1);
}

}  // namespace

static tu_test::role_dispatcher autospawn_roles{
    {"autospawn-hold", hold_role},
    {"autospawn-poll", poll_role},
    {"autospawn-abandon", abandon_role},
    {"autospawn-fork", fork_role},
};
