// User and group lookups: the system's own records, missing entries, and records too large for
// the first buffer (which must be grown, not cut).

#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "etc_files.h"
#include "log_capture.h"
#include "runtime/usergroup.h"

namespace {

using tu_test::run_logged;

// Looks up user and group records by name and by number and checks that both ways lead to the same
// entry. Each record found is released with the free function that belongs to its lookup, after
// its strings have been compared. Missing entries must give null and ENOENT. Oversized records
// need user databases of the test's own, so that part runs through run_logged and reports by exit
// status.
TEST(UserRecords, SystemEntries) {
    struct Case {
        const char *name;
        uid_t uid;
        // Null means the home directory is not checked, as it differs between systems for nobody.
        const char *dir;
    } cases[] = {
        {"root", 0, "/root"},
        {"nobody", 65534, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct passwd *p = tu_getpwnam_malloc(c.name);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->pw_uid, c.uid);
        EXPECT_STREQ(p->pw_name, c.name);
        if (c.dir) {
            EXPECT_STREQ(p->pw_dir, c.dir);
        }
        tu_getpwnam_free(p);

        p = tu_getpwuid_malloc(c.uid);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->pw_name, c.name);
        tu_getpwuid_free(p);
    }
}

TEST(GroupRecords, SystemEntries) {
    struct Case {
        const char *name;
        gid_t gid;
    } cases[] = {
        {"root", 0},
        {"nogroup", 65534},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct group *g = tu_getgrnam_malloc(c.name);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->gr_gid, c.gid);
        EXPECT_STREQ(g->gr_name, c.name);
        tu_getgrnam_free(g);

        g = tu_getgrgid_malloc(c.gid);
        ASSERT_NE(g, nullptr);
        EXPECT_STREQ(g->gr_name, c.name);
        tu_getgrgid_free(g);
    }
}

TEST(UserGroupRecords, MissingEntriesGiveNullWithEnoent) {
    // Cleared before each lookup, so that ENOENT must come from that call and not from an earlier
    // one.
    errno = 0;
    EXPECT_EQ(tu_getpwnam_malloc("tu-no-such-user"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(tu_getpwuid_malloc(3999999), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(tu_getgrnam_malloc("tu-no-such-group"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(tu_getgrgid_malloc(3999999), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// Records many times larger than the system's buffer hint come back whole.
TEST(UserGroupRecords, LargeRecordsAreReadWhole) {
    std::string gecos(5000, 'g');
    std::string members;
    // Builds "member0,member1" and so on up to member799, 7889 characters in all.
    for (int i = 0; i < 800; i++)
        members += (i ? "," : "") + std::string("member") + std::to_string(i);

    auto r = run_logged({}, [&] {
        // Where the files cannot be replaced, a status of its own makes the test skip instead of
        // fail.
        if (!tu_test::replace_etc_files(
                {{"/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nbig:x:1500:1500:" + gecos + ":/home/big:/bin/sh\n"},
                 {"/etc/group", "root:x:0:\ncrowd:x:3000:" + members + "\n"}}))
            return tu_test::etc_files_unavailable;

        struct passwd *p = tu_getpwnam_malloc("big");
        if (!p || p->pw_gecos != gecos || strcmp(p->pw_dir, "/home/big") != 0)
            return 1;
        tu_getpwnam_free(p);
        p = tu_getpwuid_malloc(1500);
        if (!p || p->pw_gecos != gecos)
            return 2;
        tu_getpwuid_free(p);

        // The first pass looks the group up by name, the second by number; the free call below
        // follows the same choice.
        for (int pass = 0; pass < 2; pass++) {
            struct group *g = pass ? tu_getgrgid_malloc(3000) : tu_getgrnam_malloc("crowd");
            if (!g || g->gr_gid != 3000)
                return 3;
            int n = 0;
            // The member list ends with a null pointer. Comparing name n with its position finds
            // damaged or misplaced entries, and the count afterwards finds a list that was cut
            // short.
            for (char **m = g->gr_mem; *m; m++, n++)
                if (*m != "member" + std::to_string(n))
                    return 4;
            if (n != 800)
                return 5;
            if (pass)
                tu_getgrgid_free(g);
            else
                tu_getgrnam_free(g);
        }
        return 0;
    });
    if (r.exit_status == tu_test::etc_files_unavailable)
        GTEST_SKIP() << "cannot replace the user databases here";
    // Statuses 1 to 5 tell which check in the child failed.
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

} // namespace
