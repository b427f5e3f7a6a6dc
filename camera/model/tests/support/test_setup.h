/*
 * The set-up every dialog-driven camera model test program shares: before
 * its first test the dialog script path points at the camera model's
 * scripts (with the display library's where the fiducial views are
 * opened) and printed error reports are silenced.
 */
#ifndef CAMERA_MODEL_TESTS_SUPPORT_TEST_SETUP_H
#define CAMERA_MODEL_TESTS_SUPPORT_TEST_SETUP_H

#include "host/hostcore/kerr_testctl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace camsetup {

/* The camera model's own scripts. */
inline std::string modelScripts() { return std::string(KT_SOURCE_DIR) + "/camera/model"; }

/* The scripts of the camera model and of the display library. */
inline std::string modelAndDisplayScripts()
{
    return std::string(KT_SOURCE_DIR) + "/camera/model;" + KT_SOURCE_DIR + "/host/displaylib";
}

struct ScriptEnvironment : ::testing::Environment {
    std::string path;
    explicit ScriptEnvironment(std::string scripts) : path(std::move(scripts)) {}
    void SetUp() override
    {
        setenv("TARVEX_OML_PATH", path.c_str(), 1);
        ktc_PrintedReportsQuiet(1);
    }
};

/* Registers the set-up with script path `scripts`; called once per test
 * program, at static initialisation. */
inline const ::testing::Environment *scriptEnvironmentAdd(std::string scripts)
{
    return ::testing::AddGlobalTestEnvironment(new ScriptEnvironment(std::move(scripts)));
}

} // namespace camsetup

#endif
