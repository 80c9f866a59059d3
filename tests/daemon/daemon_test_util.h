/*
 * Turns a daemon configuration record into plain text, so that a test can compare a whole record
 * with an expected one as two strings. fields() reads the record into ordered name and value
 * pairs, and describe() joins these into lines. defaults_with() builds the expected text from a
 * table of its own, so the two agree only while names, order and value forms are the same in both.
 * Separately, capture_stdout() collects what a piece of code prints, and has_line_ending()
 * searches such text for a line.
 */
#ifndef TU_TESTS_DAEMON_DAEMON_TEST_UTIL_H
#define TU_TESTS_DAEMON_DAEMON_TEST_UTIL_H

// Shared by the daemon's configuration and command-line tests: every field of the record as text
// (independent of the record's own dump), the built-in defaults in that form, and capture of
// standard output.

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <tunra/xmalloc.h>

#include "../common/runtime/child_process.h"
#include "daemon/daemon-conf.h"

namespace tu_daemon_test {

inline std::string str(const char *s) {
    return s ? s : "<none>";
}

// The value counts only when is_set holds, so a limit set to 0 reads "0" and not "unset".
inline std::string rlimit_text(const tu_rlimit &r) {
    return r.is_set ? std::to_string(static_cast<unsigned long>(r.value)) : "unset";
}

// Every field, by name, in declaration order.
inline std::vector<std::pair<std::string, std::string>> fields(const tu_daemon_conf *c) {
    // Scratch space for the channel map's text; it has to live until the list below has been
    // built, where the result becomes a std::string.
    char cm[TU_CHANNEL_MAP_SNPRINT_MAX];
    // The name may be null for a format the library can't name; "?" then stands in for it, since
    // streaming a null char pointer is undefined.
    const char *format = tu_sample_format_to_string(c->default_sample_spec.format);
    std::ostringstream spec;
    // The three parts are parted by spaces, as in "s16le 44100 2". The unsigned() conversion makes
    // the channel count print as a number, because a stream writes an 8-bit unsigned type as a
    // character.
    spec << (format ? format : "?") << " " << c->default_sample_spec.rate << " "
         << unsigned(c->default_sample_spec.channels);

    // Flags and enumerated settings go through std::to_string and so appear as numbers, not names.
    // A field added here needs an entry at the same place in the table of defaults_with(), or
    // comparisons of the two texts fail.
    return {
        {"cmd", std::to_string(c->cmd)},
        {"daemonize", std::to_string(c->daemonize)},
        {"fail", std::to_string(c->fail)},
        {"high_priority", std::to_string(c->high_priority)},
        {"realtime_scheduling", std::to_string(c->realtime_scheduling)},
        {"disallow_module_loading", std::to_string(c->disallow_module_loading)},
        {"use_pid_file", std::to_string(c->use_pid_file)},
        {"system_instance", std::to_string(c->system_instance)},
        {"no_cpu_limit", std::to_string(c->no_cpu_limit)},
        {"disable_shm", std::to_string(c->disable_shm)},
        {"disable_remixing", std::to_string(c->disable_remixing)},
        {"disable_lfe_remixing", std::to_string(c->disable_lfe_remixing)},
        {"load_default_script_file", std::to_string(c->load_default_script_file)},
        {"disallow_exit", std::to_string(c->disallow_exit)},
        {"log_meta", std::to_string(c->log_meta)},
        {"log_time", std::to_string(c->log_time)},
        {"flat_volumes", std::to_string(c->flat_volumes)},
        {"lock_memory", std::to_string(c->lock_memory)},
        {"deferred_volume", std::to_string(c->deferred_volume)},
        {"local_server_type", std::to_string(c->local_server_type)},
        {"exit_idle_time", std::to_string(c->exit_idle_time)},
        {"scache_idle_time", std::to_string(c->scache_idle_time)},
        {"auto_log_target", std::to_string(c->auto_log_target)},
        {"realtime_priority", std::to_string(c->realtime_priority)},
        {"nice_level", std::to_string(c->nice_level)},
        {"resample_method", std::to_string(c->resample_method)},
        {"script_commands", str(c->script_commands)},
        {"dl_search_path", str(c->dl_search_path)},
        {"default_script_file", str(c->default_script_file)},
        {"log_target", std::to_string(c->log_target)},
        {"log_level", std::to_string(c->log_level)},
        {"log_backtrace", std::to_string(c->log_backtrace)},
        {"config_file", str(c->config_file)},
        {"rlimit_fsize", rlimit_text(c->rlimit_fsize)},
        {"rlimit_data", rlimit_text(c->rlimit_data)},
        {"rlimit_stack", rlimit_text(c->rlimit_stack)},
        {"rlimit_core", rlimit_text(c->rlimit_core)},
        {"rlimit_rss", rlimit_text(c->rlimit_rss)},
        {"rlimit_nofile", rlimit_text(c->rlimit_nofile)},
        {"rlimit_as", rlimit_text(c->rlimit_as)},
        {"rlimit_nproc", rlimit_text(c->rlimit_nproc)},
        {"rlimit_memlock", rlimit_text(c->rlimit_memlock)},
        {"rlimit_locks", rlimit_text(c->rlimit_locks)},
        {"rlimit_sigpending", rlimit_text(c->rlimit_sigpending)},
        {"rlimit_msgqueue", rlimit_text(c->rlimit_msgqueue)},
        {"rlimit_nice", rlimit_text(c->rlimit_nice)},
        {"rlimit_rtprio", rlimit_text(c->rlimit_rtprio)},
        {"rlimit_rttime", rlimit_text(c->rlimit_rttime)},
        {"default_n_fragments", std::to_string(c->default_n_fragments)},
        {"default_fragment_size_msec", std::to_string(c->default_fragment_size_msec)},
        {"deferred_volume_safety_margin_usec", std::to_string(c->deferred_volume_safety_margin_usec)},
        {"deferred_volume_extra_delay_usec", std::to_string(c->deferred_volume_extra_delay_usec)},
        {"default_sample_spec", spec.str()},
        {"alternate_sample_rate", std::to_string(c->alternate_sample_rate)},
        {"default_channel_map", tu_channel_map_snprint(cm, sizeof(cm), &c->default_channel_map)},
        {"shm_size", std::to_string(c->shm_size)},
    };
}

// Gives one "name=value" line for each field, the last one ended by a newline too. Values are not
// escaped, so a script_commands text with a newline in it spreads over more than one line.
inline std::string describe(const tu_daemon_conf *c) {
    std::string s;
    for (const auto &[k, v] : fields(c))
        s += k + "=" + v + "\n";
    return s;
}

// The built-in defaults in the form of describe(), with the given fields replaced.
inline std::string defaults_with(const std::map<std::string, std::string> &changes) {
    std::vector<std::pair<std::string, std::string>> v = {
        {"cmd", "0"},
        {"daemonize", "0"},
        {"fail", "1"},
        {"high_priority", "1"},
        {"realtime_scheduling", "1"},
        {"disallow_module_loading", "0"},
        {"use_pid_file", "1"},
        {"system_instance", "0"},
        {"no_cpu_limit", "1"},
        {"disable_shm", "0"},
        {"disable_remixing", "0"},
        {"disable_lfe_remixing", "1"},
        {"load_default_script_file", "1"},
        {"disallow_exit", "0"},
        {"log_meta", "0"},
        {"log_time", "0"},
        {"flat_volumes", "1"},
        {"lock_memory", "0"},
        {"deferred_volume", "1"},
        {"local_server_type", "0"},
        {"exit_idle_time", "20"},
        {"scache_idle_time", "20"},
        {"auto_log_target", "1"},
        {"realtime_priority", "5"},
        {"nice_level", "-11"},
        {"resample_method", "29"},
        {"script_commands", "<none>"},
        {"dl_search_path", "/usr/lib/tunra-1.98/modules"},
        {"default_script_file", "<none>"},
        {"log_target", "1"},
        {"log_level", "2"},
        {"log_backtrace", "0"},
        {"config_file", "<none>"},
        {"rlimit_fsize", "unset"},
        {"rlimit_data", "unset"},
        {"rlimit_stack", "unset"},
        {"rlimit_core", "unset"},
        {"rlimit_rss", "unset"},
        {"rlimit_nofile", "256"},
        {"rlimit_as", "unset"},
        {"rlimit_nproc", "unset"},
        {"rlimit_memlock", "unset"},
        {"rlimit_locks", "unset"},
        {"rlimit_sigpending", "unset"},
        {"rlimit_msgqueue", "unset"},
        {"rlimit_nice", "31"},
        {"rlimit_rtprio", "9"},
        {"rlimit_rttime", "1000000"},
        {"default_n_fragments", "4"},
        {"default_fragment_size_msec", "25"},
        {"deferred_volume_safety_margin_usec", "8000"},
        {"deferred_volume_extra_delay_usec", "0"},
        {"default_sample_spec", "s16le 44100 2"},
        {"alternate_sample_rate", "48000"},
        {"default_channel_map", "front-left,front-right"},
        {"shm_size", "0"},
    };
    // A working copy from which each applied change is struck off; what remains after the loop
    // matched no field.
    std::map<std::string, std::string> left = changes;
    std::string s;
    for (auto &[k, val] : v) {
        // Names must match exactly. With changes {"nice_level", "-5"}, the entry "-11" is replaced
        // and the line becomes "nice_level=-5", still at its place in the order.
        if (auto i = left.find(k); i != left.end()) {
            val = i->second;
            left.erase(i);
        }
        s += k + "=" + val + "\n";
    }
    // A misspelt name in a test is reported here instead of being silently ignored. The failure is
    // not fatal, so the text is still returned, without that change.
    for (const auto &[k, val] : left)
        ADD_FAILURE() << "no field " << k;
    return s;
}

// Standard output of body() (run in a child: it moves descriptor 1 for the time of the call).
template <typename F>
std::string capture_stdout(F &&body) {
    // Empties the stdio buffer first; text printed earlier would otherwise be flushed into the
    // captured output.
    fflush(stdout);
    // A file in memory takes output of any ordinary length without a reader, where a pipe would
    // block body() once full. Close-on-exec applies to fd only: the copy dup2 makes on descriptor
    // 1 stays open in a program that body() executes.
    int fd = memfd_create("captured-stdout", MFD_CLOEXEC);
    int saved = dup(STDOUT_FILENO);
    // The checks run left to right, so descriptor 1 is replaced only when both the file and the
    // saved copy exist. On failure body() is not run and the result is empty.
    if (fd < 0 || saved < 0 || dup2(fd, STDOUT_FILENO) < 0) {
        ADD_FAILURE() << "cannot redirect standard output";
        return {};
    }
    body();
    // Output still in the stdio buffer must reach the memory file before descriptor 1 is switched
    // back, or it would land on the real standard output.
    fflush(stdout);
    // Puts the original standard output back; fd still refers to the memory file, which is read
    // below.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string s = tu_test::read_all(fd);
    close(fd);
    return s;
}

// True when text holds line as one whole line of its own or as the end of one (log lines carry
// a prefix).
inline bool has_line_ending(const std::string &text, const std::string &line) {
    // The newline has to follow directly: "done" is found in "I: done\n", but not in "done"
    // without a newline or in "done now\n". What comes before the match is not checked, so
    // "undone\n" matches as well.
    return text.find(line + "\n") != std::string::npos;
}

} // namespace tu_daemon_test

#endif
