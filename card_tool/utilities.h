// The card tool's memory and console utilities: allocation that never
// returns null (it sounds the alarm forever instead), also for standard
// containers, the alarm itself, a list of tracked allocations, the console
// key prompt, and min.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

struct tracked_block {
    void* block;
    tracked_block* next;
};

void* alloc_or_alarm(int size);
[[noreturn]] void play_alarm_forever();
void* tracked_alloc(tracked_block** list, int size);
void tracked_release(tracked_block** list);
unsigned char ask_choice(const char* accepted, const char* prompt);
int32_t min(int32_t a, int32_t b);

// Allocator for standard containers: like alloc_or_alarm, it sounds the
// alarm when memory has run out, and never throws.
template <class T>
struct alarm_allocator {
    using value_type = T;

    alarm_allocator() = default;
    template <class U>
    alarm_allocator(const alarm_allocator<U>&)
    {
    }

    T* allocate(size_t n)
    {
        if (n > INT_MAX / sizeof(T))
            play_alarm_forever();
        return static_cast<T*>(alloc_or_alarm(static_cast<int>(n * sizeof(T))));
    }
    void deallocate(T* p, size_t) { std::free(p); }

    template <class U>
    bool operator==(const alarm_allocator<U>&) const
    {
        return true;
    }
};
