// What a Microsoft-ABI DLL built without any C runtime must define itself, so that the loader's
// protections work (compiled with /GS /guard:cf, linked with /guard:cf /cetcompat). Each piece,
// and why it is here:
//   _load_config_used   the load configuration directory: the loader finds the cookie and the
//                       Control Flow Guard pointers and function table only through it. In
//                       assembly: GuardFlags is a 32-bit field that lld-link gives as an absolute
//                       symbol, which C++ cannot put into a constant initializer (one such member
//                       would make the whole directory a dynamic initializer that never runs).
//   __security_cookie   holds the x64 default value, which the loader replaces at load.
//   __security_check_cookie   the /GS epilogue's check: a changed cookie ends the process at
//                       once (__fastfail), without unwinding or running anything of the caller's.
//   __security_init_cookie    the fallback for a loader that left the default: called first in
//                       the entry point, itself not instrumented, with no import (the time-stamp
//                       counter, addresses and the shared user data give its entropy).
//   QmDllEntry          the entry point: the fallback, then the DLL's own DllMain.
//   __guard_check_icall_fptr, __guard_dispatch_icall_fptr   read-only pointers to routines that
//                       check nothing (the dispatch one jumps to its target), until a loader that
//                       enforces Control Flow Guard puts its own checks in their place.
//   memcpy, memset      the compiler's own calls for copying and zeroing large records.
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "load_config.h"

// Each DLL's own DllMain, which QmDllEntry calls.
BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);

extern "C" {

// The compiler's own: the address of the caller's return address, on the stack.
void* _AddressOfReturnAddress();

// Written once, by the loader or by the fallback, before the first instrumented function runs.
std::uintptr_t __security_cookie = qm::pe::kDefaultSecurityCookie;

void __cdecl __security_check_cookie(std::uintptr_t cookie);
void __cdecl __security_init_cookie();
BOOL WINAPI QmDllEntry(HINSTANCE module, DWORD reason, LPVOID reserved);

void __cdecl _guard_check_icall_nop(std::uintptr_t target);
void __cdecl _guard_dispatch_icall_nop();
extern void(__cdecl* const __guard_check_icall_fptr)(std::uintptr_t);
extern void(__cdecl* const __guard_dispatch_icall_fptr)();

}  // extern "C"

namespace {

// The shared user data page that Windows maps read-only at this address into every process:
// the interrupt time (0x008), the system time (0x014), the tick count (0x320) and a value
// chosen at boot (0x330).
constexpr std::uintptr_t kSharedUserData = 0x7FFE0000;
constexpr std::uintptr_t kInterruptTimeOffset = 0x008;
constexpr std::uintptr_t kSystemTimeOffset = 0x014;
constexpr std::uintptr_t kTickCountOffset = 0x320;
constexpr std::uintptr_t kBootCookieOffset = 0x330;

// Like the loader's own cookies, the top 16 bits stay zero; the default is never chosen.
constexpr std::uint64_t kCookieMask = 0x0000FFFFFFFFFFFF;

std::uint64_t SharedUserValue(std::uintptr_t offset) noexcept {
  return *reinterpret_cast<const volatile std::uint64_t*>(kSharedUserData + offset);
}

// Spreads every input bit over the whole value (the finaliser of SplitMix64).
std::uint64_t Mix(std::uint64_t value) noexcept {
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EB;
  return value ^ (value >> 31);
}

}  // namespace

