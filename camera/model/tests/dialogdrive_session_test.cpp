/*
 * A person's whole session through the terminal driver (build/dialogdrive):
 * a block rendered from a known scene is made anew, its camera loaded from
 * a camera parameter file through the camera editor, the images added, the
 * fiducials of every image typed into the frame editor's table and solved,
 * the true exterior orientations typed in as fixed values, the block's
 * flying height typed into the block properties, tie points generated, the block triangulated and the results accepted through the
 * summary's Accept button, the block saved and reopened. The session file
 * and the driver's output are printed; the answers are checked line by
 * line, and the saved block is read back and held against the scene: the
 * accepted tie points lie on the rendered terrain and on their measured
 * pixels.
 */
#include "blockkit/core/accessors.h"
#include "blockkit/core/blockfile.h"
#include "blockkit/core/records.h"
#include "camera/model/frame_model.h"
#include "camera/model/tests/dialogdrive_terminal.h"
#include "camera/model/tests/support/camera_fixture.h"
#include "camera/model/tests/support/rendered_strip.h"
#include "camera/triangulation/tests/support/driver_input.h"
#include "demo/synthetic/scene_block.h"
#include "demo/synthetic/scene_render.h"
#include "host/hostcore/kdlm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846;

std::string fixed(double v, int decimals)
{
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

/* The session: every line a command of the driver. */
std::string sessionMake(const SceneBlock &s, const std::string &camera, const std::string &blockFile)
{
    std::string t = "# a new block of the frame camera model, its images added\nmodel Frame Camera\n";
    for (const SceneBlockImage &im : s.images) t += "image " + im.file + "\n";
    t += R"(run ModelPropertiesDisplay
# the camera from its parameter file, through the camera editor
press warppropframe newcamera
file
press camerainfoframe retrieve
show camerainfoframe cameraname
file )" + camera + R"(
press camerainfoframe retrieve
show camerainfoframe cameraname
show camerainfoframe focallength
press camerainfoframe camok
frames
)";
    const double deg = 180.0 / kPi;
    for (size_t i = 0; i < s.images.size(); i++) {
        const SceneBlockImage &im = s.images[i];
        t += "# image " + std::to_string(i + 1) + ": its camera, fiducials and fixed exterior orientation\n";
        if (i > 0) t += "press warppropframe nextimg\n";
        t += "choose warppropframe cameraoption Scene camera\n";
        for (size_t k = 0; k + 1 < im.fiducialPixels.size(); k += 2) {
            t += "type warppropframe fiducialcel " + std::to_string(k / 2) + " 2 " + fixed(im.fiducialPixels[k], 4) + "\n";
            t += "type warppropframe fiducialcel " + std::to_string(k / 2) + " 3 " + fixed(im.fiducialPixels[k + 1], 4) + "\n";
        }
        t += "press warppropframe manualsolve\n";
        t += "show warppropframe fiducialstatus\n";
        const double e[6] = {im.X, im.Y, im.Z, im.omega * deg, im.phi * deg, im.kappa * deg};
        const char *initial[6] = {"initialx0", "initialy0", "initialz0", "initialomega", "initialphi", "initialkappa"};
        const char *status[6] = {"statusx0", "statusy0", "statusz0", "statusomega", "statusphi", "statuskappa"};
        for (int k = 0; k < 6; k++) {
            t += std::string("type warppropframe ") + initial[k] + " " + fixed(e[k], 8) + "\n";
            t += std::string("choose warppropframe ") + status[k] + " Fixed\n";
        }
    }
    t += R"(press warppropframe okpropframe
# the block's flying height above the ground, which the matcher's overlaps
# are predicted from
run BlockPropertiesDisplay
type blockframe flyheight )" + fixed(s.options.flyingHeight, 3) + R"(
press blockframe validheight
press blockframe blockok
# tie points, the triangulation and its summary
run ComputeAutoTie
run RunTriangulation
frames
show shortreport ifconverge
press shortreport accept
# the block saved and opened again
save )" + blockFile + "\nopen " + blockFile + R"(
run ModelPropertiesDisplay
show warppropframe cameraoption
messages
quit
)";
    return t;
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

double median(std::vector<double> v)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

