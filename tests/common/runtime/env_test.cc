// The environment, system mode, user, host and session names, machine identity and the
// virtual-machine test. Tests that change the environment, the host name (in a UTS namespace of
// their own) or the system root run in a forked child.

#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/personality.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

#include <filesystem>
#include <string>

#include <tunra/xmalloc.h>

#include "child_process.h"
#include "runtime/env.h"
#include "runtime/machine.h"

using tu_test::in_child;
using tu_test::temp_dir;
using tu_test::write_file;

namespace {

std::string take(char *s) {
    if (!s)
        return "<null>";
    std::string r = s;
    tu_xfree(s);
    return r;
}

// Moves the calling (forked) process into a UTS namespace of its own with the given host name;
// false when the system does not allow it.
bool set_private_host_name(const std::string &name) {
    if (unshare(CLONE_NEWUTS) < 0)
        return false;
    return sethostname(name.data(), name.size()) == 0;
}

TEST(Env, RecordedVariablesAreTakenBack) {
    EXPECT_EQ(in_child([] {
                  setenv("TU_TEST_KEPT", "kept", 1);
                  tu_set_env("TU_TEST_PLAIN", "plain");
                  tu_set_env_and_record("TU_TEST_A", "a");
                  tu_set_env_and_record("TU_TEST_B", "b");
                  EXPECT_STREQ(getenv("TU_TEST_A"), "a");
                  EXPECT_STREQ(getenv("TU_TEST_B"), "b");

                  tu_unset_env_recorded();
                  EXPECT_EQ(getenv("TU_TEST_A"), nullptr);
                  EXPECT_EQ(getenv("TU_TEST_B"), nullptr);
                  EXPECT_STREQ(getenv("TU_TEST_PLAIN"), "plain");
                  EXPECT_STREQ(getenv("TU_TEST_KEPT"), "kept");

                  // The record is empty now: setting the variable again by hand survives.
                  setenv("TU_TEST_A", "again", 1);
                  tu_unset_env_recorded();
                  EXPECT_STREQ(getenv("TU_TEST_A"), "again");
              }),
              0);
}

TEST(EnvDeathTest, NameAndValueAreRequired) {
    EXPECT_DEATH(tu_set_env(nullptr, "x"), "Assertion 'name' failed");
    EXPECT_DEATH(tu_set_env("X", nullptr), "Assertion 'value' failed");
}

TEST(Env, SystemMode) {
    struct {
        const char *value;  // null: unset
        bool system;
    } cases[] = {
        {nullptr, false}, {"1", true},    {"2", true},  {"0", false},   {"", false},
        {"yes", false},   {"1abc", true}, {" 3", true}, {"-1", true},   {"00", false},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(in_child([&] {
                      if (c.value)
                          setenv("TUNRA_SYSTEM", c.value, 1);
                      else
                          unsetenv("TUNRA_SYSTEM");
                      EXPECT_EQ(tu_in_system_mode(), c.system);
                  }),
                  0)
            << (c.value ? c.value : "(unset)");
    }
}

TEST(Env, UserName) {
    // uid 0 is root whatever the environment says.
    EXPECT_EQ(in_child([] {
                  setenv("USER", "mallory", 1);
                  EXPECT_EQ(take(tu_get_user_name_malloc()), getuid() == 0 ? "root" : "mallory");
              }),
              0);
}

TEST(Env, HostName) {
    struct {
        std::string name;
        const char *expected;
    } cases[] = {
        {"box", "box"},
        {std::string(64, 'h'), nullptr},  // the longest name Linux allows
        {"a\xff" "b", "a_b"},
        {"", "<null>"},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(in_child([&] {
                      if (!set_private_host_name(c.name))
                          GTEST_SKIP() << "no UTS namespace";
                      EXPECT_EQ(take(tu_get_host_name_malloc()), c.expected ? c.expected : c.name);
                  }),
                  0);
    }
}

// The session cookie is a secret: returned to the caller, never written to the log.
TEST(Env, SessionIdIsReturnedButNeverLogged) {
    temp_dir t;

    auto r = tu_test::in_sandbox(t.path(), [] {
        EXPECT_EQ(take(tu_session_id()), "<null>");

        setenv("XDG_SESSION_COOKIE", "s3cr3t-cookie\xff", 1);
        EXPECT_EQ(take(tu_session_id()), "s3cr3t-cookie_");
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << r.err;
}

TEST(Env, ResetPersonality) {
    EXPECT_EQ(in_child([] {
                  ASSERT_GE(personality(ADDR_NO_RANDOMIZE), 0);
                  ASSERT_EQ(personality(0xffffffff), ADDR_NO_RANDOMIZE);
                  tu_reset_personality();
                  EXPECT_EQ(personality(0xffffffff), PER_LINUX);
              }),
              0);
}

TEST(Machine, UnameAndProcessors) {
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(take(tu_uname_string()),
              std::string(u.sysname) + " " + u.machine + " " + u.release + " " + u.version);

    long n = sysconf(_SC_NPROCESSORS_CONF);
    EXPECT_EQ(tu_ncpus(), n > 0 ? (unsigned) n : 1u);
}

// The machine id comes from the D-Bus file, or when that cannot be opened from systemd's, then
// the host name, then the host identifier.
TEST(Machine, IdSources) {
    const std::string id32 = "0123456789abcdef0123456789abcdef";

    struct {
        const char *name;
        const char *dbus;     // null: no file
        const char *systemd;  // null: no file
        const char *host;
        std::string expected;  // "<host id>": the host identifier
    } cases[] = {
        {"D-Bus first", "abc\n", "def\n", "box", "abc"},
        {"systemd", nullptr, "def\n", "box", "def"},
        {"carriage return", "abc\r\nmore\n", nullptr, "box", "abc"},
        {"without newline", "abc", nullptr, "box", "abc"},
        {"33 characters", "0123456789abcdef0123456789abcdefX\n", nullptr, "box", id32},
        {"invalid UTF-8", "ab\xff" "cd\n", nullptr, "box", "ab_cd"},
        // An empty D-Bus file is no id, and the systemd file is not tried after it.
        {"empty first line", "\ndef\n", "def\n", "box", "box"},
        {"empty file", "", "def\n", "box", "box"},
        {"no file", nullptr, nullptr, "box", "box"},
        {"no host name", nullptr, nullptr, "", "<host id>"},
    };

    for (const auto &c : cases) {
        temp_dir t;
        std::filesystem::create_directories(t / "var/lib/dbus");
        std::filesystem::create_directories(t / "etc");
        if (c.dbus)
            write_file(t / "var/lib/dbus/machine-id", c.dbus);
        if (c.systemd)
            write_file(t / "etc/machine-id", c.systemd);

        EXPECT_EQ(in_child([&] {
                      if (!set_private_host_name(c.host))
                          GTEST_SKIP() << "no UTS namespace";
                      tu_set_system_root_for_tests(t.path().c_str());

                      std::string expected = c.expected;
                      if (expected == "<host id>") {
                          char h[32];
                          snprintf(h, sizeof(h), "%08lx", (unsigned long) gethostid());
                          expected = h;
                      }
                      EXPECT_EQ(take(tu_machine_id()), expected);
                  }),
                  0)
            << c.name;
    }
}

std::string cpu_signature() {
    char s[12] = {};
#if defined(__i386__) || defined(__x86_64__)
    unsigned eax, ebx, ecx, edx;
    __cpuid(0x40000000, eax, ebx, ecx, edx);
    (void) eax;
    memcpy(s, &ebx, 4);
    memcpy(s + 4, &ecx, 4);
    memcpy(s + 8, &edx, 4);
#endif
    return std::string(s, 12);
}

TEST(Machine, HypervisorSignatures) {
    struct {
        std::string signature;
        bool vm;
    } cases[] = {
        {"XenVMMXenVMM", true},
        {std::string("KVMKVMKVM\0\0\0", 12), true},
        {"VMwareVMware", true},
        {"Microsoft Hv", true},
        {"KVMKVMKVMKVM", false},
        {"TCGTCGTCGTCG", false},
        {"bhyve bhyve ", false},
        {std::string(12, '\0'), false},
    };

    for (const auto &c : cases)
        EXPECT_EQ(tu_hypervisor_signature_is_vm(c.signature.data()), c.vm) << c.signature;
}

// A known vendor in any of the three DMI files means a virtual machine; without one the processor's
// hypervisor signature decides.
TEST(Machine, VirtualMachineFromDmiVendors) {
    const bool by_cpu = tu_hypervisor_signature_is_vm(cpu_signature().data());

    struct {
        const char *sys;
        const char *board;
        const char *bios;
        bool vm;  // when the processor does not say so
    } cases[] = {
        {"QEMU\n", nullptr, nullptr, true},
        {"QEMU Standard PC\n", "Dell Inc.\n", nullptr, true},
        {"Dell Inc.\n", "VMware, Inc.\n", nullptr, true},
        {nullptr, nullptr, "innotek GmbH\n", true},
        {"Microsoft Corporation\n", nullptr, nullptr, true},
        {"Xen\n", nullptr, nullptr, true},
        {nullptr, "VMW\n", nullptr, true},
        {"Dell Inc.\n", "Dell Inc.\n", "Dell Inc.\n", false},
        {"qemu\n", nullptr, nullptr, false},
        {nullptr, nullptr, nullptr, false},
    };

    for (const auto &c : cases) {
        temp_dir t;
        const std::string dmi = t / "sys/class/dmi/id";
        std::filesystem::create_directories(dmi);
        if (c.sys)
            write_file(dmi + "/sys_vendor", c.sys);
        if (c.board)
            write_file(dmi + "/board_vendor", c.board);
        if (c.bios)
            write_file(dmi + "/bios_vendor", c.bios);

        EXPECT_EQ(in_child([&] {
                      tu_set_system_root_for_tests(t.path().c_str());
                      EXPECT_EQ(tu_running_in_vm(), c.vm || by_cpu);
                  }),
                  0)
            << (c.sys ? c.sys : "-") << (c.board ? c.board : "-") << (c.bios ? c.bios : "-");
    }
}

}  // namespace
