// The edits that the cluster hooks make to the peer's message handler script, for tests.
#pragma once

// GNU sed commands that insert the new branches before the matching case labels.
extern const char kHAUpdtPreEdit[];
extern const char kHAPatchCheckEdit[];
// A line that each inserted branch carries, by which an edited script is recognised.
extern const char kHAUpdtPreMarker[];
extern const char kHAPatchCheckMarker[];
