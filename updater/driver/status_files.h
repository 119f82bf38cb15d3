// The three files the user interface reads: update log, progress record and message file.
#pragma once

#include <cstddef>
#include <ctime>

// Appends "<local time>\t<message>" to the update log. A null message does nothing.
void UPDTWriteLog(const char *szMessage);
// The same for any log file; the update log is the only product use.
void UPDTAppendLogLine(const char *szPath, const char *szMessage);
// The log's time stamp of now in local time, "YYYY/MM/DD HH:MM:SS", into buf; an empty string when the
// time cannot be converted.
void UPDTFormatLogTime(std::time_t now, char *buf, std::size_t cb);

// Writes the progress record "%c:%d:      " (value capped at 100) over the start of the progress
// file. Failures are not reported: the update must go on.
void UPDTSetProgress(char stage, int value);
void UPDTSetProgressFile(const char *szPath, char stage, int value);
// Formats the progress record into buf; returns its length.
int UPDTFormatProgress(char *buf, std::size_t cb, char stage, int value);

// Writes text at offset 0 of path under an exclusive flock, without truncating. wait = 1 retries a
// refused lock 20 times. Returns 0, -1 (cannot open or create), -2 (no lock) or -3 (write failed).
int UPDTWriteStatusFile(const char *szPath, const char *szText, int wait);

// Sets "extramsg" in the message file to the sentence. Returns KLIBCFileSetKeyValue's result
// (1 on success, -1 with the library's last error).
int UPDTSetExtraMessage(const char *szSentence);
int UPDTSetExtraMessageIn(const char *szPath, const char *szSentence);
