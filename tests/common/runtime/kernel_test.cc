// Descriptor I/O, bounded formatting, word splitting, UTF-8 and the program's name.

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/utf8.h>
#include <tunra/util.h>
#include <tunra/xmalloc.h>

#include "runtime/core-util.h"

namespace {

// Checks small runtime helpers against real pipes, sockets and /proc entries, with expected
// results given as literals or tables. Strings that the library allocates pass through take(),
// which copies the text, frees the original with tu_xfree() and turns null into "<null>", so a
// call that fails shows up as an ordinary mismatch. The tests share no state and do not depend on
// their order.
std::string take(char *s) {
    std::string r = s ? s : "<null>";
    tu_xfree(s);
    return r;
}

TEST(DescriptorIo, WriteFallsBackToPlainWriteOnPipes) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Zero means that nothing is known about the descriptor yet. The first write stores 1 here,
    // the second starts from that answer, and the third passes null and keeps no memory.
    int type = 0;
    EXPECT_EQ(tu_write(p[1], "hello", 5, &type), 5);
    EXPECT_EQ(type, 1);  // the pipe is remembered as no socket
    EXPECT_EQ(tu_write(p[1], "world", 5, &type), 5);
    EXPECT_EQ(tu_write(p[1], "!", 1, nullptr), 1);

    char buf[100];
    // Ten bytes left and a request for a hundred: the loop stops at the end of the data.
    close(p[1]);
    // The pipe holds 5 + 5 + 1 = 11 bytes and has no writer left, so the loop meets the end of
    // data. With the write end open it would block, waiting for more.
    EXPECT_EQ(tu_loop_read(p[0], buf, sizeof(buf), nullptr), 11);
    EXPECT_EQ(std::string(buf, 11), "helloworld!");
    EXPECT_EQ(tu_loop_read(p[0], buf, sizeof(buf), nullptr), 0);
    EXPECT_EQ(tu_close(p[0]), 0);
}

TEST(DescriptorIo, ClosedSocketPeerGivesEpipeWithoutSignal) {
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    close(s[1]);

    // SIGPIPE keeps its default action (which would kill the test) for this test.
    struct sigaction old, dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);

    int type = 0;
    errno = 0;
    EXPECT_EQ(tu_write(s[0], "x", 1, &type), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(tu_loop_write(s[0], "xyz", 3, nullptr), -1);

    sigaction(SIGPIPE, &old, nullptr);
    close(s[0]);
}

TEST(DescriptorIo, LoopWriteAndReadLargeBuffersOverSockets) {
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    std::vector<char> out(1 << 20), in(1 << 20);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = (char) (i * 7);

    // Writer and reader need separate processes: one mebibyte is more than a socket buffer holds
    // by default, so a single process would block in the write before it came to read.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(s[0]);
        _exit(tu_loop_write(s[1], out.data(), out.size(), nullptr) == (ssize_t) out.size() ? 0 : 1);
    }
    close(s[1]);
    EXPECT_EQ(tu_loop_read(s[0], in.data(), in.size(), nullptr), (ssize_t) in.size());
    EXPECT_EQ(in, out);
    close(s[0]);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
}

