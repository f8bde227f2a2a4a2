// What ThreadSanitizer sees of the simulator's real-time mode.
//
// In real-time mode every platform call holds the world-wide mutex, and every sleep and join
// waits on it. Seen by ThreadSanitizer, that would order each thread after every other at
// each call, as the control unit's platform never does, and hide every race of the system's
// threads. So the scheduler's own work (its mutex, its waits and the models it guards) is
// hidden from the sanitizer, and only what orders threads on the control unit orders them
// here: starting a thread, joining it, and the system's own locks.
//
// Without ThreadSanitizer every function here is empty.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define Q7_SIM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define Q7_SIM_TSAN 1
#endif
#endif

#if defined(Q7_SIM_TSAN)
extern "C" {
void AnnotateIgnoreSyncBegin(const char* file, int line);
void AnnotateIgnoreSyncEnd(const char* file, int line);
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
}
#endif

namespace sim::tsan {

// From here on the calling thread's synchronisation and memory accesses are hidden.
inline void hide() {
#if defined(Q7_SIM_TSAN)
    AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
}

// Ends what hide() began.
inline void show() {
#if defined(Q7_SIM_TSAN)
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
#endif
}

// Hides the calling thread's synchronisation and memory accesses while it lives.
class Hidden {
  public:
    Hidden() { hide(); }
    ~Hidden() { show(); }
    Hidden(const Hidden&) = delete;
    Hidden& operator=(const Hidden&) = delete;
};

// Inside a hidden stretch: lets the sanitizer see one synchronisation that the control unit
// has too (a thread's start or join, a lock of the system).
class Shown {
  public:
    Shown() {
#if defined(Q7_SIM_TSAN)
        AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
#endif
    }
    ~Shown() {
#if defined(Q7_SIM_TSAN)
        AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
#endif
    }
    Shown(const Shown&) = delete;
    Shown& operator=(const Shown&) = delete;
};

// A thread's end, and the join that waits for it, as the sanitizer sees pthread_join.
inline void thread_ended([[maybe_unused]] void* thread) {
#if defined(Q7_SIM_TSAN)
    __tsan_release(thread);
#endif
}
inline void thread_joined([[maybe_unused]] void* thread) {
#if defined(Q7_SIM_TSAN)
    __tsan_acquire(thread);
#endif
}

}  // namespace sim::tsan
