/*
 * Global settings the updater's units share, each starting at its default.
 */
#include "updater.h"

char gszVolumePath[32] = "/volume1";
char gszPatchDir[256] = "";
char gszLang[8] = "enu";
char gszUpdaterPath[1024] = "";
int gIsGroupUpdate = 0;
int gIsEmmcBoot = 0;
int gIsNetworkInstall = 0;
int gHasBootPartitions = 0;
