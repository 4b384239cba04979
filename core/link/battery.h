// Whether this device runs on a battery, as the kernel's list of power supplies says
// (/sys/class/power_supply: any entry of type "Battery"). A device kind and the own
// record read it; the answer is remembered for 120 s, since the folder is read from disk.
//
// Tests stand a folder of their own for the kernel's list: KORVEL_TEST_POWER_SUPPLY.
//
// Thread safety: any thread; the remembered answer is shared by the whole process, as the
// hardware is. The first call of each 120 s reads the folder (blocking, small).
#pragma once

namespace korvel {

bool hw_has_battery();

}  // namespace korvel
