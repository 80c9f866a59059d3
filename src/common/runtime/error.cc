// Texts of the client error codes.

#include <tunra/error.h>

#include <stdlib.h>

#include "runtime/i18n.h"

// Turns a client error code of either sign into its translated text: 3 and -3 both give "Invalid
// argument". Codes whose magnitude reaches TU_ERR_MAX give null, so callers must be ready for
// that.
const char *tu_strerror(int error) {
    // A text's position is its code, so a new code needs its text at the same index; a slot left
    // out would be null.
    static const char *const errortab[TU_ERR_MAX] = {
        N_("OK"),
        N_("Access denied"),
        N_("Unknown command"),
        N_("Invalid argument"),
        N_("Entity exists"),
        N_("No such entity"),
        N_("Connection refused"),
        N_("Protocol error"),
        N_("Timeout"),
        N_("No authorization key"),
        N_("Internal error"),
        N_("Connection terminated"),
        N_("Entity killed"),
        N_("Invalid server"),
        N_("Module initialization failed"),
        N_("Bad state"),
        N_("No data"),
        N_("Incompatible protocol version"),
        N_("Too large"),
        N_("Not supported"),
        N_("Unknown error code"),
        N_("No such extension"),
        N_("Obsolete functionality"),
        N_("Missing implementation"),
        N_("Client forked"),
        N_("Input/Output error"),
        N_("Device or resource busy"),
    };

    tu_init_i18n();

    // abs() of INT_MIN is undefined; it is out of range anyway.
    if (error <= -TU_ERR_MAX || error >= TU_ERR_MAX)
        return nullptr;
    return _(errortab[abs(error)]);
}
