// The one lock of gridio_gdal.so: every entry point holds it while it works.
#pragma once

#include <mutex>

namespace gridio {
std::recursive_mutex& lib_mutex();
}
