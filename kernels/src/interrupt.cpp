// R's interrupt, let through on R's thread only (see threads.h). Kept apart
// from the task runner, which knows nothing of R.
#include <Rcpp.h>

#include "threads.h"

namespace vorkel {

void poll_interrupt(int worker) {
  if (worker == 0)
    Rcpp::checkUserInterrupt();
  else
    leave_if_stopped();
}

}  // namespace vorkel
