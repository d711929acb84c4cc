// The annotations that let clang's thread-safety analysis (-Wthread-safety)
// check the locking: which mutex guards a variable, which a function needs
// held or must not be called with, which it takes or lets go. Other compilers
// ignore them.
//
// Every macro carries the QUARN_ prefix so that including this header never
// collides with another header's annotation macros.
#ifndef QUARN_SYNC_THREAD_ANNOTATIONS_H
#define QUARN_SYNC_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define QUARN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUARN_THREAD_ANNOTATION(x)
#endif
#define QUARN_CAPABILITY(x) QUARN_THREAD_ANNOTATION(capability(x))
#define QUARN_SCOPED_CAPABILITY QUARN_THREAD_ANNOTATION(scoped_lockable)
#define QUARN_GUARDED_BY(x) QUARN_THREAD_ANNOTATION(guarded_by(x))
#define QUARN_PT_GUARDED_BY(x) QUARN_THREAD_ANNOTATION(pt_guarded_by(x))
#define QUARN_REQUIRES(...) QUARN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QUARN_EXCLUDES(...) QUARN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QUARN_ACQUIRE(...) QUARN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUARN_RELEASE(...) QUARN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QUARN_REQUIRES_SHARED(...) QUARN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define QUARN_ACQUIRE_SHARED(...) QUARN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QUARN_RELEASE_SHARED(...) QUARN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// For the bodies of the locks themselves, which the analysis cannot follow.
#define QUARN_NO_THREAD_SAFETY_ANALYSIS QUARN_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
