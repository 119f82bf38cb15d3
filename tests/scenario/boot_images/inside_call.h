// The boot-image branches called inside a simulated appliance. This test program, started inside with
// ZMX_BOOT_CALL set, does that one call before any test runs, prints what it saw as NAME=VALUE lines and
// exits:
//   branch    ZMX_BOOT_PATCH (patch directory), ZMX_BOOT_FLAGS (comma-separated: small, group,
//             rollback): fills the tables as the update does, runs the branch of this machine, then,
//             when it failed or with "rollback", the update's roll-back. Prints result, recorded (the
//             branch left a change for the roll-back), rollback (0: all undone), sem (the lock's value
//             afterwards), flag (the install count), mounted.
//   hold      takes the boot partition (unlock), prints "held", waits until /tmp/release exists, locks.
//   acquire   waits for the boot lock, prints "acquired", gives it back.
#pragma once

// Does the call named by ZMX_BOOT_CALL and exits; returns 0 when it is not set.
int BootInsideCall();