TEST(Formatting, SnprintfAndStrlcpyTruncateAndTerminate) {
    char buf[8];
    EXPECT_EQ(tu_snprintf(buf, sizeof(buf), "%s", "abc"), 3u);
    EXPECT_STREQ(buf, "abc");
    // The result counts the characters stored, not those wanted as with snprintf(): 8 bytes hold 7
    // letters and the terminator, and a size of 1 leaves room for the terminator alone.
    EXPECT_EQ(tu_snprintf(buf, sizeof(buf), "%s", "abcdefghijk"), 7u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(tu_snprintf(buf, 1, "%d", 12345), 0u);
    EXPECT_STREQ(buf, "");

    EXPECT_STREQ(tu_strlcpy(buf, "0123456789", sizeof(buf)), "0123456");
    EXPECT_STREQ(tu_strlcpy(buf, "ab", sizeof(buf)), "ab");
}

TEST(Formatting, SplitSpaces) {
    // A run of separators counts as one and leading ones are dropped, but separators at the end
    // yield a last empty word: " a b " gives three words, "   " gives one and "" none.
    struct {
        const char *text;
        std::vector<std::string> words;
    } cases[] = {
        {" a b ", {"a", "b", ""}},
        {"a\tb\r\nc", {"a", "b", "c"}},
        {"", {}},
        {"word", {"word"}},
        {"   ", {""}},
    };
    for (auto &c : cases) {
        std::vector<std::string> got;
        // Holds the position between calls, so it must start at null for each text.
        const char *state = nullptr;
        while (char *w = tu_split_spaces(c.text, &state))
            got.push_back(take(w));
        EXPECT_EQ(got, c.words) << "'" << c.text << "'";
    }
}

TEST(Utf8, Validity) {
    struct {
        const char *bytes;
        bool valid;
    } cases[] = {
        {"plain ascii", true},
        {"\xC3\xA9", true},                 // é
        {"\xE2\x82\xAC", true},             // €
        {"\xF0\x9F\x8E\xB5", true},         // U+1F3B5
        {"\xF4\x8F\xBF\xBD", true},         // U+10FFFD
        {"\xC0\x80", false},                // overlong NUL
        {"\xE0\x80\xAF", false},            // overlong '/'
        {"\xED\xA0\x80", false},            // surrogate
        {"\xEF\xBF\xBE", false},            // U+FFFE
        {"\xEF\xB7\x90", false},            // U+FDD0
        {"\xF0\x9F\xBF\xBF", false},        // U+1FFFF
        {"\xF4\x90\x80\x80", false},        // above U+10FFFF
        {"\x80", false},                    // lone continuation byte
        {"\xF8\x88\x80\x80\x80", false},    // five-byte lead
        {"a\xE2\x82", false},               // cut at the end
    };
    for (auto &c : cases)
        EXPECT_EQ(tu_utf8_valid(c.bytes) != nullptr, c.valid) << c.bytes;
}

TEST(Utf8, FilterAndAscii) {
    // Each byte of a broken sequence becomes one underscore. The literal is split because \x82
    // would otherwise take the b as another hex digit.
    EXPECT_EQ(take(tu_utf8_filter("a\xE2\x82" "b")), "a__b");
    EXPECT_EQ(take(tu_utf8_filter("ok \xC3\xA9")), "ok \xC3\xA9");
    EXPECT_EQ(take(tu_utf8_filter("\xC0\x80x")), "__x");
    EXPECT_EQ(take(tu_ascii_filter("\xC3\xA9")), "");
    EXPECT_EQ(take(tu_ascii_filter("a\xC3\xA9z")), "az");
    EXPECT_NE(tu_ascii_valid("abc"), nullptr);
    EXPECT_EQ(tu_ascii_valid("\xC3\xA9"), nullptr);
}

TEST(Utf8, LocaleConversionInCLocale) {
    // In the C locale ASCII converts both ways and anything else cannot be represented.
    EXPECT_EQ(take(tu_utf8_to_locale("plain")), "plain");
    EXPECT_EQ(take(tu_locale_to_utf8("plain")), "plain");
    EXPECT_EQ(tu_utf8_to_locale("\xC3\xA9"), nullptr);
}

TEST(Names, FilenameAndBinary) {
    EXPECT_STREQ(tu_path_get_filename("/a/b/c"), "c");
    EXPECT_STREQ(tu_path_get_filename("c"), "c");
    EXPECT_STREQ(tu_path_get_filename("dir/"), "");
    EXPECT_EQ(tu_path_get_filename(nullptr), nullptr);

    char buf[256];
    ASSERT_NE(tu_get_binary_name(buf, sizeof(buf)), nullptr);
    // Ties the test to the name of its executable; renaming the binary means changing both checks.
    EXPECT_STREQ(buf, "runtime_tests");

    char *target = tu_readlink("/proc/self/exe");
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(std::string(tu_path_get_filename(target)), "runtime_tests");
    tu_xfree(target);
    EXPECT_EQ(tu_readlink("/nonexistent/link"), nullptr);
}

}  // namespace
