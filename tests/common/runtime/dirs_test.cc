// Directories and paths. Everything that reads the environment or makes directories runs in a
// forked child whose HOME, TMPDIR and TUNRA_* point into a temporary directory; the checks of
// ownership run their subject as uid 65534 through setpriv.

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <regex>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <tunra/xmalloc.h>

#include "child_process.h"
#include "etc_files.h"
#include "runtime/dirs.h"
#include "runtime/machine.h"

using tu_test::in_child;
using tu_test::in_sandbox;
using tu_test::link_target;
using tu_test::read_file;
using tu_test::temp_dir;
using tu_test::write_file;

namespace {

// Takes a new string and frees it; "<null>" for null.
std::string take(char *s) {
    if (!s)
        return "<null>";
    std::string r = s;
    tu_xfree(s);
    return r;
}

struct file_info {
    bool exists = false;
    bool is_dir = false;
    bool is_link = false;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

file_info info(const std::string &fn) {
    file_info i;
    struct stat st;
    if (lstat(fn.c_str(), &st) == 0) {
        i.exists = true;
        i.is_dir = S_ISDIR(st.st_mode);
        i.is_link = S_ISLNK(st.st_mode);
        i.mode = st.st_mode & 07777;
        i.uid = st.st_uid;
        i.gid = st.st_gid;
    }
    return i;
}

std::string machine_id() {
    return take(tu_machine_id());
}

// The runtime link of the sandbox whose HOME is home.
std::string runtime_link(const std::string &home) {
    return home + "/.tunra/" + machine_id() + "-runtime";
}

// Directories named "tunra-*" in dir.
std::vector<std::string> random_dirs(const std::string &dir) {
    std::vector<std::string> r;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *de = readdir(d))
            if (strncmp(de->d_name, "tunra-", 6) == 0)
                r.push_back(dir + "/" + de->d_name);
        closedir(d);
    }
    return r;
}

// ---- roles run as uid 65534 ----

int report(const std::string &s) {
    int fd = tu_test::role_fd("TU_REPORT_FD");
    std::string t = s + "\n";
    return write(fd, t.data(), t.size()) == (ssize_t) t.size() ? 0 : 1;
}

std::string result_text(int r) {
    return r == 0 ? "ok" : std::string("fail ") + strerrorname_np(errno);
}

int make_secure_dir_role() {
    const char *uid = getenv("TU_ARG_UID");
    int r = tu_make_secure_dir(getenv("TU_ARG_DIR"), 0700, uid ? (uid_t) atol(uid) : (uid_t) -1, (gid_t) -1);
    return report(result_text(r));
}

int runtime_dir_role() {
    char *d = tu_get_runtime_dir();
    if (!d)
        return report(std::string("fail ") + strerrorname_np(errno));
    std::string s = d;
    tu_xfree(d);
    return report(s);
}

int find_config_role() {
    char *fn = tu_find_config_file(getenv("TU_ARG_GLOBAL"), "client.conf", nullptr);
    if (!fn)
        return report(std::string("fail ") + strerrorname_np(errno));
    std::string s = fn;
    tu_xfree(fn);
    return report(s);
}

// Runs role as uid 65534 and returns the line it reports; its standard error goes to *err.
std::string run_as_nobody(const char *role, std::vector<std::pair<std::string, std::string>> env,
                          std::string *err = nullptr) {
    tu_test::test_pipe p;
    int errfd = memfd_create("role-stderr", MFD_CLOEXEC);

    tu_test::role_options o;
    o.env = std::move(env);
    o.fds = {{"TU_REPORT_FD", p.w()}};
    o.as_nobody = true;
    o.stderr_fd = errfd;

    pid_t pid = tu_test::spawn_role(role, o);
    p.close_write();
    std::string line = tu_test::read_line(p.r());
    EXPECT_EQ(tu_test::wait_status(pid), 0) << role;

    if (err)
        *err = tu_test::read_all(errfd);
    close(errfd);
    return line;
}

// ---- path helpers ----

