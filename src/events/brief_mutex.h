// A mutex for sections of a few dozen instructions taken by several threads
// at high rates (the event queue, the block pool): a thread that finds it
// held spins briefly before it sleeps, instead of paying a futex wait and a
// wake-up for a section that is over in nanoseconds.
//
// Satisfies Lockable (std::lock_guard, std::unique_lock,
// std::condition_variable_any).

#ifndef DVR_EVENTS_BRIEF_MUTEX_H_
#define DVR_EVENTS_BRIEF_MUTEX_H_

#include <pthread.h>

#include <cstdlib>

namespace dvr {

class BriefMutex {
 public:
  BriefMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~BriefMutex() { pthread_mutex_destroy(&mu_); }
  BriefMutex(const BriefMutex&) = delete;
  BriefMutex& operator=(const BriefMutex&) = delete;

  // A failure to lock is a fault of the process (a corrupted mutex).
  void lock() {
    if (pthread_mutex_lock(&mu_) != 0) std::abort();
  }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

}  // namespace dvr

#endif  // DVR_EVENTS_BRIEF_MUTEX_H_
