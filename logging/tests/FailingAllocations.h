#pragma once
// Memory that runs out on demand. Replaces the program's operator new, so include it in exactly
// one file of a test program:
//
//   { FailingAllocations scope; logger->error(message); }  // every allocation of this thread throws
#include <cstdlib>
#include <new>

namespace {
thread_local bool t_failAllocations = false;

struct FailingAllocations {
    FailingAllocations() { t_failAllocations = true; }
    ~FailingAllocations() { t_failAllocations = false; }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};
}  // namespace

__attribute__((noinline)) void* operator new(std::size_t size)
{
    if (t_failAllocations)
        throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* memory) noexcept { std::free(memory); }
__attribute__((noinline)) void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
