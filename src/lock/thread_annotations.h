// Clang's thread-safety attributes as macros: under clang (built with -Wthread-safety) the
// compiler checks that guarded fields are only touched with their mutex held and that functions
// named ...Locked are only called with theirs; other compilers see nothing.
#ifndef NORV_LOCK_THREAD_ANNOTATIONS_H
#define NORV_LOCK_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define NORV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NORV_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) NORV_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its own lifetime.
#define SCOPED_CAPABILITY NORV_THREAD_ANNOTATION(scoped_lockable)
// A field only read or written with the given mutex held.
#define GUARDED_BY(x) NORV_THREAD_ANNOTATION(guarded_by(x))
// A pointer field whose target is only read or written with the given mutex held.
#define PT_GUARDED_BY(x) NORV_THREAD_ANNOTATION(pt_guarded_by(x))
// A function called with the given mutexes held.
#define REQUIRES(...) NORV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the given mutexes (none given: the object itself) and keeps them.
#define ACQUIRE(...) NORV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that lets go of the given mutexes (none given: the object itself).
#define RELEASE(...) NORV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function called without the given mutexes held (it takes them itself).
#define EXCLUDES(...) NORV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns the given mutex.
#define RETURN_CAPABILITY(x) NORV_THREAD_ANNOTATION(lock_returned(x))
// A function after which the given mutex counts as held: the caller holds it under another
// name (one mutex shared by two objects).
#define ASSERT_CAPABILITY(x) NORV_THREAD_ANNOTATION(assert_capability(x))
// A function the analysis does not look into; say why wherever it is used.
#define NO_THREAD_SAFETY_ANALYSIS NORV_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // NORV_LOCK_THREAD_ANNOTATIONS_H
