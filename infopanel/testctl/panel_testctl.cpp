/*
 * Test control of the image information dialog (infopanel_testctl.h): the
 * process-wide records and the reset between tests. Built only into the
 * library's test form, never into the production library.
 */
#include "infopanel/infopanel_testctl.h"
#include "infopanel/internal.h"
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kmsc.h"
#include "host/scriptui/koml_timer.h"

extern "C" InfoPanelClass *ktc_InfoPanelClass(void) { return infoPanelClass; }

extern "C" const char *ktc_InfoPanelPendingImageName(void) { return pendingImageName; }

extern "C" void ktc_InfoPanelReset(void)
{
    InfoPanelClass *c = infoPanelClass;
    if (c) {
        c->exitWhenLastViewCloses = 0;
        ivExit(nullptr, nullptr, 0, nullptr, nullptr);
        if (c->exitTimer) koml_TimerRemove(c->exitTimer);
    }
    infoPanelClassFree();
}
