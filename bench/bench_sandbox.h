#ifndef TU_BENCH_SANDBOX_H
#define TU_BENCH_SANDBOX_H

// A private world for the daemons and tools of one benchmark: a temporary directory holding their
// home, runtime, state and configuration, removed with everything in it at the end.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tu_bench {

class sandbox {
public:
    sandbox() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ombrix-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()))
            root_ = tmpl;
        for (const char *d : {"home", "runtime", "state"})
            mkdir(path(d).c_str(), 0700);
        std::ofstream(path("daemon.conf")) << "";
        std::ofstream(path("client.conf")) << "";
    }

    ~sandbox() {
        std::error_code ec;
        if (!root_.empty())
            std::filesystem::remove_all(root_, ec);
    }

    sandbox(const sandbox &) = delete;
    sandbox &operator=(const sandbox &) = delete;

    bool ok() const { return !root_.empty(); }
    std::string path(const std::string &name) const { return root_ + "/" + name; }

    // Name and value of every variable the daemon, the tools and the client library see: nothing of
    // the caller's environment, no reachable bus. LD_BIND_NOW keeps the daemon from executing itself
    // again for immediate binding (a daemon started from a build tree declines that anyway).
    std::vector<std::pair<std::string, std::string>> environment() const {
        return {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", path("home")},
            {"TMPDIR", root_},
            {"XDG_RUNTIME_DIR", path("runtime")},
            {"TUNRA_RUNTIME_PATH", path("runtime")},
            {"TUNRA_STATE_PATH", path("state")},
            {"TUNRA_CONFIG_PATH", path("home")},
            {"TUNRA_CONFIG", path("daemon.conf")},
            {"TUNRA_CLIENTCONFIG", path("client.conf")},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path("no-bus")},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + path("no-bus")},
            {"LD_BIND_NOW", "1"},
        };
    }

    // The same as "name=value" strings, as execve() takes them.
    std::vector<std::string> environment_strings() const {
        std::vector<std::string> out;
        for (const auto &[k, v] : environment())
            out.push_back(k + "=" + v);
        return out;
    }

private:
    std::string root_;
};

} // namespace tu_bench

#endif
