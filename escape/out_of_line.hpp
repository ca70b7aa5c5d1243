#pragma once

// Keeps a function a call of its own in every optimized build, link-time
// optimization included: no inlining, and no interprocedural analysis that
// could drop the call or replace its result with what the caller passed in.
// GCC's noipa says exactly that. Clang has no noipa; optnone makes it treat
// the body as opaque, so it infers nothing (such as "returns its argument")
// for callers to act on. MSVC documents only noinline.
#if defined(__clang__)
#define OUT_OF_LINE [[gnu::noinline, clang::optnone]]
#elif defined(__GNUC__)
#define OUT_OF_LINE [[gnu::noipa]]
#elif defined(_MSC_VER)
#define OUT_OF_LINE __declspec(noinline)
#else
#error "no way known to keep a function out of line with this compiler"
#endif
