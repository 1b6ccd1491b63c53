// Mutexes for sections of a few dozen instructions taken by several threads
// at high rates (the event queue, the block pool): a thread that finds one
// held spins briefly before it sleeps, instead of paying a futex wait and a
// wake-up for a section that is over in nanoseconds.
//
// A std::mutex (so std::condition_variable works with it) whose native mutex
// is made adaptive when it is constructed; nothing else changes.

#ifndef DVR_EVENTS_BRIEF_MUTEX_H_
#define DVR_EVENTS_BRIEF_MUTEX_H_

#include <pthread.h>

#include <mutex>

namespace dvr {

class BriefMutex : public std::mutex {
 public:
  BriefMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_t* native = native_handle();
    pthread_mutex_destroy(native);
    pthread_mutex_init(native, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~BriefMutex() { pthread_mutex_destroy(native_handle()); }
};

}  // namespace dvr

#endif  // DVR_EVENTS_BRIEF_MUTEX_H_
