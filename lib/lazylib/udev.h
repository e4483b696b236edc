// Owners of libudev's handles (lib/handle), for the functions udev.cpp forwards.
#pragma once

#include <libudev.h>

#include "lib/handle/handle.h"

namespace tolvo::lib::lazylib {

using UdevPtr = handle::Owner<struct udev, udev_unref>;
using UdevMonitorPtr = handle::Owner<struct udev_monitor, udev_monitor_unref>;
using UdevDevicePtr = handle::Owner<struct udev_device, udev_device_unref>;

}  // namespace tolvo::lib::lazylib
