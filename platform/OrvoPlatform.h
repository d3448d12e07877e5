#pragma once
// Process services of the shell that the lower layers use too.

// Records the start time of the millisecond clock; called once at program
// start (and again by tests).
void OrvoPlatformInit();

// Milliseconds since OrvoPlatformInit, from a monotonic microsecond clock.
double OrvoTimeMs();
