// Allocation, the string builder, the string list and the error texts.

#include <errno.h>
#include <signal.h>
#include <locale.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/error.h>
#include <tunra/xmalloc.h>

#include "runtime/core-error.h"
#include "runtime/fork-detect.h"
#include "runtime/sioman.h"
#include "runtime/strbuf.h"
#include "runtime/strlist.h"

#if defined(__SANITIZE_ADDRESS__)
// Let the sanitizer's allocator report failure as a null pointer, as the C library does, so that
// the out-of-memory path can be exercised.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// Takes ownership of s: copies it, frees the original with tu_xfree and returns the copy, so a
// test can compare a result in one expression without leaking it. Null becomes "<null>", because
// building a std::string from a null pointer is undefined.
std::string take(char *s) {
    std::string r = s ? s : "<null>";
    tu_xfree(s);
    return r;
}

TEST(XmallocDeathTest, SizeLimitsAreAssertions) {
    // The threadsafe style runs the binary afresh for a death test instead of continuing in a
    // plain forked copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(tu_xmalloc(0), "Assertion 'size > 0' failed at common/runtime/xmalloc.cc:[0-9]+, function tu_xmalloc\\(\\)\\. Aborting\\.");
    EXPECT_DEATH(tu_xmalloc0(0), "Assertion 'size > 0' failed");
    void *p = tu_xmalloc(1);
    // The abort happens in a child process, so p is still valid here and must be freed below.
    EXPECT_DEATH(tu_xrealloc(p, 0), "Assertion 'size > 0' failed");
    // 1024*1024*96 is 100663296 and the comparison is strict, so this is the smallest size refused
    // for being too large.
    EXPECT_DEATH(tu_xmalloc(100663296), "Assertion 'size < \\(1024\\*1024\\*96\\)' failed");
    tu_xfree(p);

    // The largest accepted size passes the check (and is really allocated).
    void *big = tu_xmalloc(100663295);
    ASSERT_NE(big, nullptr);
    tu_xfree(big);
}

// SIGQUIT, or exit status 1 should the process survive the signal.
bool ended_by_out_of_memory(int status) {
    // The exit code and the signal number mean something only after the matching WIFEXITED or
    // WIFSIGNALED test, hence the order within each pair.
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) || (WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

// A 64 MiB address-space limit makes the next large allocation fail for real.
void exhaust_memory() {
    struct rlimit rl;
    // This also lowers the hard limit, which an unprivileged process cannot raise again, so the
    // function belongs in a child process.
    rl.rlim_cur = rl.rlim_max = 64u << 20;
    setrlimit(RLIMIT_AS, &rl);
    // Each request is 83886080 bytes: above the 67108864-byte address-space limit, yet below the
    // 100663296 at which tu_xmalloc would stop on its size assertion instead.
    for (;;)
        memset(tu_xmalloc(80u << 20), 1, 4096);
}

TEST(XmallocDeathTest, OutOfMemoryWritesItsTextAndEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exhaust_memory(),
        ended_by_out_of_memory,
        "^Not enough memory\n$");
}

TEST(Xmalloc, DuplicatesAndFreeKeepsErrno) {
    EXPECT_EQ(tu_xstrdup(nullptr), nullptr);
    EXPECT_EQ(tu_xstrndup(nullptr, 3), nullptr);
    EXPECT_EQ(tu_xmemdup(nullptr, 3), nullptr);
    // The length is an upper bound: 2 cuts "abc" to "ab", while 5 stops at the end of "a".
    EXPECT_EQ(take(tu_xstrndup("abc", 2)), "ab");
    EXPECT_EQ(take(tu_xstrndup("a", 5)), "a");
    EXPECT_EQ(take(tu_xstrdup("hello")), "hello");

    char *z = static_cast<char *>(tu_xmalloc0(64));
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(z[i], 0);

    // The two frees start from different errno values, so the second check cannot pass on what the
    // first one left behind.
    errno = EBADF;
    tu_xfree(nullptr);
    EXPECT_EQ(errno, EBADF);
    errno = ENOTSOCK;
    tu_xfree(z);
    EXPECT_EQ(errno, ENOTSOCK);

    int *a = tu_xnew0(int, 10);
    a = tu_xrenew(int, a, 20);
    // Index 19 is the last of the 20 new elements and lies outside the original 10, so the write
    // depends on the block having grown.
    a[19] = 5;
    tu_xfree(a);
}

TEST(Strbuf, AppendsInOrderWithEmbeddedBytes) {
    tu_strbuf *sb = tu_strbuf_new();
    EXPECT_TRUE(tu_strbuf_isempty(sb));
    tu_strbuf_putsn(sb, "ab", 2);
    // A length of 0 appends nothing, whatever the pointer holds: no "xyz" appears in the result
    // below.
    tu_strbuf_putsn(sb, "xyz", 0);
    EXPECT_FALSE(tu_strbuf_isempty(sb));
    tu_strbuf_putc(sb, 'c');
    tu_strbuf_puts(sb, "-");
    // The return value counts what this call appended, the four characters of "42/x", not the
    // whole content.
    EXPECT_EQ(tu_strbuf_printf(sb, "%d/%s", 42, "x"), 4u);
    EXPECT_EQ(take(tu_strbuf_tostring(sb)), "abc-42/x");
    // tostring leaves the builder as it was.
    tu_strbuf_puts(sb, "!");
    // This variant also disposes of the builder, so sb must not be used or freed afterwards.
    EXPECT_EQ(take(tu_strbuf_tostring_free(sb)), "abc-42/x!");
}

