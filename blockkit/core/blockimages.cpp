/*
 * Availability of a block's image files: whether each image file is found,
 * at its stored path or (when the block allows relative image paths) beside
 * the block file, and whether its pyramid layers exist. Sets the image's
 * ImageIsOnline and PyramidExist flags.
 *
 * Owns no record; the found path it hands back is a new heap string of the
 * caller's. Never changes an image's stored path: a file found beside the
 * block is only reported under that path. Allocates nothing but the path
 * it hands back (from the toolkit heap), so that no allocation failure
 * leaves it as an exception.
 */
#include "blockkit/core/accessors.h"
#include "blockkit/core/blockfile.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <cstdio>
#include <cstring>

/* Image `index` of the block, or null with the warning "KPHO_BLK_IMAGE failed". */
static Image_data *blockImage(const char *function, BlockData *b, int32_t index, Kerr_ErrorReport **err)
{
    void **addr = b ? (void **)kdlm_GetAddr(b->Images, index, nullptr) : nullptr;
    Image_data *im = addr ? (Image_data *)*addr : nullptr;
    if (!im) KERR_RAISE_AS(function, err, 1, nullptr, "KPHO_BLK_IMAGE failed");
    return im;
}

/* Room for a path beside the block file: a folder and a name part of up to
 * 1023 characters each. */
enum { BESIDE_BYTES = 2048 };

/* The image's file name beside the block file in `joined`: the block file's
 * folder followed by the image's name part. Empty when either is missing,
 * and when either is longer than its buffer holds: the host cuts a part to
 * its buffer without saying so, and a cut folder names an ancestor of the
 * block's folder, where a file of the image's name is not the image beside
 * the block. */
static void besideBlockFile(const BlockData *b, const Image_data *im, char joined[BESIDE_BYTES])
{
    char folder[1024], file[1024];
    joined[0] = 0;
    if (!b->FileName || !im->ImageName.string) return;
    if (!kstr_GetPathPart(b->FileName, folder, sizeof folder)) return;
    if (!kstr_GetNamePart(im->ImageName.string, file, sizeof file)) return;
    /* The folder part ends at the name's last '/': a whole one leaves none
     * after it. The name part is all after the last '/': a whole one ends
     * the image's name, just after a '/' or as the whole name. */
    if (strchr(b->FileName + strlen(folder), '/')) return;
    const size_t name = strlen(im->ImageName.string), part = strlen(file);
    const char *tail = im->ImageName.string + name - part;
    if (strcmp(tail, file) != 0 || (tail != im->ImageName.string && tail[-1] != '/')) return;
    snprintf(joined, BESIDE_BYTES, "%s%s", folder, file);
}

static int32_t checkAbsolutePath(const char *path, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    int32_t exists = kfio_FileExists(path, &lerr);
    if (lerr) {
        KERR_RAISE_AS("checkAbsolutePath", err, 1, lerr, "kfio_FileExists failed for '%s'", path ? path : "");
        return 0;
    }
    return exists ? 1 : 0;
}

static int32_t checkPyramidLayers(const char *path, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    int32_t exist = kbgm_PyramidLayersExist(path, &lerr);
    if (lerr) {
        KERR_RAISE_AS("checkPyramidLayers", err, 1, lerr, "kbgm_PyramidLayersExist failed for '%s'", path);
        return 0;
    }
    return exist ? 1 : 0;
}

static void handBack(char **foundPath, const char *path)
{
    if (foundPath) *foundPath = kstr_Duplicate(path);
}

/* A path test: non-zero when the file exists; a report when it cannot tell. */
typedef int32_t (*PathTest)(const char *path, Kerr_ErrorReport **err);

/* Looks for the image's file beside the block file (when the block allows
 * relative image paths) and then at its stored path, with `test`. A failed
 * test raises "<testName> failed for '<path>'" (severity 1) under
 * `function` and the search goes on with the next path: a candidate that
 * cannot be tested (a folder component too long, say) does not hide a file
 * at the stored path. The report of the last failed test stays in *err,
 * also when a later path was found. Returns 1 with *found set when a path
 * was found (to `beside` or to the stored path), 0 otherwise. */
