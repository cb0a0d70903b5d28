// Boot launcher: waits for the SD card, unpacks firmware packages from it,
// then starts the update script or the card preparation tool.
#pragma once
#include <string>
#include <string_view>

namespace boot_launcher {

// The board calls the launcher makes, behind one interface so that tests
// can replay every flow without a board and without waiting.
class platform {
public:
    virtual ~platform() = default;
    // Runs a shell command line and waits for the shell; the result is not used.
    virtual void run(const std::string& command) = 0;
    // True when the file status of path can be read.
    virtual bool exists(const char* path) = 0;
    // Reads the first byte of a file opened read-write; false when it
    // cannot be opened or yields nothing.
    virtual bool read_first_byte(const char* path, char& byte) = 0;
    virtual void sleep_seconds(unsigned seconds) = 0;
    // Writes text to standard output, as it stands.
    virtual void print(std::string_view text) = 0;
};

// Refreshes the card-detect snapshot and reads its first byte into
// card_detect, which keeps its value when nothing could be read. True when
// a card is present.
bool read_card_detect(platform& board, char& card_detect);
// Sounds the alert until a card is present, then silences it.
void wait_for_card(platform& board, char& card_detect);
// Unpacks the firmware packages found on the card; returns the mode letter.
// With the MP package and the tool already installed it formats the flash
// and reboots instead, and does not return.
char apply_packages(platform& board);
// Letters of the firmware images now in /opt, in the order k, c, f.
std::string collect_image_letters(platform& board);
void start_preparation_tool(platform& board);
void start_update_script(platform& board, std::string_view letters, char mode);

// The whole run; returns the exit status.
int run_boot_launcher(platform& board);

}  // namespace boot_launcher
