/*
 * Runs the launcher on the real board and passes on its exit status.
 */
#include "boot_launcher/board_platform.h"

int main()
{
    boot_launcher::board_platform board;
    return boot_launcher::run_boot_launcher(board);
}
