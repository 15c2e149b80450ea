#pragma once

#include <string>

// destination: the Destination setting, under which a stored copy is looked
// for where its row's localpath holds none (empty: the recorded path only).
bool PruneVersions(int maxVersions, const std::wstring& destination = std::wstring());

// The select of the rows among which one call chooses the versions it prunes.
extern const char* const selectVersionsAboveLimit;