TEST(Strbuf, PrintfLongerThanFirstRoom) {
    std::string big(150, 'q');
    tu_strbuf *sb = tu_strbuf_new();
    EXPECT_EQ(tu_strbuf_printf(sb, "%s", big.c_str()), 150u);
    std::string huge(5000, 'z');
    // 5000 characters plus the two angle brackets make 5002; the 150 already in the builder are
    // not counted.
    EXPECT_EQ(tu_strbuf_printf(sb, "<%s>", huge.c_str()), 5002u);
    EXPECT_EQ(take(tu_strbuf_tostring_free(sb)), big + "<" + huge + ">");
}

TEST(Strlist, Operations) {
    // A null pointer is the empty list, and its text is an empty string rather than null.
    EXPECT_EQ(take(tu_strlist_tostring(nullptr)), "");

    tu_strlist *l = nullptr;
    // Prepending reverses the order of insertion. The head changes each time, so the returned
    // pointer has to replace l.
    for (const char *s : {"c", "x", "b", "x", "a"})
        l = tu_strlist_prepend(l, s);
    EXPECT_EQ(take(tu_strlist_tostring(l)), "a x b x c");

    // Both "x" entries go in one call, not just the first match.
    l = tu_strlist_remove(l, "x");
    EXPECT_EQ(take(tu_strlist_tostring(l)), "a b c");
    // Here the head itself is removed, so the old l would be stale without the assignment.
    l = tu_strlist_remove(l, "a");
    EXPECT_EQ(std::string(tu_strlist_data(l)), "b");
    EXPECT_EQ(std::string(tu_strlist_data(tu_strlist_next(l))), "c");

    l = tu_strlist_reverse(l);
    EXPECT_EQ(take(tu_strlist_tostring(l)), "c b");

    char *s = nullptr;
    // Pop hands the string over to the caller, which is why take may free it. Popping the last
    // entry leaves the null list.
    l = tu_strlist_pop(l, &s);
    EXPECT_EQ(take(s), "c");
    l = tu_strlist_pop(l, &s);
    EXPECT_EQ(take(s), "b");
    EXPECT_EQ(l, nullptr);
    // A non-null marker that is not dereferenced; it shows that popping an empty list stores null
    // in s rather than leaving it untouched.
    s = reinterpret_cast<char *>(1);
    EXPECT_EQ(tu_strlist_pop(nullptr, &s), nullptr);
    EXPECT_EQ(s, nullptr);

    // Leading blanks vanish, but the trailing ones leave a final space in the joined text, as an
    // empty last entry would.
    l = tu_strlist_parse("  one\ttwo\nthree  ");
    EXPECT_EQ(take(tu_strlist_tostring(l)), "one two three ");
    tu_strlist_free(l);
    tu_strlist_free(nullptr);
}

TEST(ErrorTexts, ClientCodes) {
    // Fixes the message language, so the English texts do not depend on the environment.
    setlocale(LC_ALL, "C");
    const std::vector<std::pair<int, const char *>> cases = {
        {0, "OK"}, {5, "No such entity"}, {-5, "No such entity"}, {9, "No authorization key"},
        {17, "Incompatible protocol version"}, {25, "Input/Output error"}, {26, "Device or resource busy"},
    };
    for (auto &[code, text] : cases)
        EXPECT_STREQ(tu_strerror(code), text) << code;
    EXPECT_EQ(tu_strerror(27), nullptr);
    EXPECT_EQ(tu_strerror(-27), nullptr);
    // The smallest int, written without an overflowing literal. Its negation does not fit in an
    // int, so ignoring the sign needs care for this value.
    EXPECT_EQ(tu_strerror(-2147483647 - 1), nullptr);
}

TEST(ErrorTexts, SystemErrorsPerThreadBuffer) {
    // Copied at once, since the later calls may reuse the buffer behind the returned pointer.
    std::string a = tu_cstrerror(ENOENT);
    EXPECT_EQ(a, strerror(ENOENT));
    EXPECT_EQ(std::string(tu_cstrerror(-ENOENT)), a);
    EXPECT_NE(std::string(tu_cstrerror(123456)).find("123456"), std::string::npos);
    EXPECT_FALSE(std::string(tu_cstrerror(-2147483647 - 1)).empty());
}

TEST(Stdio, ClaimIsExclusive) {
    EXPECT_EQ(tu_stdio_acquire(), 0);
    EXPECT_EQ(tu_stdio_acquire(), -1);
    tu_stdio_release();
    EXPECT_EQ(tu_stdio_acquire(), 0);
    // Gives the claim back, so that the process is left as the test found it.
    tu_stdio_release();
}

TEST(StdioDeathTest, ReleasingUnheldClaimAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(tu_stdio_release(), "Assertion 'tu_atomic_cmpxchg\\(&stdio_inuse, 1, 0\\)' failed");
}

TEST(ForkDetect, ChildAfterFirstCallSeesTheFork) {
    // The first call has to come before the fork: it gives the child an earlier process to differ
    // from.
    EXPECT_FALSE(tu_detect_fork());
    EXPECT_FALSE(tu_detect_fork());

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status and leaves with _exit, which skips exit handlers
    // and the flushing of inherited stdio buffers.
    if (pid == 0)
        _exit(tu_detect_fork() ? 0 : 1);

    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(tu_detect_fork());
}

}  // namespace
