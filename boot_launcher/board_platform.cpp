#include "boot_launcher/board_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace boot_launcher {

void board_platform::run(const std::string& command)
{
    // What was printed goes out before anything the command prints, and
    // before a reboot can cut the program short.
    std::fflush(stdout);
    // The course of the run does not depend on any command's result.
    [[maybe_unused]] int status = std::system(command.c_str());
}

bool board_platform::exists(const char* path)
{
    struct stat status;
    return stat(path, &status) == 0;
}

bool board_platform::read_first_byte(const char* path, char& byte)
{
    int fd = open(path, O_RDWR);
    if (fd < 0)
        return false;
    bool got = read(fd, &byte, 1) == 1;
    close(fd);
    return got;
}

void board_platform::sleep_seconds(unsigned seconds)
{
    sleep(seconds);
}

void board_platform::print(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace boot_launcher
