// Placeholder until the device manager is built.
#include "device/device_commands.h"

#include <cstdio>

void device_enable(const std::string&)
{
    printf("device enable is not available yet\n");
}

void device_set_progress(int, int)
{
}

void set_training(const std::string&, int)
{
    printf("trainings are not available yet\n");
}

void send_trainings()
{
    printf("trainings are not available yet\n");
}

void prodmode_start()
{
    printf("production mode is not available yet\n");
}

void prodmode_stop()
{
    printf("production mode is not available yet\n");
}

bool device_describe(int, std::string&, std::string&)
{
    return false;
}
