// A library with one plain and one prefixed entry, for the library-instance tests.
#include <stdint.h>

extern "C" __attribute__((visibility("default"))) int32_t plainEntry(void) { return 11; }
extern "C" __attribute__((visibility("default"))) int32_t kdlltarget_plainEntry(void) { return 22; }
