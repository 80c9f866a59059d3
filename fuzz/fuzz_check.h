#ifndef TU_FUZZ_FUZZ_CHECK_H
#define TU_FUZZ_FUZZ_CHECK_H

// What the fuzz targets assert besides what the sanitizers catch: a property of the code under
// test that the input broke ends the run with a message, so that the fuzzer keeps the input.

#include <stdio.h>
#include <stdlib.h>

namespace tu_fuzz {

inline void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "property violated: %s\n", what);
        abort();
    }
}

} // namespace tu_fuzz

#endif
