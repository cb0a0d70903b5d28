/*
 * Wraps the POSIX time, signal and host name calls, writes error reports and turns hexadecimal
 * text into an int. Reports go to standard error and do not take gOSA_printfLock, which OSA_init
 * and OSA_exit hand to the mutex wrappers. A conversion starts in xstrtoi, which seeds the value
 * with the first digit and leaves the remaining ones to HextoDec.
 */
#include "i2c_tool/osa.h"

#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "i2c_tool/osa_mutex.h"

pthread_mutex_t gOSA_printfLock = PTHREAD_MUTEX_INITIALIZER;

int OSA_init()
{
    const int status = OSA_mutexCreate(&gOSA_printfLock);
    if (status != 0)
        OSA_printError(__func__, "OSA_mutexCreate()\n");
    return status;
}

int OSA_exit()
{
    OSA_mutexDelete(&gOSA_printfLock);
    return 0;
}

int OSA_waitMsecs(std::uint32_t msecs)
{
    // tv_nsec must stay below 1,000,000,000, so whole seconds are split off: 1500 becomes 1 s and
    // 500,000,000 ns.
    const timespec delay{static_cast<time_t>(msecs / 1000),
                         static_cast<long>((msecs % 1000) * 1000000u)};
    return nanosleep(&delay, nullptr);
}

std::uint32_t OSA_getCurTimeInMsec()
{
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0)
        return 0;
    return static_cast<std::uint32_t>(now.tv_sec) * 1000u +
           static_cast<std::uint32_t>(now.tv_usec) / 1000u;
}

int OSA_attachSignalHandler(int sigId, void (*handler)(int))
{
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART, a blocking call that the signal interrupts can fail with EINTR.
    action.sa_flags = 0;
    action.sa_handler = handler;
    sigaction(sigId, &action, nullptr);
    return 0;
}

int OSA_getHostName(char* buffer, int maxSize)
{
    if (maxSize <= 0)  // no room even for the cleared first byte
        return -1;
    buffer[0] = '\0';
    return gethostname(buffer, static_cast<size_t>(maxSize)) < 0 ? -1 : 0;
}

namespace {

// Unit name of a source file: no directory, no extension.
std::string_view unitOf(std::string_view file)
{
    // "i2c_tool/osa.cpp" gives "osa"; a name without a dot is kept whole.
    file.remove_prefix(file.find_last_of('/') + 1);  // npos + 1 == 0
    return file.substr(0, file.find_last_of('.'));
}

}  // namespace

void OSA_printError(std::string_view function, std::string_view message, const char* file, int line)
{
    const std::string_view unit = unitOf(file);
    std::fprintf(stderr, " ERROR  (%.*s|%.*s|%d): ", static_cast<int>(unit.size()), unit.data(),
                 static_cast<int>(function.size()), function.data(), line);
    // fwrite takes the length from the view, and a % in the message is not read as a format.
    std::fwrite(message.data(), 1, message.size(), stderr);
}

namespace {

std::uint32_t digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<std::uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint32_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<std::uint32_t>(c - 'A' + 10);
    return 0;
}

// Continues the accumulation of xstrtoi over the rest of the text.
int HextoDec(const char* text, int value)
{
    // Unsigned, so that digits beyond eight drop off the top without signed overflow: "123456789"
    // gives 0x23456789.
    auto accumulated = static_cast<std::uint32_t>(value);
    for (; *text != '\0'; ++text)
        accumulated = accumulated * 16u + digitValue(*text);
    return static_cast<int>(accumulated);
}

}  // namespace

int xstrtoi(const char* text)
{
    if (*text == '\0')
        return 0;
    return HextoDec(text + 1, static_cast<int>(digitValue(*text)));
}
