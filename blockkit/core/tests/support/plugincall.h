/*
 * The record a test model plug-in logs per entry call, shared by the
 * plug-ins that write the log and the tests that read it (through dlsym on
 * the plug-in library), so that both sides agree on one layout.
 */
#ifndef BLOCKKIT_CORE_TESTS_SUPPORT_PLUGINCALL_H
#define BLOCKKIT_CORE_TESTS_SUPPORT_PLUGINCALL_H

#include <stdint.h>

struct PluginCall {
    char entry[48];
    void *model;
    int32_t ints[6];
    double doubles[8];
    const void *pointers[6];
    int32_t imageStillListed; /* ModelSolutionDelete: the image was still in the list */
    char name[48];            /* XFormIsEditable, XFormEdit: the sub-transform name as it was */
};

#endif
