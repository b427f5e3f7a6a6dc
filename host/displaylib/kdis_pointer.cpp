/*
 * A person's pointer on the viewers of dialogs: the display made in a
 * viewer part takes clicks, moves and popup choices as the viewer
 * delivers them, once the runtime allows a person's action on the part,
 * and its picture is taken as the person sees it. Owns nothing.
 */
#include "host/displaylib/kdis.h"

#include "host/hostcore/kvue_testctl.h"
#include "host/scriptui/koml_internal.h"

#include <string>

namespace {

/* The display in the viewer part a person acts on; 0 with a report. */
int32_t viewerDisplay(const char *function, Koml_Part *viewer, bool looking, Kerr_ErrorReport **err)
{
    if (looking) {
        if (!omlPartCheck(function, viewer, err)) return 0;
        if (!omlFrameOf(viewer)->displayed || koml_IsPartHidden(viewer, nullptr)) {
            KERR_RAISE_AS(function, err, 2, nullptr, "The viewer %s is not shown", viewer->name.c_str());
            return 0;
        }
    } else if (!omlPersonMayAct(function, viewer, err)) {
        return 0;
    }
    if (viewer->kind != "viewer") {
        KERR_RAISE_AS(function, err, 2, nullptr, "%s is a %s, not a viewer", viewer->name.c_str(),
                      viewer->kind.c_str());
        return 0;
    }
    const int32_t display = ktc_VueDisplayOfPart(ktc_VueOpened(), viewer);
    if (!display) KERR_RAISE_AS(function, err, 2, nullptr, "The viewer %s shows no display", viewer->name.c_str());
    return display;
}

} // namespace

extern "C" int32_t ktc_DisViewerClick(Koml_Part *viewer, double x, double y, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    const int32_t display = viewerDisplay(__func__, viewer, false, err);
    if (!display) return -1;
    Kerr_ErrorReport *local = nullptr;
    int32_t outcome;
    {
        OmlCommandScope scope;
        outcome = ktc_VuePointerClick(ktc_VueOpened(), display, x, y, &local);
    }
    if (local) KERR_RAISE(err, 2, local, "The click on %s was not taken", viewer->name.c_str());
    return outcome;
}

extern "C" int32_t ktc_DisViewerMove(Koml_Part *viewer, double x, double y, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    const int32_t display = viewerDisplay(__func__, viewer, false, err);
    if (!display) return -1;
    Kerr_ErrorReport *local = nullptr;
    int32_t outcome;
    {
        OmlCommandScope scope;
        outcome = ktc_VuePointerMove(ktc_VueOpened(), display, x, y, &local);
    }
    if (local) KERR_RAISE(err, 2, local, "The pointer's move on %s was not taken", viewer->name.c_str());
    return outcome;
}

extern "C" void ktc_DisViewerPopup(Koml_Part *viewer, const char *item, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    const int32_t display = viewerDisplay(__func__, viewer, false, err);
    if (!display) return;
    Kvue_Connection *connection = ktc_VueOpened();
    const char *popup = ktc_VueDisplayPopup(connection, display);
    /* a person reads the item's title; its name is taken too */
    std::string name = item ? item : "";
    for (int32_t i = 0; popup && i < ktc_DisPopupItemCount(popup); i++)
        if (name == ktc_DisPopupItemTitle(popup, i)) name = ktc_DisPopupItem(popup, i);
    Kerr_ErrorReport *local = nullptr;
    {
        OmlCommandScope scope;
        ktc_DisPopupChoose(connection, display, name.c_str(), &local);
    }
    if (local) KERR_RAISE(err, 2, local, "The popup menu of %s did not take %s", viewer->name.c_str(), name.c_str());
}

extern "C" void ktc_DisViewerSnapshot(Koml_Part *viewer, const char *fileName, double screenToImage[6],
                                      Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    const int32_t display = viewerDisplay(__func__, viewer, true, err);
    if (!display) return;
    Kerr_ErrorReport *local = nullptr;
    ktc_VueDisplaySnapshot(ktc_VueOpened(), display, fileName, &local);
    if (!local && screenToImage) ktc_VueDisplayView(ktc_VueOpened(), display, screenToImage, &local);
    if (local) KERR_RAISE(err, 2, local, "No picture of %s was taken", viewer->name.c_str());
}
