#pragma once
#include "file_record.h"

void ProcessChanges(const ScanList& found, KnownFileMap& current, KnownFileMap& known);

// The files whose last copy fell within the second of their last write, each
// checked again by the next pass over it (see StoreAgainIfChangedUnseen in
// change_processing.cpp). Held in memory for the life of the process; this
// forgets them all.
void ForgetCopiesToCheckAgain();

// The clock read when a copy begins (GetSystemTimeAsFileTime in the service);
// tests replace it, to put a copy in the second of a file's last write.
typedef void(WINAPI* CopyClockFunction)(LPFILETIME);
extern CopyClockFunction copyClockFunction;
