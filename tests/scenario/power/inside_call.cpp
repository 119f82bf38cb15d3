// Inside an appliance, ZMX_POWER_CALL makes this program make one call of power_inside.h before any test.
#include "power_inside.h"

[[maybe_unused]] static const int kInside = power_inside::Call();