TEST(PathHelpers, AbsoluteParentAndPrefix) {
    EXPECT_TRUE(tu_is_path_absolute("/a"));
    EXPECT_FALSE(tu_is_path_absolute("a/b"));
    EXPECT_FALSE(tu_is_path_absolute(""));

    struct {
        const char *in;
        const char *parent;
    } parents[] = {
        {"/a/b", "/a"}, {"/x", ""}, {"a/b/c", "a/b"}, {"a/", "a"}, {"abc", "<null>"},
    };
    for (const auto &c : parents) {
        errno = 0;
        EXPECT_EQ(take(tu_parent_dir(c.in)), c.parent) << c.in;
        if (strcmp(c.parent, "<null>") == 0) {
            EXPECT_EQ(errno, ENOENT);
        }
    }

    EXPECT_EQ(take(tu_maybe_prefix_path("/abs/x", "/p")), "/abs/x");
    EXPECT_EQ(take(tu_maybe_prefix_path("rel/x", "/p")), "/p/rel/x");

    char cwd[PATH_MAX];
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
    EXPECT_EQ(take(tu_make_path_absolute("rel/x")), std::string(cwd) + "/rel/x");
    EXPECT_EQ(take(tu_make_path_absolute("/abs")), "/abs");
}

TEST(PathHelpers, RealPath) {
    temp_dir t;
    ASSERT_EQ(mkdir((t / "d").c_str(), 0700), 0);
    ASSERT_EQ(symlink((t / "d").c_str(), (t / "l").c_str()), 0);

    EXPECT_EQ(take(tu_realpath((t / "l/../d/.").c_str())), t / "d");

    errno = 0;
    EXPECT_EQ(take(tu_realpath("d")), "<null>");
    EXPECT_EQ(errno, EINVAL);

    errno = 0;
    EXPECT_EQ(take(tu_realpath((t / "missing").c_str())), "<null>");
    EXPECT_EQ(errno, ENOENT);
}

