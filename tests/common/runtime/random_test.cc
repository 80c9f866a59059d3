// Random bytes from the kernel: exact length, real randomness, large draws that need several
// kernel calls, and failure reported as an error when the kernel refuses (never weak bytes).

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "runtime/random.h"

namespace {

using tu_test::run_logged;

bool all_zero(const uint8_t *p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

#if defined(__x86_64__)
constexpr uint32_t this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t this_arch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t this_arch = 0;
#endif

// Makes every getrandom() of the calling process fail with err (a seccomp filter; it cannot be
// removed again, so only forked children install it).
bool deny_getrandom(int err) {
    if (this_arch == 0)
        return false;

    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((uint32_t) err & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short) (sizeof(filter) / sizeof(filter[0])), filter};

    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(Random, FillsExactlyTheRequestedBytes) {
    for (size_t n : {1u, 2u, 16u, 33u, 256u, 4096u}) {
        SCOPED_TRACE(n);
        // Guard bytes on both sides must stay as they were.
        std::vector<uint8_t> buf(n + 64, 0xA5);
        ASSERT_EQ(tu_random(buf.data() + 32, n), 0);
        for (size_t i = 0; i < 32; i++) {
            EXPECT_EQ(buf[i], 0xA5);
            EXPECT_EQ(buf[32 + n + i], 0xA5);
        }
    }
}

TEST(Random, BytesAreNotZeroAndTwoDrawsDiffer) {
    uint8_t a[64] = {}, b[64] = {};
    ASSERT_EQ(tu_random(a, sizeof(a)), 0);
    ASSERT_EQ(tu_random(b, sizeof(b)), 0);
    EXPECT_FALSE(all_zero(a, sizeof(a)));
    EXPECT_FALSE(all_zero(b, sizeof(b)));
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
}

// The kernel hands out at most 32 MiB - 1 per getrandom() call; a larger request is only filled
// when the short reads are continued.
TEST(Random, LargeDrawIsFilledToTheEnd) {
    constexpr size_t n = 40u << 20;
    std::vector<uint8_t> buf(n, 0);
    ASSERT_EQ(tu_random(buf.data(), n), 0);
    EXPECT_FALSE(all_zero(buf.data() + n - 4096, 4096));
    EXPECT_FALSE(all_zero(buf.data() + (32u << 20), 4096));
}

TEST(RandomDeathTest, ZeroLengthIsFatal) {
    uint8_t b;
    EXPECT_DEATH((void) tu_random(&b, 0), "Assertion 'length > 0' failed");
}

TEST(Random, KernelFailureIsAnErrorNotWeakBytes) {
    if (this_arch == 0)
        GTEST_SKIP() << "no seccomp architecture constant for this machine";

    auto r = run_logged({}, [] {
        if (!deny_getrandom(EPERM))
            return 77;
        uint8_t buf[32] = {};
        errno = 0;
        if (tu_random(buf, sizeof(buf)) != -1)
            return 1;
        if (errno != EPERM)
            return 2;
        // Nothing was written: the caller has no bytes to mistake for random ones.
        if (!all_zero(buf, sizeof(buf)))
            return 3;
        return 0;
    });
    if (r.exit_status == 77)
        GTEST_SKIP() << "seccomp filters are not allowed here";
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("getrandom(): "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("pseudo RNG"), std::string::npos) << r.err;
}

TEST(Random, SeedWithoutEntropyWarnsOnce) {
    if (this_arch == 0)
        GTEST_SKIP() << "no seccomp architecture constant for this machine";

    auto r = run_logged({{"TUNRA_LOG", "4"}}, [] {
        if (!deny_getrandom(ENOSYS))
            return 77;
        tu_random_seed();
        tu_random_seed();
        return 0;
    });
    if (r.exit_status == 77)
        GTEST_SKIP() << "seccomp filters are not allowed here";
    EXPECT_EQ(r.exit_status, 0);

    const std::string warning = "Failed to get proper entropy. Falling back to seeding with current time.";
    size_t first = r.err.find(warning);
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << r.err;
}

} // namespace
