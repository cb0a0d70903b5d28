// muro_test: prepares the SD card with test0.avi .. test114.avi, 32 MiB each,
// every file on one contiguous run. Arguments are not read.
#include "card_tool/prepare.h"

int main()
{
    return run_preparation("/dev/mmcblk0p1");
}
