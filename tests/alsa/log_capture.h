#ifndef TU_TESTS_ALSA_LOG_CAPTURE_H
#define TU_TESTS_ALSA_LOG_CAPTURE_H

// Sends the process log, at every level and with file names, into a temporary file for the
// lifetime of the object; text() reads what was logged so far.

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "runtime/log.h"

class tu_log_capture {
public:
    tu_log_capture() {
        const char *tmp = getenv("TMPDIR");
        path_ = std::string(tmp ? tmp : "/tmp") + "/ombrix-log-XXXXXX";
        int fd = mkstemp(path_.data());
        tu_log_set_level(TU_LOG_DEBUG);
        tu_log_set_flags(TU_LOG_PRINT_FILE, TU_LOG_SET);
        tu_log_set_fd(fd);
        tu_log_set_target(TU_LOG_FD);
    }
    ~tu_log_capture() {
        tu_log_reset_for_tests();
        unlink(path_.c_str());
    }
    tu_log_capture(const tu_log_capture &) = delete;
    tu_log_capture &operator=(const tu_log_capture &) = delete;

    std::string text() const {
        std::ifstream f(path_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    std::string path_;
};

#endif
