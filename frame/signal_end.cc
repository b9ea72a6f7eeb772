#include "frame/signal_end.h"

#include <pthread.h>
#include <signal.h>

namespace kez {

void endAsSignalWould(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  (void)pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  (void)raise(sig);
}

}  // namespace kez
