// The card tool's memory and console utilities: allocation that never
// returns null (it sounds the alarm forever instead), the alarm itself, a
// list of tracked allocations, the console key prompt, and min.
#pragma once
#include <cstdint>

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
