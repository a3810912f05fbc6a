#include "config_store/device_info.h"
