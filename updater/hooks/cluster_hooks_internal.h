// The edits that the cluster hooks make to the peer's message handler script, and the readers of what
// the cluster's programs and files answer, for tests.
#pragma once

#include <cstddef>
#include <cstdio>

// GNU sed commands that insert the new branches before the matching case labels.
extern const char kHAUpdtPreEdit[];
extern const char kHAPatchCheckEdit[];
// A line that each inserted branch carries, by which an edited script is recognised.
extern const char kHAUpdtPreMarker[];
extern const char kHAPatchCheckMarker[];

// The first word of a line of zarnha's answer (blanks around it skipped) into word, cut to cbWord - 1
// characters. false when the line holds no word.
bool HAIFirstWord(const char *szLine, char *word, std::size_t cbWord);
// Drops one line end ("\n" or "\r\n") from the peer's address line, in place; true when what remains
// is an address rsync can take as a host (not empty, no blanks or control characters).
bool HAIPeerAddress(char *szLine);
// True when a line of in (read in pieces of at most 1023 bytes) holds szMarker.
bool HAIStreamHasMarker(FILE *in, const char *szMarker);
// The local KPTI setting in the web API's answer (data.enable_spectre_meltdown_mitigation, a
// boolean): 1 enabled, 0 disabled, -1 when the answer holds no such member.
int HAIKPTISettingOf(const char *szAnswer);
// True when the peer's response file says "success": true.
bool HAIResponseSucceeded(const char *szResponse);