TEST(PathHelpers, TemporaryDirectoryIsTheFirstAbsoluteVariable) {
    struct {
        std::vector<std::pair<const char *, const char *>> env;
        const char *expected;
    } cases[] = {
        {{}, "/tmp"},
        {{{"TMPDIR", "/t1"}, {"TMP", "/t2"}}, "/t1"},
        {{{"TMPDIR", "relative"}, {"TMP", "/t2"}}, "/t2"},
        {{{"TMPDIR", ""}, {"TEMP", "/t3"}}, "/t3"},
        {{{"TEMPDIR", "/t4"}}, "/t4"},
        {{{"TMPDIR", "rel"}, {"TMP", "rel"}, {"TEMP", "rel"}, {"TEMPDIR", "rel"}}, "/tmp"},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(in_child([&] {
                      for (const char *v : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
                          unsetenv(v);
                      for (const auto &[n, v] : c.env)
                          setenv(n, v, 1);
                      EXPECT_STREQ(tu_get_temp_dir(), c.expected);
                  }),
                  0);
    }
}

// The home directory, the working directory and the binary name are read into buffers that grow
// from 128 bytes; long values must come back whole.
TEST(PathHelpers, LongValuesComeBackWhole) {
    temp_dir t;
    std::string deep = t.path();
    for (int i = 0; i < 6; i++) {
        deep += "/" + std::string(60, (char) ('a' + i));
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }

    EXPECT_EQ(in_child([&] {
                  setenv("HOME", deep.c_str(), 1);
                  EXPECT_EQ(take(tu_get_home_dir_malloc()), deep);

                  ASSERT_EQ(chdir(deep.c_str()), 0);
                  EXPECT_EQ(take(tu_getcwd()), deep);
              }),
              0);

    EXPECT_EQ(take(tu_get_binary_name_malloc()), "runtime_tests");
}

// ---- secure directories ----

TEST(SecureDir, MakesOrFixesModeAndOwner) {
    temp_dir t;

    struct {
        const char *name;
        int existing_mode;  // -1: missing
        mode_t mode;
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {"new", -1, 0700, (uid_t) -1, (gid_t) -1},
        {"new-0755", -1, 0755, (uid_t) -1, (gid_t) -1},
        {"was-0755", 0755, 0700, (uid_t) -1, (gid_t) -1},
        {"was-0777", 0777, 0750, (uid_t) -1, (gid_t) -1},
        {"given-owner", 0700, 0700, 65534, 65534},
    };

    for (const auto &c : cases) {
        std::string d = t / c.name;
        if (c.existing_mode >= 0) {
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
            ASSERT_EQ(chmod(d.c_str(), (mode_t) c.existing_mode), 0);
        }

        EXPECT_EQ(in_child([&] {
                      // A restrictive umask must not change the mode asked for, and must be back
                      // afterwards.
                      umask(0077);
                      EXPECT_EQ(tu_make_secure_dir(d.c_str(), c.mode, c.uid, c.gid), 0) << strerror(errno);
                      EXPECT_EQ(umask(0), 0077u);
                  }),
                  0)
            << c.name;

        file_info i = info(d);
        EXPECT_TRUE(i.is_dir) << c.name;
        EXPECT_EQ(i.mode, c.mode) << c.name;
        EXPECT_EQ(i.uid, c.uid == (uid_t) -1 ? getuid() : c.uid) << c.name;
        EXPECT_EQ(i.gid, c.gid == (gid_t) -1 ? getgid() : c.gid) << c.name;
    }
}

TEST(SecureDir, RefusesWhatIsNotADirectoryAndLeavesItAlone) {
    temp_dir t;
    write_file(t / "file", "content");
    ASSERT_EQ(mkdir((t / "target").c_str(), 0755), 0);
    ASSERT_EQ(symlink((t / "target").c_str(), (t / "link").c_str()), 0);

    errno = 0;
    EXPECT_EQ(tu_make_secure_dir((t / "file").c_str(), 0700, (uid_t) -1, (gid_t) -1), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(t / "file"), "content");

    // A link is not followed: its target keeps its mode, the link stays.
    errno = 0;
    EXPECT_EQ(tu_make_secure_dir((t / "link").c_str(), 0700, (uid_t) -1, (gid_t) -1), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_TRUE(info(t / "link").is_link);
    EXPECT_EQ(info(t / "target").mode, 0755u);
}

// A failing call removes a directory it made, and never one that was there before: an empty
// directory of another user in a directory everybody may write to must survive.
TEST(SecureDir, FailureRemovesOnlyWhatItCreated) {
    temp_dir t;
    ASSERT_EQ(chmod(t.path().c_str(), 0777), 0);
    ASSERT_EQ(mkdir((t / "existing").c_str(), 0755), 0);

    EXPECT_EQ(run_as_nobody("make-secure-dir", {{"TU_ARG_DIR", t / "existing"}}), "fail EPERM");
    file_info i = info(t / "existing");
    EXPECT_TRUE(i.is_dir);
    EXPECT_EQ(i.uid, 0u);
    EXPECT_EQ(i.mode, 0755u);

    // Made by the call, but it cannot give it to root: taken back.
    EXPECT_EQ(run_as_nobody("make-secure-dir", {{"TU_ARG_DIR", t / "new"}, {"TU_ARG_UID", "0"}}), "fail EPERM");
    EXPECT_FALSE(info(t / "new").exists);

    // The same directory for its own user is fine.
    EXPECT_EQ(run_as_nobody("make-secure-dir", {{"TU_ARG_DIR", t / "mine"}}), "ok");
    EXPECT_EQ(info(t / "mine").uid, 65534u);
    EXPECT_EQ(info(t / "mine").mode, 0700u);
}

TEST(SecureDir, ParentDirectory) {
    temp_dir t;
    EXPECT_EQ(tu_make_secure_parent_dir((t / "sub/file").c_str(), 0700, (uid_t) -1, (gid_t) -1), 0);
    EXPECT_TRUE(info(t / "sub").is_dir);
    EXPECT_FALSE(info(t / "sub/file").exists);

    errno = 0;
    EXPECT_EQ(tu_make_secure_parent_dir("no-slash", 0700, (uid_t) -1, (gid_t) -1), -1);
    EXPECT_EQ(errno, ENOENT);
}

// ---- state directory ----

TEST(StateDir, FromTheEnvironmentOrTheConfigurationHome) {
    temp_dir t;

    auto r = in_sandbox(t.path(), [&] {
        const std::string home = t / "home";
        const std::string mid = machine_id();

        // Without TUNRA_STATE_PATH: the configuration home, made 0700.
        EXPECT_EQ(take(tu_get_state_dir()), home + "/.tunra");
        EXPECT_EQ(info(home + "/.tunra").mode, 0700u);
        EXPECT_EQ(take(tu_state_path(nullptr, false)), home + "/.tunra");
        EXPECT_EQ(take(tu_state_path("default-sink", false)), home + "/.tunra/default-sink");
        EXPECT_EQ(take(tu_state_path("device-volumes", true)), home + "/.tunra/" + mid + "-device-volumes");

        setenv("TUNRA_STATE_PATH", (t / "state").c_str(), 1);
        EXPECT_EQ(take(tu_state_path("card-database", true)), t / "state/" + mid + "-card-database");
        EXPECT_EQ(info(t / "state").mode, 0700u);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

// A home directory of another user gives no configuration home, so no default state or runtime
// directory; an absolute name still comes back as it is.
TEST(StateDir, HomeOfAnotherUserIsRefused) {
    temp_dir t;

    auto r = in_sandbox(t.path(), [&] {
        ASSERT_EQ(chown((t / "home").c_str(), 65534, 65534), 0);

        errno = 0;
        EXPECT_EQ(take(tu_get_state_dir()), "<null>");
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(take(tu_get_runtime_dir()), "<null>");
        EXPECT_EQ(take(tu_state_path("x", true)), "<null>");
        EXPECT_EQ(take(tu_state_path("/abs/x", true)), "/abs/x");
        EXPECT_EQ(take(tu_runtime_path("/abs/native")), "/abs/native");
        EXPECT_FALSE(info(t / "home/.tunra").exists);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("Home directory " + (t / "home") + " not ours."), std::string::npos) << r.err;
}

// ---- runtime directory ----

TEST(RuntimeDir, OverrideGetsTheModeOfTheMode) {
    temp_dir t;

    for (const char *system : {"0", "1"}) {
        const std::string d = t / (std::string("run-") + system);
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);

        auto r = in_sandbox(t.path(), [&] {
            setenv("TUNRA_SYSTEM", system, 1);
            setenv("TUNRA_RUNTIME_PATH", d.c_str(), 1);
            EXPECT_EQ(take(tu_get_runtime_dir()), d);
            EXPECT_EQ(take(tu_runtime_path("native")), d + "/native");
        });
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(info(d).mode, strcmp(system, "1") == 0 ? 0755u : 0700u) << system;
    }
}

TEST(RuntimeDir, OverrideOfAnotherUserIsRefused) {
    temp_dir t;
    ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t / "run").c_str(), 0755), 0);

    std::string err;
    EXPECT_EQ(run_as_nobody("runtime-dir", {{"TUNRA_RUNTIME_PATH", t / "run"}, {"TUNRA_LOG", "4"}}, &err),
              "fail EPERM");
    EXPECT_NE(err.find("Failed to create secure directory: "), std::string::npos) << err;
    EXPECT_EQ(info(t / "run").uid, 0u);
    EXPECT_EQ(info(t / "run").mode, 0755u);
}

// The default runtime directory is a per-machine link in the configuration home to a private
// directory with a random name in the temporary directory; the next call uses it again.
TEST(RuntimeDir, MadeAndReused) {
    temp_dir t;

    auto r = in_sandbox(t.path(), [&] {
        const std::string k = runtime_link(t / "home");

        EXPECT_EQ(take(tu_get_runtime_dir()), k);
        EXPECT_EQ(info(t / "home/.tunra").mode, 0700u);

        const std::string target = link_target(k);
        EXPECT_TRUE(std::regex_match(target, std::regex(t / "tmp/tunra-[a-zA-Z0-9]{12}"))) << target;
        file_info i = info(target);
        EXPECT_TRUE(i.is_dir);
        EXPECT_EQ(i.mode, 0700u);
        EXPECT_EQ(i.uid, getuid());

        EXPECT_EQ(take(tu_get_runtime_dir()), k);
        EXPECT_EQ(take(tu_runtime_path("native")), k + "/native");
        EXPECT_EQ(link_target(k), target);
        EXPECT_EQ(random_dirs(t / "tmp").size(), 1u);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

// The name must not be predictable: seeding the C library's generator identically in two processes
// must not give them the same directory name.
TEST(RuntimeDir, RandomNameDoesNotComeFromTheCLibraryGenerator) {
    temp_dir t;
    std::vector<std::string> names;

    for (int i = 0; i < 2; i++) {
        auto r = in_sandbox(t.path(), [&] {
            srand(42);
            EXPECT_NE(take(tu_get_runtime_dir()), "<null>");
        });
        EXPECT_EQ(r.exit_status, 0) << r.err;

        // Remove both the link and the directory, so that the next run could draw the same name.
        std::vector<std::string> dirs = random_dirs(t / "tmp");
        ASSERT_EQ(dirs.size(), 1u);
        names.push_back(dirs[0]);
        ASSERT_EQ(rmdir(dirs[0].c_str()), 0);
        ASSERT_EQ(unlink(runtime_link(t / "home").c_str()), 0);
    }

    EXPECT_NE(names[0], names[1]);
}

// A link to something that is not our private directory is replaced by a link to a new one; the
// old target is left as it is. Only an existing target is worth the info message.
TEST(RuntimeDir, InvalidTargetIsReplaced) {
    enum kind { dir_0755, dir_of_other_user, missing, regular_file };
    struct {
        const char *name;
        kind k;
        bool message;
    } cases[] = {
        {"mode 0755", dir_0755, true},
        {"owned by another user", dir_of_other_user, true},
        {"missing", missing, false},
        {"regular file", regular_file, true},
    };

    for (const auto &c : cases) {
        temp_dir t;
        const std::string old = t / "tmp/tunra-oldoldoldold";

        auto r = in_sandbox(t.path(), [&] {
            const std::string k = runtime_link(t / "home");
            ASSERT_EQ(mkdir((t / "home/.tunra").c_str(), 0700), 0);
            ASSERT_EQ(symlink(old.c_str(), k.c_str()), 0);

            switch (c.k) {
                case dir_0755:
                    ASSERT_EQ(mkdir(old.c_str(), 0755), 0);
                    break;
                case dir_of_other_user:
                    ASSERT_EQ(mkdir(old.c_str(), 0700), 0);
                    ASSERT_EQ(chown(old.c_str(), 65534, 65534), 0);
                    break;
                case missing:
                    break;
                case regular_file:
                    write_file(old, "x", 0700);
                    break;
            }

            EXPECT_EQ(take(tu_get_runtime_dir()), k);

            const std::string target = link_target(k);
            EXPECT_NE(target, old);
            EXPECT_TRUE(info(target).is_dir);
            EXPECT_EQ(info(target).mode, 0700u);
            EXPECT_EQ(info(old).exists, c.k != missing);
            EXPECT_FALSE(info(k + ".tmp").exists);
        });
        EXPECT_EQ(r.exit_status, 0) << c.name << "\n" << r.err;

        const bool logged =
            r.err.find("Hmm, runtime path exists, but points to an invalid directory. Changing runtime directory.") !=
            std::string::npos;
        EXPECT_EQ(logged, c.message) << c.name << "\n" << r.err;
    }
}

// A "<link>.tmp" left behind by a process that died between making it and renaming it (or whose
// target a reboot removed) must not make everybody wait for ever: it is removed and the link made.
TEST(RuntimeDir, StaleTemporaryLinkIsRemoved) {
    enum kind { target_missing, target_exists, not_a_link };
    struct {
        const char *name;
        kind k;
    } cases[] = {
        {"target missing", target_missing},
        {"target exists", target_exists},
        {"regular file", not_a_link},
    };

    for (const auto &c : cases) {
        temp_dir t;

        auto r = in_sandbox(t.path(), [&] {
            const std::string k = runtime_link(t / "home");
            const std::string left = t / "tmp/tunra-leftleftleft";
            ASSERT_EQ(mkdir((t / "home/.tunra").c_str(), 0700), 0);
            // The link itself points to a directory that a reboot removed.
            ASSERT_EQ(symlink((t / "tmp/tunra-gonegonegone").c_str(), k.c_str()), 0);

            switch (c.k) {
                case target_missing:
                    ASSERT_EQ(symlink((t / "tmp/tunra-gonegone2222").c_str(), (k + ".tmp").c_str()), 0);
                    break;
                case target_exists:
                    ASSERT_EQ(mkdir(left.c_str(), 0700), 0);
                    ASSERT_EQ(symlink(left.c_str(), (k + ".tmp").c_str()), 0);
                    break;
                case not_a_link:
                    write_file(k + ".tmp", "x");
                    break;
            }

            EXPECT_EQ(take(tu_get_runtime_dir()), k);

            const std::string target = link_target(k);
            EXPECT_TRUE(std::regex_match(target, std::regex(t / "tmp/tunra-[a-zA-Z0-9]{12}"))) << target;
            EXPECT_TRUE(info(target).is_dir);
            EXPECT_FALSE(info(k + ".tmp").exists);
        });
        EXPECT_EQ(r.exit_status, 0) << c.name << "\n" << r.err;
    }
}

TEST(RuntimeDir, RelativeLinkTargetIsRefused) {
    temp_dir t;

    auto r = in_sandbox(t.path(), [&] {
        const std::string k = runtime_link(t / "home");
        ASSERT_EQ(mkdir((t / "home/.tunra").c_str(), 0700), 0);
        ASSERT_EQ(symlink("tmp/tunra-relative", k.c_str()), 0);

        errno = 0;
        EXPECT_EQ(take(tu_get_runtime_dir()), "<null>");
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(link_target(k), "tmp/tunra-relative");
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("Path tmp/tunra-relative in link "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" is not absolute."), std::string::npos) << r.err;
}

// Processes that look for the runtime directory at the same moment all end up with a valid
// directory: the same one when there was no link yet; when there was a link to replace (and
// perhaps a stale temporary link in the way), each saw a valid one and the final link is valid.
TEST(RuntimeDir, RacingProcessesAgree) {
    constexpr int n = 6;
    enum setup { no_link, invalid_link, invalid_link_and_stale_tmp };

    for (setup s : {no_link, invalid_link, invalid_link_and_stale_tmp}) {
        temp_dir t;

        auto r = in_sandbox(t.path(), [&] {
            const std::string k = runtime_link(t / "home");
            if (s != no_link) {
                ASSERT_EQ(mkdir((t / "home/.tunra").c_str(), 0700), 0);
                ASSERT_EQ(symlink((t / "tmp/tunra-gonegonegone").c_str(), k.c_str()), 0);
            }
            if (s == invalid_link_and_stale_tmp) {
                ASSERT_EQ(symlink((t / "tmp/tunra-gonegone2222").c_str(), (k + ".tmp").c_str()), 0);
            }

            tu_test::test_pipe start, results;
            std::vector<pid_t> pids;
            for (int i = 0; i < n; i++) {
                pid_t pid = fork();
                if (pid == 0) {
                    start.close_write();
                    char c;
                    (void) !read(start.r(), &c, 1);  // wait until all are there
                    char *d = tu_get_runtime_dir();
                    std::string line = d ? link_target(d) : std::string("<null>");
                    tu_xfree(d);
                    tu_test::write_line(results.w(), line);
                    _exit(0);
                }
                pids.push_back(pid);
            }

            start.close_write();  // all start now
            results.close_write();

            std::set<std::string> seen;
            for (int i = 0; i < n; i++)
                seen.insert(tu_test::read_line(results.r()));
            for (pid_t pid : pids)
                EXPECT_EQ(tu_test::wait_status(pid), 0);

            if (s == no_link) {
                EXPECT_EQ(seen.size(), 1u);
            }
            EXPECT_EQ(seen.count("<null>"), 0u);
            EXPECT_EQ(seen.count(link_target(k)), 1u);
            EXPECT_TRUE(info(link_target(k)).is_dir);
            EXPECT_FALSE(info(k + ".tmp").exists);
        });
        EXPECT_EQ(r.exit_status, 0) << "setup " << s << "\n" << r.err;
    }
}

// ---- configuration files ----

TEST(ConfigFile, SearchOrder) {
    temp_dir t;
    const std::string global = t / "global.conf";
    const std::string confpath = t / "confpath";
    const std::string named = t / "named.conf";
    write_file(global, "global");
    write_file(named, "named");
    ASSERT_EQ(mkdir(confpath.c_str(), 0700), 0);
    write_file(confpath + "/client.conf", "confpath");

    enum setup { none, env_var, env_var_missing, config_path, config_path_missing, config_path_broken, home };
    struct {
        const char *name;
        setup s;
        std::string expected;  // the path found, or "<null>"
        bool warning;
    } cases[] = {
        {"variable names the file", env_var, named, false},
        // The named file is the only candidate: no fallback.
        {"variable names a missing file", env_var_missing, "<null>", true},
        {"TUNRA_CONFIG_PATH", config_path, confpath + "/client.conf", false},
        {"TUNRA_CONFIG_PATH without the file", config_path_missing, global, false},
        // Any error but a missing file ends the search.
        {"TUNRA_CONFIG_PATH not a directory", config_path_broken, "<null>", true},
        {"home", home, t / "home/.tunra/client.conf", false},
        {"system-wide", none, global, false},
    };

    for (const auto &c : cases) {
        for (bool open : {false, true}) {
            auto r = in_sandbox(t.path(), [&] {
                switch (c.s) {
                    case none:
                        break;
                    case env_var:
                        setenv("TU_TEST_CONF", named.c_str(), 1);
                        break;
                    case env_var_missing:
                        setenv("TU_TEST_CONF", (t / "missing.conf").c_str(), 1);
                        break;
                    case config_path:
                        setenv("TUNRA_CONFIG_PATH", confpath.c_str(), 1);
                        break;
                    case config_path_missing:
                        setenv("TUNRA_CONFIG_PATH", (t / "nowhere").c_str(), 1);
                        break;
                    case config_path_broken:
                        setenv("TUNRA_CONFIG_PATH", global.c_str(), 1);
                        break;
                    case home:
                        mkdir((t / "home/.tunra").c_str(), 0700);
                        write_file(t / "home/.tunra/client.conf", "home");
                        break;
                }

                if (!open) {
                    EXPECT_EQ(take(tu_find_config_file(global.c_str(), "client.conf", "TU_TEST_CONF")), c.expected);
                    return;
                }

                char *found = nullptr;
                FILE *f = tu_open_config_file(global.c_str(), "client.conf", "TU_TEST_CONF", &found);
                EXPECT_EQ(take(found), c.expected);
                if (f) {
                    char buf[64] = "";
                    EXPECT_TRUE(fgets(buf, sizeof(buf), f));
                    EXPECT_EQ(read_file(c.expected), buf);
                    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
                    fclose(f);
                }
            });
            EXPECT_EQ(r.exit_status, 0) << c.name << (open ? " (open)" : " (find)") << "\n" << r.err;

            const char *warning = open ? "Failed to open configuration file '" : "Failed to access configuration file '";
            EXPECT_EQ(r.err.find(warning) != std::string::npos, c.warning)
                << c.name << (open ? " (open)" : " (find)") << "\n" << r.err;

            std::error_code ec;
            std::filesystem::remove_all(t / "home/.tunra", ec);
        }
    }

    // Nothing anywhere.
    auto r = in_sandbox(t.path(), [&] {
        errno = 0;
        EXPECT_EQ(take(tu_find_config_file(nullptr, "client.conf", "TU_TEST_CONF")), "<null>");
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(tu_open_config_file((t / "missing").c_str(), "client.conf", nullptr, nullptr), nullptr);
        EXPECT_EQ(errno, ENOENT);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

// Without a home directory there is no per-user file, but the system-wide one is still found.
TEST(ConfigFile, UnknownHomeFallsBackToSystemWideFile) {
    temp_dir t;
    write_file(t / "global.conf", "global", 0644);
    std::string global = t / "global.conf";

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A user database without the calling user, and no HOME: the home directory is unknown.
        if (!tu_test::replace_etc_files({{"/etc/passwd", "nobody:x:65534:65534::/nonexistent:/bin/false\n"}}))
            _exit(tu_test::etc_files_unavailable);
        unsetenv("HOME");
        unsetenv("TUNRA_CONFIG_PATH");
        char *fn = tu_find_config_file(global.c_str(), "client.conf", nullptr);
        bool ok = fn && global == fn;
        tu_xfree(fn);
        _exit(ok ? 0 : 1);
    }
    int status = tu_test::wait_status(pid);
    if (status == tu_test::etc_files_unavailable)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(status, 0);
}

// A user's file that exists but cannot be read is reported; the system-wide file is not used.
TEST(ConfigFile, UnreadableFileEndsTheSearch) {
    temp_dir t;
    ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t / "conf").c_str(), 0755), 0);
    write_file(t / "conf/client.conf", "secret", 0600);
    write_file(t / "global.conf", "global", 0644);

    std::string err;
    EXPECT_EQ(run_as_nobody("find-config",
                            {{"TUNRA_CONFIG_PATH", t / "conf"}, {"TU_ARG_GLOBAL", t / "global.conf"}, {"TUNRA_LOG", "4"}},
                            &err),
              "fail EACCES");
    EXPECT_NE(err.find("Failed to access configuration file '" + (t / "conf/client.conf") + "': "), std::string::npos)
        << err;

    // Readable for that user: found.
    ASSERT_EQ(chmod((t / "conf/client.conf").c_str(), 0644), 0);
    EXPECT_EQ(run_as_nobody("find-config", {{"TUNRA_CONFIG_PATH", t / "conf"}, {"TU_ARG_GLOBAL", t / "global.conf"}}),
              t / "conf/client.conf");
}

}  // namespace

static tu_test::role_dispatcher dirs_roles{
    {"make-secure-dir", make_secure_dir_role},
    {"runtime-dir", runtime_dir_role},
    {"find-config", find_config_role},
};
