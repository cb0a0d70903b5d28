// Internal to the FAT library: what an internal operation found. Only the
// public calls of fat.h turn it into their results (1 or 0, a pointer or
// null, a count or -1); inside the library a failure or a broken volume is
// never taken for an answer, nor a broken chain for its end.
#pragma once
#include <cstdint>

enum class fat_status : uint8_t {
    ok,        // done, or found: the value, if one comes back, is there
    end,       // the chain or the directory ends here, as the format ends it
    io_error,  // a device call failed, or the library's own buffer was
               // refused: the answer is unknown
    corrupt,   // the volume holds what the format does not allow: a chain
               // link that is free, reserved or bad, or names no cluster of
               // the volume; a cluster outside the volume; a directory
               // without ".."
};

// A status, with the value that comes back when it is ok (T{} otherwise).
// A value converts to ok with it, a status to that status.
template <class T>
struct fat_result {
    constexpr fat_result(T v) : status(fat_status::ok), value(v) {}
    constexpr fat_result(fat_status s) : status(s), value{} {}
    fat_status status;
    T value;
};
