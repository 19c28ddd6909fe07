#pragma once

// Lock rules the compiler checks: clang's thread-safety analysis (-Wthread-safety) reads these
// attributes; other compilers see nothing. A field says which mutex guards it (GUARDED_BY), a
// function which mutexes it needs held (REQUIRES) or must not hold (EXCLUDES).

#if defined(__clang__)
#define DESKHAND_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DESKHAND_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DESKHAND_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DESKHAND_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DESKHAND_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DESKHAND_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) DESKHAND_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) DESKHAND_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DESKHAND_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DESKHAND_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) DESKHAND_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) DESKHAND_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS DESKHAND_THREAD_ANNOTATION(no_thread_safety_analysis)
