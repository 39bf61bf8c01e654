/*
 * Calls keep_heap_small before the application starts, then returns run_application's status.
 */
#include "app/ui/application.h"
#include "platform/memory.h"

int main(int argc, char** argv)
{
    xq::platform::keep_heap_small();
    return xq::run_application(argc, argv);
}
