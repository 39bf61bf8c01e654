#include "app/ui/application.h"

int main(int argc, char** argv)
{
    return xq::run_application(argc, argv);
}
