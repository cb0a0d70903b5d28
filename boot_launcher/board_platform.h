// The launcher's platform on the board itself.
#pragma once
#include "boot_launcher/launcher.h"

namespace boot_launcher {

class board_platform final : public platform {
public:
    void run(const std::string& command) override;
    bool exists(const char* path) override;
    bool read_first_byte(const char* path, char& byte) override;
    void sleep_seconds(unsigned seconds) override;
    void print(std::string_view text) override;
};

}  // namespace boot_launcher
