#include "card_tool/utilities.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* ALARM_COMMAND = "aplay -f S16_LE /usr/local/etc/bbb.wav -r 8000";

// The alarm sounds when memory has run out, but starting the shell needs
// memory too: the C library maps a stack of about 36 KiB for the new
// process. Address space for it is kept back in the program's own zeroed
// data, which is there whenever the program runs at all, and given back by
// unmapping it just before the first alarm. Whole pages of its own, never
// touched: it costs no resident memory.
alignas(4096) char g_alarm_reserve[48 * 1024];
bool g_alarm_reserve_held = true;

void give_back_alarm_reserve()
{
    if (g_alarm_reserve_held)
        munmap(g_alarm_reserve, sizeof g_alarm_reserve);
    g_alarm_reserve_held = false;
}

// system() reports a shell it could not start as exit status 127 (-1 in
// older C libraries) with errno set to the reason; a shell that ran leaves
// errno alone.
bool shell_not_started(int status, int error)
{
    return error != 0 && (status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 127));
}

}  // namespace

void play_alarm_forever()
{
    give_back_alarm_reserve();
    bool told = false;
    for (;;) {
        errno = 0;
        const int status = std::system(ALARM_COMMAND);
        const int error = errno;
        if (!told && shell_not_started(status, error)) {
            std::fprintf(stderr, "cannot start the alarm: %s\n", std::strerror(error));
            told = true;
        }
        sleep(1);
    }
}

void* alloc_or_alarm(int size)
{
    // Negative sizes count as exhausted memory; a zero size still gets a
    // block, so that no C library may answer it with null.
    void* block = size < 0 ? nullptr : std::malloc(size > 0 ? static_cast<size_t>(size) : 1);
    if (!block)
        play_alarm_forever();
    return block;
}

void* tracked_alloc(tracked_block** list, int size)
{
    auto* record = static_cast<tracked_block*>(alloc_or_alarm(sizeof(tracked_block)));
    record->block = nullptr;
    record->next = *list;
    *list = record;
    record->block = alloc_or_alarm(size);
    return record->block;
}

void tracked_release(tracked_block** list)
{
    while (tracked_block* record = *list) {
        *list = record->next;
        std::free(record->block);
        std::free(record);
    }
}

unsigned char ask_choice(const char* accepted, const char* prompt)
{
    for (;;) {
        if (prompt)
            std::printf("%s ", prompt);
        std::fflush(stdout);
        int c;
        do
            c = std::getchar();
        while (c == ' ' || c == '\t');
        if (c == EOF)
            std::exit(1);
        const bool ok = c != '\0' && std::strchr(accepted, c) != nullptr;
        // An empty line has already been consumed; skipping to the next line
        // end would swallow the answer typed after it.
        for (int rest = c; rest != '\n';) {
            rest = std::getchar();
            if (rest == EOF)
                std::exit(1);
        }
        if (ok)
            return static_cast<unsigned char>(c);
        std::puts("Invalid input.");
    }
}

int32_t min(int32_t a, int32_t b)
{
    return b < a ? b : a;
}
