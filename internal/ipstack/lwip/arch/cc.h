// Platform definitions lwIP needs (compiler, byte order, diagnostics, random numbers).
#ifndef KESTLE_LWIP_ARCH_CC_H
#define KESTLE_LWIP_ARCH_CC_H

#include <endian.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
void kestle_lwip_diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void kestle_lwip_assert(const char* msg, const char* file, int line);
uint32_t kestle_lwip_rand(void);
// lwIP's heap: malloc, counted so that tests can see that a closed stack leaves nothing behind.
void* kestle_lwip_malloc(size_t size);
void* kestle_lwip_calloc(size_t count, size_t size);
void kestle_lwip_free(void* p);
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    kestle_lwip_diag x;       \
  } while (0)
// A failed lwIP assertion is reported, never fatal: the stack runs inside the driver process. Fuzz
// builds (KESTLE_FUZZ) abort on it instead.
#define LWIP_PLATFORM_ASSERT(x) kestle_lwip_assert(x, __FILE__, __LINE__)
#define LWIP_RAND() ((u32_t)kestle_lwip_rand())
#define mem_clib_malloc kestle_lwip_malloc
#define mem_clib_calloc kestle_lwip_calloc
#define mem_clib_free kestle_lwip_free

#endif
