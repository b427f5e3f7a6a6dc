/*
 * Finding files on a search list: a ';'-separated list of folders whose
 * ${VAR} references are expanded from the environment.
 */
#ifndef HOSTCORE_KFIO_SEARCH_H
#define HOSTCORE_KFIO_SEARCH_H

#include "host/hostcore/kerr.h"
#include "host/hostcore/kstr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Expands every ${VAR} of `searchList` (PERSONAL defaults to $HOME,
 * SOLVANE_HOME to the install prefix /usr/local, ARCHM to "x86_64-linux";
 * any other unset variable to ""), splits it on ';' and returns the paths
 * ("folder/name") of the regular files in each folder whose name matches the
 * shell pattern `pattern`: folders in list order, names in byte order within
 * a folder. A missing or unreadable folder is passed over. Null without a
 * report when no file matches; null and a report for a null list or pattern
 * or when memory runs out. */
Kstr_StringList *kfio_SearchListGenerateAndIdentifyFiles(const char *searchList, const char *pattern,
                                                         Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
