/*
 * The set-up the main-job test programs share: the plug-in folder and the
 * dialog scripts of the camera model, the block kit and the display
 * library before the first test, printed reports and the log silenced;
 * the process-wide records the host makes before any block; and the
 * removal of a run's folder.
 */
#ifndef CAMERA_MODEL_TESTS_SUPPORT_WORKFLOW_SETUP_H
#define CAMERA_MODEL_TESTS_SUPPORT_WORKFLOW_SETUP_H

#include "blockkit/core/loader.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/ksmg_testctl.h"
#include "host/hostcore/kstr.h"
#include "host/scriptui/koml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace workflowsetup {

struct Environment : ::testing::Environment {
    void SetUp() override
    {
        setenv("TARVEX_BLOCKMODEL_INTERFACES_PATH", (std::string(KT_BINARY_DIR) + "/BlockmodelInterfaces").c_str(), 1);
        setenv("TARVEX_OML_PATH",
               (std::string(KT_SOURCE_DIR) + "/camera/model;" + KT_SOURCE_DIR + "/blockkit/core/scripts;" +
                KT_SOURCE_DIR + "/host/displaylib")
                   .c_str(),
               1);
        ktc_PrintedReportsQuiet(1);
        ktc_LogQuiet(1);
    }
};

/* Registers the set-up; called once per test program, at static
 * initialisation. */
inline const ::testing::Environment *environmentAdd() { return ::testing::AddGlobalTestEnvironment(new Environment); }

/* The plug-in registry and the dialog-script root live for the process:
 * made before the heap is counted, as the host makes them. */
inline void processRecordsMake(const char *program)
{
    Kerr_ErrorReport *err = nullptr;
    if (!koml_GetTheRoot()) koml_Init(kint_GetInit(), program, 0, nullptr, &err);
    kerr_DeleteErrorReportEx(&err);
    kstr_StringListDelete(kblk_ModelTitlesGet(nullptr));
}

} // namespace workflowsetup

#endif
