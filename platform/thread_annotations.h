// Clang thread-safety annotations; empty under other compilers.
#pragma once

#if defined(__clang__)
// Clang checks these attributes at compile time under -Wthread-safety; they add no code.
#define TESSERA_TSA(x) __attribute__((x))
#else
// Expands to nothing, so that annotated declarations still compile.
#define TESSERA_TSA(x)
#endif

#define CAPABILITY(x) TESSERA_TSA(capability(x))
#define SCOPED_CAPABILITY TESSERA_TSA(scoped_lockable)
#define GUARDED_BY(x) TESSERA_TSA(guarded_by(x))
// Covers the data a pointer refers to; GUARDED_BY covers the pointer itself.
#define PT_GUARDED_BY(x) TESSERA_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TESSERA_TSA(acquired_before(__VA_ARGS__))
#define REQUIRES(...) TESSERA_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TESSERA_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TESSERA_TSA(release_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define TRY_ACQUIRE(...) TESSERA_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TESSERA_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TESSERA_TSA(no_thread_safety_analysis)
