#include "app/ui/application.h"

#include <QApplication>

namespace xq {

int run_application(int argc, char** argv)
{
    QApplication app(argc, argv);
    return 0;
}

} // namespace xq
