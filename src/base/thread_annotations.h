/*
 * Wraps Clang's thread-safety attributes in short macros. They mark lock types, tie data to the
 * lock that guards it, and state which locks a function takes, drops, needs held or needs free, so
 * the analysis can check each call site.
 */
#pragma once

// Clang's thread-safety analysis; the macros expand to nothing elsewhere.
#if defined(__clang__)
#define VELLICOR_TSA(x) __attribute__((x))
#else
#define VELLICOR_TSA(x)
#endif

#define CAPABILITY(x) VELLICOR_TSA(capability(x))
// Marks a guard class; the analysis treats the guard's lifetime as holding whatever its
// constructor acquires.
#define SCOPED_CAPABILITY VELLICOR_TSA(scoped_lockable)
#define GUARDED_BY(x) VELLICOR_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VELLICOR_TSA(pt_guarded_by(x))
#define ACQUIRE(...) VELLICOR_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELLICOR_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELLICOR_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELLICOR_TSA(release_shared_capability(__VA_ARGS__))
#define REQUIRES(...) VELLICOR_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELLICOR_TSA(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) VELLICOR_TSA(locks_excluded(__VA_ARGS__))
