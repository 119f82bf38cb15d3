// The updater's command line: options into the process-wide settings and the per-run choices.
#pragma once

#include "updater.h"

// Choices of one run besides the process-wide settings.
struct UPDT_COMMAND_LINE {
  UPDT_RUN_OPTIONS run;
  int fRecoverCheck;        // -a
  int fDiskCheck;           // -d
  int fCompatibilityCheck;  // -p
  int fHookPre;             // -k pre
  int fHookPost;            // -k post
  char szRecoverRoot[32];   // -a argument
};

enum class UPDTParseResult { kRun, kHelp, kInvalid };

// Resets gszLang, gszVolumePath and gIsGroupUpdate to their defaults and *cl to no choices, then applies the options
// in command-line order (a later option that writes the same setting wins). -h ends the parse at
// once. An option the updater does not handle, a missing argument or a -k other than "pre"/"post"
// is logged and gives kInvalid; string arguments are cut to their buffers (a volume to 31 characters).
// gIsEmmcBoot must be known before (-g depends on it).
UPDTParseResult UPDTParseCommandLine(int argc, char **argv, UPDT_COMMAND_LINE *cl);

// The banner and the usage lines, on standard output.
void UPDTPrintUsage();
