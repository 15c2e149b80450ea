#pragma once
// The filelist rows of the backup pass.
#include "file_record.h"

bool LoadKnownFiles(KnownFileMap& known, std::string folder);
bool InsertFileRow(FileRecord record);
bool DeleteFileRows(uint64_t selfId, uint64_t volumeId);
// Gives every row of the entry (selfId, volumeId) to another file of that
// volume: its index and parent become newSelfId and newParentId.
bool TakeOverFileRows(uint64_t selfId, uint64_t volumeId, uint64_t newSelfId, uint64_t newParentId);
