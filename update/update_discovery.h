#pragma once
// Former name of update/discovery.h, kept so that code written against it still builds.
#include "update/discovery.h"
