// Group-membership tests against user and group databases of the test's own (a forked child with
// its own /etc/passwd and /etc/group), and process group lists set with setgroups().

#include <errno.h>
#include <grp.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "etc_files.h"
#include "log_capture.h"
#include "runtime/core-error.h"
#include "runtime/groups.h"

namespace {

using tu_test::run_logged;

const char passwd_text[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:1001:1001::/home/alice:/bin/sh\n"
    "bob:x:1002:2000::/home/bob:/bin/sh\n";

// bob's primary group is band, but only alice is listed in it; ghost has no user entry.
const char group_text[] =
    "root:x:0:\n"
    "alice:x:1001:\n"
    "band:x:2000:ghost,alice\n"
    "staff:x:2001:bob\n"
    "crowd:x:3000:\n";

// Runs body in a child that sees the databases above; skips when that is not possible.
template <typename F>
void with_databases(F &&body) {
    auto r = run_logged({{"TUNRA_LOG", "4"}}, [&] {
        if (!tu_test::replace_etc_files({{"/etc/passwd", passwd_text}, {"/etc/group", group_text}}))
            return tu_test::etc_files_unavailable;
        return body();
    });
    if (r.exit_status == tu_test::etc_files_unavailable)
        GTEST_SKIP() << "cannot replace the user databases here";
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

// Sets the process's real and effective group and its supplementary list.
bool set_groups(gid_t real, std::vector<gid_t> supplementary) {
    return setgroups(supplementary.size(), supplementary.data()) == 0 && setresgid(real, real, real) == 0;
}

TEST(Groups, GidOfGroup) {
    with_databases([] {
        if (tu_get_gid_of_group("band") != 2000 || tu_get_gid_of_group("crowd") != 3000)
            return 1;
        errno = 0;
        if (tu_get_gid_of_group("missing") != (gid_t) -1 || errno != ENOENT)
            return 2;
        return 0;
    });
}

TEST(Groups, UidInGroupCountsExplicitMembersOnly) {
    with_databases([] {
        struct Case {
            uid_t uid;
            const char *group;
            int expected;
        } cases[] = {
            {1001, "band", 1},
            {1002, "band", 0},  // primary group only
            {1002, "staff", 1},
            {1001, "staff", 0},
            {1001, "crowd", 0}, // no members at all
            {4242, "band", 0},  // ghost has no user entry and matches nobody
        };
        int i = 10;
        for (const auto &c : cases) {
            if (tu_uid_in_group(c.uid, c.group) != c.expected)
                return i;
            i++;
        }
        errno = 0;
        if (tu_uid_in_group(1001, "missing") != -1 || errno != ENOENT)
            return 2;
        return 0;
    });
}

TEST(Groups, OwnGroupsSupplementaryThenReal) {
    with_databases([] {
        if (!set_groups(1001, {2001, 3000}))
            return 1;

        struct Case {
            const char *group;
            int expected;
            gid_t gid;
        } cases[] = {
            {"crowd", 1, 3000},
            {"staff", 1, 2001},
            {"alice", 1, 1001}, // the real group
            {"band", 0, 0},
            {"missing", 0, 0},
        };
        int i = 10;
        for (const auto &c : cases) {
            gid_t gid = 77;
            int r = tu_own_uid_in_group(c.group, &gid);
            if (r != c.expected || (r == 1 && gid != c.gid) || (r == 0 && gid != 77))
                return i;
            i++;
        }
        return 0;
    });
}

TEST(Groups, OwnGroupWithoutDatabaseEntryIsAnError) {
    auto expected = std::string("tu_getgrgid_malloc(4242): ") + tu_cstrerror(ENOENT);
    auto r = run_logged({}, [] {
        if (!tu_test::replace_etc_files({{"/etc/passwd", passwd_text}, {"/etc/group", group_text}}))
            return tu_test::etc_files_unavailable;
        if (!set_groups(1001, {2001, 4242}))
            return 1;
        gid_t gid = 77;
        // staff comes before the unknown group and is found; band is looked for past it.
        if (tu_own_uid_in_group("staff", &gid) != 1 || gid != 2001)
            return 2;
        if (tu_own_uid_in_group("band", &gid) != -1)
            return 3;
        return 0;
    });
    if (r.exit_status == tu_test::etc_files_unavailable)
        GTEST_SKIP() << "cannot replace the user databases here";
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
}

TEST(Groups, CheckInGroupLooksAtTheSupplementaryList) {
    auto r = run_logged({}, [] {
        if (!set_groups(9, {5, 7}))
            return 1;
        if (tu_check_in_group(7) != 1 || tu_check_in_group(5) != 1)
            return 2;
        if (tu_check_in_group(6) != 0 || tu_check_in_group(9) != 0)
            return 3;
        if (!set_groups(9, {}))
            return 4;
        if (tu_check_in_group(5) != 0)
            return 5;
        return 0;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

} // namespace
