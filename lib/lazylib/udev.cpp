// The libudev functions the tree calls, loaded on first use.
#include <libudev.h>

#include "lib/lazylib/lazylib.h"

namespace {
constexpr const char* kUdev = "libudev.so.1";
}  // namespace

TOLVO_LAZY_FORWARD(kUdev, struct udev*, udev_new, (void), ())
TOLVO_LAZY_FORWARD(kUdev, struct udev*, udev_unref, (struct udev * u), (u))
TOLVO_LAZY_FORWARD(kUdev, struct udev_monitor*, udev_monitor_new_from_netlink,
                   (struct udev * u, const char* name), (u, name))
TOLVO_LAZY_FORWARD(kUdev, struct udev_monitor*, udev_monitor_unref, (struct udev_monitor * m), (m))
TOLVO_LAZY_FORWARD(kUdev, int, udev_monitor_enable_receiving, (struct udev_monitor * m), (m))
TOLVO_LAZY_FORWARD(kUdev, int, udev_monitor_set_receive_buffer_size,
                   (struct udev_monitor * m, int size), (m, size))
TOLVO_LAZY_FORWARD(kUdev, int, udev_monitor_get_fd, (struct udev_monitor * m), (m))
TOLVO_LAZY_FORWARD(kUdev, struct udev_device*, udev_monitor_receive_device,
                   (struct udev_monitor * m), (m))
TOLVO_LAZY_FORWARD(kUdev, struct udev_device*, udev_device_unref, (struct udev_device * d), (d))
TOLVO_LAZY_FORWARD(kUdev, struct udev_list_entry*, udev_device_get_properties_list_entry,
                   (struct udev_device * d), (d))
TOLVO_LAZY_FORWARD(kUdev, struct udev_list_entry*, udev_list_entry_get_next,
                   (struct udev_list_entry * e), (e))
TOLVO_LAZY_FORWARD(kUdev, const char*, udev_list_entry_get_name, (struct udev_list_entry * e), (e))
TOLVO_LAZY_FORWARD(kUdev, const char*, udev_list_entry_get_value, (struct udev_list_entry * e), (e))
