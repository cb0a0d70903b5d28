#include "boot_launcher/launcher.h"

namespace boot_launcher {

namespace {

constexpr const char* CARD_DETECT_COMMAND = "cat /proc/gio/gio86 > /tmp/sddet";
constexpr const char* CARD_DETECT_SNAPSHOT = "/tmp/sddet";
constexpr char CARD_PRESENT = '0';

constexpr const char* FIRMWARE_PACKAGE = "/mnt/mmc/kavohdfw.bin";
constexpr const char* MP_PACKAGE = "/mnt/mmc/kavohdfwMP.bin";
constexpr const char* INSTALLED_TOOL = "/opt/ipnc/muro_test";
constexpr const char* TOOL_COMMAND = "cd /opt/ipnc; /opt/ipnc/muro_test /dev/mmcblk0p1 &";
constexpr const char* UPDATE_SCRIPT = "/usr/local/etc/muro_update.sh";
constexpr const char* FORMAT_AND_REBOOT =
    "umount /dev/mtdblock4; flash_eraseall /dev/mtd4; echo 1 > /proc/gio/gio30; "
    "echo 1 > /proc/gio/gio29; reboot";

struct firmware_image {
    const char* path;
    char letter;
};
constexpr firmware_image FIRMWARE_IMAGES[] = {
    {"/opt/kavo_kernel.bin", 'k'},
    {"/opt/kavo_cramfs.bin", 'c'},
    {"/opt/kavo_fw.bin", 'f'},
};

void unpack(platform& board, const char* package)
{
    board.run(std::string("tar -xzf ") + package + " -C /opt/");
}

}  // namespace

bool read_card_detect(platform& board, char& card_detect)
{
    board.run(CARD_DETECT_COMMAND);
    char byte;
    if (board.read_first_byte(CARD_DETECT_SNAPSHOT, byte))
        card_detect = byte;
    return card_detect == CARD_PRESENT;
}

void wait_for_card(platform& board, char& card_detect)
{
    // The trailing & lets run return while the alert plays on; without it, polling would have to
    // wait for the player to end.
    board.run("./muro_wav b &");
    unsigned pause = 2;
    do {
        board.sleep_seconds(pause);
        pause = 4;
    } while (!read_card_detect(board, card_detect));
    board.run("killall muro_wav");
    board.sleep_seconds(5);
}

char apply_packages(platform& board)
{
    if (board.exists(FIRMWARE_PACKAGE))
        unpack(board, FIRMWARE_PACKAGE);
    if (!board.exists(MP_PACKAGE))
        return 'n';
    if (board.exists(INSTALLED_TOOL)) {
        board.print(">>> yaffs format....");
        board.run(FORMAT_AND_REBOOT);
        for (;;)  // until the reboot ends the program
            board.sleep_seconds(1);
    }
    unpack(board, MP_PACKAGE);
    return 'm';
}

std::string collect_image_letters(platform& board)
{
    std::string letters;
    for (const auto& image : FIRMWARE_IMAGES)
        if (board.exists(image.path))
            letters += image.letter;
    return letters;
}

void start_preparation_tool(platform& board)
{
    board.run(TOOL_COMMAND);
    board.print(std::string(TOOL_COMMAND) + "\n");
}

void start_update_script(platform& board, std::string_view letters, char mode)
{
    std::string command = UPDATE_SCRIPT;
    for (char letter : letters)
        command += std::string{' ', letter};
    command += std::string{' ', mode} + " &";
    board.print(command + "\n");
    board.run(command);
}

int run_boot_launcher(platform& board)
{
    // The zero byte, not the character '0', so a failed first read counts as no card.
    char card_detect = 0;
    if (!read_card_detect(board, card_detect))
        wait_for_card(board, card_detect);
    char mode = apply_packages(board);
    std::string letters = collect_image_letters(board);
    if (letters.empty())
        start_preparation_tool(board);
    else
        start_update_script(board, letters, mode);
    return 0;
}

}  // namespace boot_launcher
