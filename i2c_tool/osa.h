// OS abstraction layer: console lock, time, signals, host name, error
// reports and hexadecimal text conversion. Status: 0, or non-zero on failure.
#pragma once
#include <pthread.h>

#include <cstdint>
#include <string_view>

// Guards each console line on standard output. Statically initialised, so it
// can be locked without OSA_init.
extern pthread_mutex_t gOSA_printfLock;

int OSA_init();
int OSA_exit();

// One nanosleep; -1 when a signal cut it short (the rest is not slept).
int OSA_waitMsecs(std::uint32_t msecs);
// Wall-clock milliseconds, wrapping in 32 bits; 0 when the clock cannot be read.
std::uint32_t OSA_getCurTimeInMsec();
int OSA_attachSignalHandler(int sigId, void (*handler)(int));
int OSA_getHostName(char* buffer, int maxSize);

// Writes " ERROR  (unit|function|line): " and then the message to standard
// error, without the console lock. Unit and line are those of the caller
// (the builtins, as clang 14 has no std::source_location with libstdc++ 12).
void OSA_printError(std::string_view function, std::string_view message,
                    const char* file = __builtin_FILE(), int line = __builtin_LINE());

// Reads the whole text as hexadecimal: every character counts as one digit
// (non-hex characters as 0), so only the last eight characters matter.
int xstrtoi(const char* text);