static int32_t findImageFile(const char *function, const BlockData *b, const Image_data *im, PathTest test,
                             const char *testName, char beside[BESIDE_BYTES], const char **found,
                             Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    beside[0] = 0;
    if (b->RelativeImagePaths) besideBlockFile(b, im, beside);
    const char *candidates[2] = {beside, im->ImageName.string ? im->ImageName.string : ""};
    for (const char *candidate : candidates) {
        if (!*candidate) continue;
        int32_t exists = test(candidate, &lerr);
        if (lerr) {
            KERR_RAISE_AS(function, err, 1, lerr, "%s failed for '%s'", testName, candidate);
            continue;
        }
        if (exists) {
            *found = candidate;
            return 1;
        }
    }
    return 0;
}

extern "C" int32_t kpho_BlockDataSimpleCheckImageAvailability(BlockData *b, int32_t index, char **foundPath,
                                                              Kerr_ErrorReport **err)
{
    static const char kName[] = "simpleCheckBlockImageAvailability";
    KERR_CLEAR(err);
    if (foundPath) *foundPath = nullptr;
    Image_data *im = blockImage(kName, b, index, err);
    if (!im) return 0;
    im->ImageIsOnline = FALSE;
    char beside[BESIDE_BYTES];
    const char *found = nullptr;
    if (!findImageFile(kName, b, im, kfio_FileExists, "kfio_FileExists", beside, &found, err)) return 0;
    im->ImageIsOnline = TRUE;
    handBack(foundPath, found);
    return 1;
}

extern "C" int32_t kpho_BlockDataCheckImageAvailability(BlockData *b, int32_t index, char **foundPath,
                                                        Kerr_ErrorReport **err)
{
    static const char kName[] = "kpho_BlockDataCheckImageAvailability";
    KERR_CLEAR(err);
    if (foundPath) *foundPath = nullptr;
    Kerr_ErrorReport *lerr = nullptr;
    Image_data *im = blockImage(kName, b, index, err);
    if (!im) return 0;
    im->ImageIsOnline = FALSE;
    im->PyramidExist = FALSE;
    char beside[BESIDE_BYTES];
    const char *found = nullptr;
    if (!findImageFile(kName, b, im, checkAbsolutePath, "checkAbsolutePath", beside, &found, err)) return 0;
    im->ImageIsOnline = TRUE;
    int32_t pyramids = checkPyramidLayers(found, &lerr);
    if (lerr) {
        KERR_RAISE_AS(kName, err, 1, lerr, "checkPyramidLayers failed for '%s'", found);
        handBack(foundPath, found);
        return im->ImageIsOnline;
    }
    if (pyramids) im->PyramidExist = TRUE;
    handBack(foundPath, found);
    return im->ImageIsOnline;
}

extern "C" int32_t kpho_BlockDataCheckImageOnlineOnly(BlockData *b, int32_t index, Kerr_ErrorReport **err)
{
    static const char kName[] = "kpho_BlockDataCheckImageAvailability";
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Image_data *im = blockImage(kName, b, index, err);
    if (!im) return 0;
    int32_t exists = im->ImageName.string ? checkAbsolutePath(im->ImageName.string, &lerr) : 0;
    if (lerr) {
        im->ImageIsOnline = FALSE;
        im->PyramidExist = FALSE;
        KERR_RAISE_AS(kName, err, 1, lerr, "checkAbsolutePath failed");
        return 0;
    }
    if (exists) {
        im->ImageIsOnline = TRUE; /* the stored pyramid flag stands */
    } else {
        im->ImageIsOnline = FALSE;
        im->PyramidExist = FALSE;
    }
    return im->ImageIsOnline;
}
