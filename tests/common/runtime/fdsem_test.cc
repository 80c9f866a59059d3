// Pollable semaphore, driven from one thread (and one forked process for the shared counters).
// The cases run on both kinds of descriptor: the eventfd, and the pipe used where the system
// refuses an eventfd (forced here by standing in for eventfd()).

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "runtime/fdsem.h"

namespace {
std::atomic<bool> refuse_eventfd{false};
}

// Stands in for the C library's eventfd() in this test program, so that the pipe fallback can be
// exercised; passes through to the system call otherwise.
extern "C" int eventfd(unsigned int initval, int flags) {
    if (refuse_eventfd) {
        errno = ENOSYS;
        return -1;
    }
    return (int) syscall(SYS_eventfd2, initval, flags);
}

namespace {

bool readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool is_eventfd(int fd) {
    char path[64], target[256] = {};
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    return n > 0 && strstr(target, "eventfd") != nullptr;
}

class FdsemKind : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        refuse_eventfd = GetParam();
        f = tu_fdsem_new();
        refuse_eventfd = false;
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(is_eventfd(tu_fdsem_get(f)), !GetParam());
    }
    void TearDown() override {
        if (f)
            tu_fdsem_free(f);
    }
    tu_fdsem *f = nullptr;
};

TEST_P(FdsemKind, PostsDoNotAccumulate) {
    tu_fdsem_post(f);
    tu_fdsem_post(f);
    tu_fdsem_post(f);
    tu_fdsem_wait(f); // returns at once

    // Nothing is left for a second wait: it would block.
    EXPECT_EQ(tu_fdsem_try(f), 0);
    EXPECT_EQ(tu_fdsem_before_poll(f), 0);
    EXPECT_FALSE(readable(tu_fdsem_get(f)));
    EXPECT_EQ(tu_fdsem_after_poll(f), 0);
}

TEST_P(FdsemKind, PostWithoutWaiterWritesNothing) {
    tu_fdsem_post(f);
    EXPECT_FALSE(readable(tu_fdsem_get(f)));
    EXPECT_EQ(tu_fdsem_before_poll(f), -1); // consumed here: do not sleep
    EXPECT_FALSE(readable(tu_fdsem_get(f)));
    EXPECT_EQ(tu_fdsem_try(f), 0);
}

TEST_P(FdsemKind, PostWhileArmedWakesThePoller) {
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(tu_fdsem_before_poll(f), 0);
        EXPECT_FALSE(readable(tu_fdsem_get(f)));
        tu_fdsem_post(f);
        tu_fdsem_post(f);
        EXPECT_TRUE(readable(tu_fdsem_get(f)));
        EXPECT_EQ(tu_fdsem_after_poll(f), 1);
        // The wake-up has been read back and the post consumed.
        EXPECT_FALSE(readable(tu_fdsem_get(f)));
        EXPECT_EQ(tu_fdsem_try(f), 0);
    }

    // An armed wait that sees no post, then a post that finds nobody armed.
    ASSERT_EQ(tu_fdsem_before_poll(f), 0);
    EXPECT_EQ(tu_fdsem_after_poll(f), 0);
    tu_fdsem_post(f);
    EXPECT_FALSE(readable(tu_fdsem_get(f)));
    tu_fdsem_wait(f);
    EXPECT_EQ(tu_fdsem_try(f), 0);
}

TEST_P(FdsemKind, TryConsumesOnePost) {
    EXPECT_EQ(tu_fdsem_try(f), 0);
    tu_fdsem_post(f);
    EXPECT_EQ(tu_fdsem_try(f), 1);
    EXPECT_EQ(tu_fdsem_try(f), 0);
}

INSTANTIATE_TEST_SUITE_P(Descriptor, FdsemKind, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Pipe" : "Eventfd"; });

TEST(FdsemShm, SharedCountersAndDescriptor) {
    tu_fdsem_data data;
    tu_atomic_store(&data.waiting, 7);
    tu_atomic_store(&data.signalled, 7);
    tu_atomic_store(&data.in_pipe, 7);

    int efd = -1;
    tu_fdsem *a = tu_fdsem_new_shm(&data, &efd);
    ASSERT_NE(a, nullptr);
    EXPECT_GE(efd, 0);
    EXPECT_EQ(tu_fdsem_get(a), efd);
    EXPECT_TRUE(is_eventfd(efd));
    EXPECT_TRUE(fcntl(efd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(tu_atomic_load(&data.waiting), 0);
    EXPECT_EQ(tu_atomic_load(&data.signalled), 0);
    EXPECT_EQ(tu_atomic_load(&data.in_pipe), 0);

    // The other side: the same eventfd under another number, opened without close-on-exec.
    int other = fcntl(efd, F_DUPFD, 0);
    ASSERT_GE(other, 0);
    ASSERT_FALSE(fcntl(other, F_GETFD) & FD_CLOEXEC);
    tu_fdsem_post(a);
    tu_fdsem *b = tu_fdsem_open_shm(&data, other);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(fcntl(other, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(tu_fdsem_get(b), other);

    // Opening kept the pending post.
    EXPECT_EQ(tu_fdsem_try(b), 1);

    // b arms and polls its descriptor; a post through a wakes it.
    ASSERT_EQ(tu_fdsem_before_poll(b), 0);
    tu_fdsem_post(a);
    EXPECT_TRUE(readable(other));
    EXPECT_EQ(tu_fdsem_after_poll(b), 1);
    EXPECT_FALSE(readable(other));

    // Both records go; the counters (on this stack) are not theirs to free.
    tu_fdsem_free(b);
    tu_fdsem_free(a);
    EXPECT_EQ(fcntl(efd, F_GETFD), -1);
    EXPECT_EQ(fcntl(other, F_GETFD), -1);
}

TEST(FdsemShm, PostFromAnotherProcess) {
    void *mem = mmap(nullptr, sizeof(tu_fdsem_data), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto *data = static_cast<tu_fdsem_data *>(mem);

    int efd = -1;
    tu_fdsem *f = tu_fdsem_new_shm(data, &efd);
    ASSERT_NE(f, nullptr);

    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            tu_fdsem *child = tu_fdsem_open_shm(data, efd);
            tu_fdsem_post(child);
            _exit(0);
        }

        // Whether the child posts before or during the wait, the wait returns.
        tu_fdsem_wait(f);

        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(tu_fdsem_try(f), 0);
    }

    tu_fdsem_free(f);
    munmap(mem, sizeof(tu_fdsem_data));
}

} // namespace
