// Seeds in parallel children. A child runs one scenario and writes its verdict to a pipe, one
// violation a line ("category<TAB>stream<TAB>text", newlines in the text made into " | "); the
// parent reads it once the child has ended. A child that outlives its scenario by far is killed
// and reported as hung.

#include "seeds.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>

namespace tu_scenario {

// Plays each seed in a forked child and turns what it sends back into a seed_outcome. run_seeds
// keeps up to jobs children going; child_main generates the scenario, runs it, checks the log and
// writes the verdict to a pipe. The parent collects those bytes in the child's running entry and,
// once it has reaped the child, passes them through parse to done. child_main and parse share one
// text format, so they must change together. A latency of 0 leaves the drawn latencies alone.
scenario with_latency(scenario sc, unsigned latency_ms) {
    if (latency_ms)
        for (stream_spec &s : sc.streams)
            if (s.how == via::async_api || s.how == via::tucat)
                s.latency_ms = latency_ms;
    return sc;
}

namespace {

// Tabs and newlines separate fields and records in the verdict, so neither may survive in a
// violation's text: a newline becomes a bar and a tab a space.
std::string one_line(std::string s) {
    for (char &c : s)
        if (c == '\n' || c == '\t')
            c = c == '\n' ? '|' : ' ';
    return s;
}

struct running {
    pid_t pid;
    int fd;
    std::string out;
    std::chrono::steady_clock::time_point started;
};

void child_main(uint64_t seed, double duration, const run_options &o, int fd) {
    const scenario sc = with_latency(generate(seed, duration), o.latency_ms);
    const run_log log = run(sc, o);
    const std::vector<violation> v = check(sc, log);
    std::string out;
    for (const violation &x : v)
        out += std::string(category_name(x.cat)) + "\t" + std::to_string(x.stream) + "\t" + one_line(x.text) + "\n";
    if ((!v.empty() || o.keep_all) && !o.keep_dir.empty()) {
        const std::string path = o.keep_dir + "/seed-" + std::to_string(seed) + ".log";
        std::string text = sc.describe();
        std::set<int> streams;
        // The set gets each stream traced once, however many violations name it, and lets the
        // keep_all pass below add just the streams still missing.
        for (const violation &x : v)
            if (x.stream >= 0 && streams.insert(x.stream).second)
                text += "\n" + trace(sc, log, x.stream);
        if (o.keep_all)
            for (const stream_spec &s : sc.streams)
                if (streams.insert(s.id).second)
                    text += "\n" + trace(sc, log, s.id);
        text += "\n---- daemon log ----\n" + log.daemon_log;
        const int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (f >= 0) {
            if (write(f, text.data(), text.size()) == (ssize_t) text.size())
                out += "kept\t-1\t" + path + "\n";
            close(f);
        }
    }
    // For a closer look at what was heard: every recording, raw.
    if (const char *dir = getenv("TU_SCENARIO_RAW"))
        for (const recording &r : log.recordings) {
            const std::string path = std::string(dir) + "/seed-" + std::to_string(seed) + "-" + r.spec.name() + ".raw";
            const int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (f >= 0) {
                // A failed dump is sent as a run violation, which fails the seed even when the
                // model found nothing wrong.
                if (write(f, r.data.data(), r.data.size()) != (ssize_t) r.data.size())
                    out += "run\t-1\tcould not write " + path + "\n";
                close(f);
            }
        }
    // Must stay last: parse takes output without this line as a run that died midway. Both tabs
    // are needed, since parse skips a line with fewer than two.
    out += "end\t-1\t\n";
    for (size_t done = 0; done < out.size();) {
        const ssize_t w = write(fd, out.data() + done, out.size() - done);
        if (w <= 0)
            break;
        done += (size_t) w;
    }
}

seed_outcome parse(uint64_t seed, const std::string &out, int status) {
    seed_outcome r;
    r.seed = seed;
    bool ended = false;
    size_t at = 0;
    while (at < out.size()) {
        const size_t nl = out.find('\n', at);
        const std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? out.size() : nl + 1;
        // For "timing", "3" and "late" joined by tabs, t1 is 6 and t2 is 8, so the stream is "3"
        // and the text starts at 9. Without a tab, t1 + 1 wraps to 0 and the second search finds
        // nothing either.
        const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        if (t1 == std::string::npos || t2 == std::string::npos)
            continue;
        const std::string cat = line.substr(0, t1), text = line.substr(t2 + 1);
        const int stream = atoi(line.substr(t1 + 1, t2 - t1 - 1).c_str());
        if (cat == "end")
            ended = true;
        else if (cat == "kept")
            r.kept_log = text;
        else
            r.violations.push_back({cat == "content" ? category::content
                                    : cat == "timing" ? category::timing
                                                      : category::run,
                                    stream, text});
    }
    // The status comes from run_seeds as the exit code, or 128 plus the signal number, so a child
    // ended by SIGKILL (9) arrives as 137.
    if (!ended)
        r.trouble = status == 128 + SIGKILL ? "the seed's run hung and was killed"
                                            : "the seed's run ended without a verdict (status " +
                                                  std::to_string(status) + ")";
    return r;
}

} // namespace

bool seed_outcome::failed(bool count_timing) const {
    if (!trouble.empty())
        return true;
    for (const violation &v : violations)
        if (v.cat != category::timing || count_timing)
            return true;
    return false;
}

void run_seeds(const std::vector<uint64_t> &seeds, unsigned jobs, double duration, const run_options &o,
               const std::function<void(const seed_outcome &)> &done) {
    // Keyed by seed, so the seeds running together must differ: a second entry would replace the
    // pid and fd of the first.
    std::map<uint64_t, running> live;
    size_t next = 0;
    // Far beyond what a run takes: start-up, the scenario, its drains and the recorders' tail,
    // and the driver's own deadline.
    const double guard = duration + 180;
    while (next < seeds.size() || !live.empty()) {
        // A jobs of 0 counts as 1; otherwise no child would start and the outer loop would not
        // end.
        while (next < seeds.size() && live.size() < std::max(jobs, 1u)) {
            const uint64_t seed = seeds[next++];
            int p[2];
            if (pipe2(p, O_CLOEXEC) < 0)
                return;
            // Text still buffered at the fork would be copied into the child and could come out
            // twice.
            fflush(stdout);
            fflush(stderr);
            const pid_t pid = fork();
            if (pid == 0) {
                close(p[0]);
                child_main(seed, duration, o, p[1]);
                _exit(0);
            }
            // As long as the parent held a write end too, reading could not reach end of file
            // after the child exits.
            close(p[1]);
            // Lets the loop below empty one pipe without stalling on it while others wait. The
            // child's write end still blocks, so a long verdict needs the parent to keep reading
            // while the child runs.
            fcntl(p[0], F_SETFL, O_NONBLOCK);
            live[seed] = {pid, p[0], "", std::chrono::steady_clock::now()};
        }

        std::vector<pollfd> fds;
        for (auto &[seed, r] : live)
            if (r.fd >= 0)
                fds.push_back({r.fd, POLLIN, 0});
        // The 100 ms limit keeps the loop turning when no pipe has news, so that exits and
        // overlong runs are still noticed, even with every fd closed.
        poll(fds.data(), fds.size(), 100);

        for (auto it = live.begin(); it != live.end();) {
            running &r = it->second;
            char buf[4096];
            ssize_t n;
            while (r.fd >= 0 && (n = read(r.fd, buf, sizeof(buf))) != 0) {
                if (n < 0) {
                    if (errno != EAGAIN && errno != EINTR) {
                        close(r.fd);
                        r.fd = -1;
                    }
                    break;
                }
                r.out.append(buf, (size_t) n);
            }
            if (n == 0 && r.fd >= 0) {
                close(r.fd);
                r.fd = -1;
            }
            const double age = std::chrono::duration<double>(std::chrono::steady_clock::now() - r.started).count();
            if (age > guard)
                kill(r.pid, SIGKILL);
            int status = 0;
            if (waitpid(r.pid, &status, WNOHANG) == r.pid) {
                if (r.fd >= 0) {
                    // The child may have written between the read loop above and its exit. Without
                    // this second drain the end line could be lost and a complete run reported as
                    // trouble.
                    while ((n = read(r.fd, buf, sizeof(buf))) > 0)
                        r.out.append(buf, (size_t) n);
                    close(r.fd);
                }
                const int st = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                seed_outcome out = parse(it->first, r.out, st);
                out.seconds = age;
                done(out);
                it = live.erase(it);
            } else {
                ++it;
            }
        }
    }
}

} // namespace tu_scenario
