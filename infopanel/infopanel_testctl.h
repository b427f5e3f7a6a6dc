/*
 * Test control of the image information dialog: the process-wide records
 * and a reset that ends every view and frees the class record, so that one
 * test process can initialise the dialog again with another script. For
 * tests and tools only.
 */
#ifndef INFOPANEL_INFOPANEL_TESTCTL_H
#define INFOPANEL_INFOPANEL_TESTCTL_H

#include "infopanel/infopanel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The class record, null before initialisation. */
InfoPanelClass *ktc_InfoPanelClass(void);
/* The image name the next view made by koml_InfoPanelCreate opens, or null. */
const char *ktc_InfoPanelPendingImageName(void);
/* Destroys every view, cancels a pending exit timer and frees the class
 * record and the pending image name. */
void ktc_InfoPanelReset(void);

#ifdef __cplusplus
}
#endif

#endif