TEST(DialogDriveSession, aRenderedBlockIsBuiltTriangulatedAcceptedAndReopenedThroughTheDialogs)
{
    const std::string folder = camfix::tempFolder() + "/dialogdrive_" + std::to_string(getpid());
    mkdir(folder.c_str(), 0755);
    SceneBlock scene;
    std::string why;
    ASSERT_TRUE(renderedstrip::make(folder, &scene, &why)) << why;
    const std::string camera = folder + "/scene.cam", blockFile = folder + "/session.blk";
    ASSERT_TRUE(renderedstrip::cameraFileWrite(scene, "Scene camera", camera));
    const std::string session = folder + "/session.txt", output = folder + "/session.out";
    {
        FILE *f = fopen(session.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(sessionMake(scene, camera, blockFile).c_str(), f);
        fclose(f);
    }
    const std::string command = std::string(KT_BINARY_DIR) + "/dialogdrive " + session + " > " + output + " 2>&1";
    ASSERT_EQ(system(command.c_str()), 0) << command;
    const std::string out = readWholeFile(output.c_str());
    printf("---- session file ----\n%s---- dialogdrive output ----\n%s----\n", readWholeFile(session.c_str()).c_str(), out.c_str());

    /* one answer per command, each beginning "ok" (further lines indented) */
    std::vector<std::string> commands, answers;
    for (const std::string &l : linesOf(readWholeFile(session.c_str())))
        if (!l.empty() && l[0] != '#') commands.push_back(l);
    std::vector<std::string> lines = linesOf(out);
    for (const std::string &l : lines)
        if (!l.empty() && l[0] != ' ') answers.push_back(l);
    ASSERT_EQ(answers.size(), commands.size()) << out;
    for (size_t i = 0; i < answers.size(); i++) EXPECT_EQ(answers[i].compare(0, 2, "ok"), 0) << commands[i] << "\n  -> " << answers[i];

    auto answerTo = [&](const std::string &cmd, size_t nth = 0) {
        for (size_t i = 0; i < commands.size(); i++)
            if (commands[i] == cmd && nth-- == 0) return answers[i];
        return std::string("(no such command)");
    };
    /* the cancelled chooser left the editor as it was; the file filled it */
    EXPECT_EQ(answerTo("show camerainfoframe cameraname", 0), "ok \"\"");
    EXPECT_EQ(answerTo("show camerainfoframe cameraname", 1), "ok \"Scene camera\"");
    EXPECT_EQ(answerTo("show camerainfoframe focallength", 0), "ok \"40\"");
    /* OK closed the editor: the frame editor alone is shown */
    EXPECT_EQ(answerTo("frames", 0), "ok 1 shown");
    /* every image's fiducials solved to a small fraction of a pixel */
    int solved = 0;
    for (size_t i = 0; i < commands.size(); i++)
        if (commands[i] == "show warppropframe fiducialstatus") {
            /* "RMSE <pixels>pixels" */
            size_t at = answers[i].find("RMSE ");
            ASSERT_NE(at, std::string::npos) << answers[i];
            EXPECT_LT(atof(answers[i].c_str() + at + 5), 0.05) << answers[i];
            solved++;
        }
    EXPECT_EQ(solved, (int)scene.images.size());
    EXPECT_NE(out.find("tie points added to the block"), std::string::npos);
    /* the summary was up, modal, while Accept was pressed */
    EXPECT_EQ(answerTo("run RunTriangulation"), "ok shortreport shown modally");
    EXPECT_NE(out.find("  then ok RunTriangulation"), std::string::npos);
    /* the summary alone: the block properties, which the flying height was
     * typed into, closed with their OK */
    EXPECT_EQ(answerTo("frames", 1), "ok 1 shown");
    EXPECT_EQ(out.find("  blockframe \"Block Property Setup\""), std::string::npos);
    EXPECT_NE(out.find("  shortreport \"Triangulation Summary\" modal"), std::string::npos);
    EXPECT_EQ(answerTo("show shortreport ifconverge"), "ok \"  Yes\"");
    EXPECT_NE(answerTo("open " + blockFile).find("3 images"), std::string::npos);
    EXPECT_NE(answerTo("show warppropframe cameraoption").find("Scene camera"), std::string::npos);

    /* the saved block against the scene */
    BlockData *b = dialogdrive::blockRead(blockFile, &why);
    ASSERT_NE(b, nullptr) << why;
    Warpinfo *w = b->Warpinfo;
    ASSERT_EQ(w->ImageCount, (int32_t)scene.images.size());
    for (int32_t i = 0; i < w->ImageCount; i++) {
        const Camera_Frame *f = (const Camera_Frame *)kbgm_ModelGet(w, i);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->InteriorSolution, 1) << "image " << i;
        EXPECT_EQ(f->ExteriorSolution, 1) << "image " << i << ": the results were not accepted";
        EXPECT_EQ(kbgm_ImageGet(w, i)->ExteriorOrientationExist, 1) << "image " << i;
    }
    std::vector<double> heightGaps, pixelGaps;
    for (int32_t j = 0; j < w->GroundPointCount; j++) {
        GroundPoint *gp = kbgm_GroundPointGet(w, j);
        if (!gp || gp->PointUsage != GCP_TIE || !gp->Zdefined) continue;
        heightGaps.push_back(std::fabs(gp->GroundZ - sceneHeight(scene.options.terrain, gp->GroundX, gp->GroundY)));
        for (int32_t k = 0; k < kdlm_Count(gp->ImagePoints); k++) {
            const ImagePoint *ip = kbgm_ImagePointGet(gp, k);
            for (int32_t i = 0; i < w->ImageCount; i++)
                if (kbgm_ImageGet(w, i)->id == ip->ImageIDNumber) {
                    double c, r;
                    ASSERT_TRUE(sceneBlockProject(scene, i, gp->GroundX, gp->GroundY, gp->GroundZ, &c, &r));
                    pixelGaps.push_back(std::hypot(c - ip->ImageX, r - ip->ImageY));
                }
        }
    }
    printf("accepted tie points %zu: median height gap %.3f m, median pixel gap %.3f\n", heightGaps.size(),
           median(heightGaps), median(pixelGaps));
    EXPECT_GE(heightGaps.size(), 10u);
    EXPECT_LT(median(heightGaps), 1.0);
    EXPECT_LT(median(pixelGaps), 0.5);
    kpho_BlockDataFree(b, nullptr);
    camfix::folderRemove(folder);
}