extern "C" {

__attribute__((no_stack_protector)) void __cdecl __security_check_cookie(std::uintptr_t cookie) {
  if (cookie != __security_cookie) __fastfail(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE);
}

// Windows (and Wine) replace the default at load; a loader that did not leaves it, and then a
// cookie of this load's own takes its place: the time-stamp counter, where the image and the
// stack lie (both randomised), the times of the shared user data and its boot value.
__attribute__((no_stack_protector)) void __cdecl __security_init_cookie() {
  if (__security_cookie != qm::pe::kDefaultSecurityCookie) return;
  std::uint64_t cookie = Mix(__rdtsc());
  cookie = Mix(cookie ^ reinterpret_cast<std::uintptr_t>(&__security_cookie));
  cookie = Mix(cookie ^ reinterpret_cast<std::uintptr_t>(_AddressOfReturnAddress()));
  cookie = Mix(cookie ^ SharedUserValue(kInterruptTimeOffset) ^ (SharedUserValue(kSystemTimeOffset) << 1));
  cookie = Mix(cookie ^ SharedUserValue(kTickCountOffset) ^ (SharedUserValue(kBootCookieOffset) << 32));
  cookie &= kCookieMask;
  if (cookie == qm::pe::kDefaultSecurityCookie) ++cookie;
  __security_cookie = cookie;
}

// Nothing of the DLL runs before this; DllMain itself may be instrumented.
__attribute__((no_stack_protector)) BOOL WINAPI QmDllEntry(HINSTANCE module, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) __security_init_cookie();
  return DllMain(module, reason, reserved);
}

void __cdecl _guard_check_icall_nop(std::uintptr_t /*target*/) {}
void(__cdecl* const __guard_check_icall_fptr)(std::uintptr_t) = &_guard_check_icall_nop;
void(__cdecl* const __guard_dispatch_icall_fptr)() = &_guard_dispatch_icall_nop;

// rep movsb and rep stosb, written as assembly: clang-cl takes a loop, and even its own __movsb
// and __stosb, for a memcpy or memset, and would make each routine call itself.
void* __cdecl memcpy(void* destination, const void* source, std::size_t count) {
  void* to = destination;
  __asm__ volatile("rep movsb" : "+D"(to), "+S"(source), "+c"(count) : : "memory");
  return destination;
}

void* __cdecl memset(void* destination, int value, std::size_t count) {
  void* to = destination;
  __asm__ volatile("rep stosb" : "+D"(to), "+c"(count) : "a"(value) : "memory");
  return destination;
}

}  // extern "C"

// The dispatch routine's target comes in RAX; with no check it is jumped to as it is. Then the
// load configuration directory, field by field in the documented order (load_config.h), its
// Size counted by the assembler. lld-link defines the __guard_* symbols of the tables.
__asm__(
    ".section .text$qm_guard_dispatch,\"xr\"\n"
    ".globl _guard_dispatch_icall_nop\n"
    "_guard_dispatch_icall_nop:\n"
    "  jmp *%rax\n"
    ".section .rdata$qm_load_config,\"dr\"\n"
    ".balign 8\n"
    ".globl _load_config_used\n"
    "_load_config_used:\n"
    "  .long qm_load_config_end - _load_config_used\n"  // Size
    "  .long 0\n"                                       // TimeDateStamp
    "  .short 0, 0\n"                                   // MajorVersion, MinorVersion
    "  .long 0, 0, 0\n"  // GlobalFlagsClear, GlobalFlagsSet, CriticalSectionDefaultTimeout
    "  .quad 0, 0\n"     // DeCommitFreeBlockThreshold, DeCommitTotalFreeThreshold
    "  .quad 0, 0, 0\n"  // LockPrefixTable, MaximumAllocationSize, VirtualMemoryThreshold
    "  .quad 0\n"        // ProcessAffinityMask
    "  .long 0\n"        // ProcessHeapFlags
    "  .short 0, 0\n"    // CSDVersion, DependentLoadFlags
    "  .quad 0\n"        // EditList
    "  .quad __security_cookie\n"
    "  .quad 0, 0\n"  // SEHandlerTable, SEHandlerCount
    "  .quad __guard_check_icall_fptr\n"
    "  .quad __guard_dispatch_icall_fptr\n"
    "  .quad __guard_fids_table\n"
    "  .quad __guard_fids_count\n"
    "  .long __guard_flags\n"
    "  .short 0, 0\n"  // CodeIntegrity: Flags, Catalog
    "  .long 0, 0\n"   // CodeIntegrity: CatalogOffset, Reserved
    "  .quad __guard_iat_table\n"
    "  .quad __guard_iat_count\n"
    "  .quad __guard_longjmp_table\n"
    "  .quad __guard_longjmp_count\n"
    "qm_load_config_end:\n");
