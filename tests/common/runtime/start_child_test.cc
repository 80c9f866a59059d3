// Starting a helper program with its output on a pipe, tested with real /bin/sh scripts. The
// parent's state that must not reach the helper is set up in a forked child first.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "child_process.h"
#include "runtime/env.h"
#include "runtime/start-child.h"

using tu_test::in_child;
using tu_test::read_to_end;
using tu_test::temp_dir;
using tu_test::write_file;

namespace {

TEST(StartChild, OutputArrivesOnThePipe) {
    temp_dir t;
    write_file(t / "script", "echo hello\necho \"$0\"\nexit 3\n");

    pid_t pid = -1;
    int fd = tu_start_child_for_read("/bin/sh", (t / "script").c_str(), &pid);
    ASSERT_GE(fd, 0);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    EXPECT_EQ(read_to_end(fd), "hello\n" + (t / "script") + "\n");
    close(fd);
    EXPECT_EQ(tu_test::wait_status(pid), 3);
}

TEST(StartChild, ProgramThatCannotBeStarted) {
    pid_t pid = -1;
    int fd = tu_start_child_for_read("/nonexistent/program", "x", &pid);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_to_end(fd), "");
    close(fd);
    EXPECT_EQ(tu_test::wait_status(pid), 1);
}

// Descriptors, signal dispositions and mask, priority, personality and the recorded environment
// of the parent stay behind.
TEST(StartChild, ChildStartsClean) {
    temp_dir t;
    write_file(t / "marker", "");
    write_file(t / "script",
               "echo \"in=$(readlink /proc/$$/fd/0)\"\n"
               "echo \"err=$(readlink /proc/$$/fd/2)\"\n"
               "echo \"fd50=$(readlink /proc/$$/fd/50)\"\n"
               "grep '^SigBlk' /proc/$$/status\n"
               "grep '^SigIgn' /proc/$$/status\n"
               "echo \"nice=$(cut -d' ' -f19 /proc/$$/stat)\"\n"
               "echo \"personality=$(cat /proc/$$/personality)\"\n"
               "echo \"env=${TU_TEST_RECORDED-unset} ${LD_BIND_NOW-unset} ${TU_TEST_KEPT-unset}\"\n");

    EXPECT_EQ(in_child([&] {
                  // A descriptor without close-on-exec that a careless parent left open.
                  int m = open((t / "marker").c_str(), O_RDONLY);
                  ASSERT_GE(m, 0);
                  ASSERT_EQ(dup2(m, 50), 50);

                  signal(SIGUSR1, SIG_IGN);
                  signal(SIGHUP, SIG_IGN);
                  sigset_t ss;
                  sigemptyset(&ss);
                  sigaddset(&ss, SIGUSR2);
                  sigaddset(&ss, SIGTERM);
                  sigprocmask(SIG_BLOCK, &ss, nullptr);

                  ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 5), 0);
                  ASSERT_GE(personality(ADDR_NO_RANDOMIZE), 0);

                  tu_set_env_and_record("TU_TEST_RECORDED", "recorded");
                  setenv("LD_BIND_NOW", "1", 1);
                  setenv("TU_TEST_KEPT", "kept", 1);

                  pid_t pid;
                  int fd = tu_start_child_for_read("/bin/sh", (t / "script").c_str(), &pid);
                  ASSERT_GE(fd, 0);
                  std::string out = read_to_end(fd);
                  close(fd);
                  EXPECT_EQ(tu_test::wait_status(pid), 0);

                  EXPECT_EQ(out,
                            "in=/dev/null\n"
                            "err=/dev/null\n"
                            "fd50=\n"
                            "SigBlk:\t0000000000000000\n"
                            "SigIgn:\t0000000000000000\n"
                            "nice=0\n"
                            "personality=00000000\n"
                            "env=unset unset kept\n");
              }),
              0);
}

// With standard input and output closed, the pipe itself gets descriptors 0 and 1; the child must
// still find its output on 1.
TEST(StartChild, ParentWithoutStandardDescriptors) {
    temp_dir t;
    write_file(t / "script", "echo out\n");

    EXPECT_EQ(in_child([&] {
                  int keep = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
                  close(STDIN_FILENO);
                  close(STDOUT_FILENO);

                  pid_t pid;
                  int fd = tu_start_child_for_read("/bin/sh", (t / "script").c_str(), &pid);
                  std::string out = fd >= 0 ? read_to_end(fd) : "<failed>";
                  int status = tu_test::wait_status(pid);

                  // Results are checked once printing works again.
                  dup2(keep, STDOUT_FILENO);
                  EXPECT_EQ(fd, 0);
                  EXPECT_EQ(out, "out\n");
                  EXPECT_EQ(status, 0);
              }),
              0);
}

}  // namespace
