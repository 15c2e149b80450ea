#pragma once
// The filelist rows of the backup pass.
#include "file_record.h"

bool LoadKnownFiles(KnownFileMap& known, std::string folder);
bool InsertFileRow(FileRecord record);
bool DeleteFileRows(uint64_t selfId, uint64_t volumeId);

// A stored copy found under the destination by another path than its row
// records (the same backup folder reached by another drive letter or share
// name): the row then names where the copy lies.
struct StoredCopyPlace {
    int64_t rowId;
    std::string recorded;  // the row's localpath until now
    std::string found;
};
// In one transaction; false (logged) when they could not be written: the rows
// keep their paths, and the copies are looked for again.
bool RecordStoredCopyPlaces(const std::vector<StoredCopyPlace>& places);
// Gives every row of the entry (selfId, volumeId) to another file of that
// volume: its index and parent become newSelfId and newParentId.
bool TakeOverFileRows(uint64_t selfId, uint64_t volumeId, uint64_t newSelfId, uint64_t newParentId);
// Adds the record's row and gives it the rows of every gone entry, in one
// transaction: either the file has its row and their versions, or neither.
bool InsertFileRowTakingOver(const FileRecord& record, const std::vector<FileRecord>& gone);
