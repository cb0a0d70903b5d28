// The card tool's memory and console utilities: allocation that never
// returns null (it sounds the alarm forever instead), also for standard
// containers, the alarm itself, a list of tracked allocations, the console
// key prompt, and min.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// A record of a tracked_alloc list; the list head is the caller's.
struct tracked_block {
    void* block;
    tracked_block* next;
};

// A new heap block of size bytes (one byte for 0); never null: a negative
// size or exhausted memory sounds the alarm forever. Prints nothing.
void* alloc_or_alarm(int size);
// Plays "aplay -f S16_LE /usr/local/etc/bbb.wav -r 8000" once a second,
// forever; prints "cannot start the alarm: ..." on standard error once if
// the shell cannot start.
[[noreturn]] void play_alarm_forever();
// A new block of size bytes, linked at the front of *list; never null (the
// alarm otherwise). Kept as part of the tool's interface; only tests call it.
void* tracked_alloc(tracked_block** list, int size);
// Frees every block of *list and its records; *list is null afterwards.
// Kept as part of the tool's interface; only tests call it.
void tracked_release(tracked_block** list);
// Prints prompt and a space (when not null) and reads a line from standard
// input until its first non-blank character is one of accepted, which it
// returns; prints "Invalid input." for any other. Ends the program with
// status 1 at end of input. Kept as part of the tool's interface; only
// tests call it.
unsigned char ask_choice(const char* accepted, const char* prompt);
// The smaller of a and b.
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
