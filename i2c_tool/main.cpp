#include "i2c_tool/drv_i2c.h"

int main(int argc, char** argv)
{
    DRV_i2cTestMain(argc, argv);
    return 0;  // whatever the outcome
}
