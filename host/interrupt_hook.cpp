// The entry point through which the R front end lets long calls be
// interrupted (see platform/interrupt.h). The .C pairs never install it.
#include "host/entry_frame.h"
#include "platform/interrupt.h"

extern "C" LORV_EXPORT void lorv_set_interrupt_check(platform::InterruptCheck check) {
    platform::set_interrupt_check(check);
}
