/*
 * Reads and writes the filelist rows of the backup pass. LoadKnownFiles fills a KnownFileMap,
 * keyed by volume and file index, with the rows of one watched folder while holding fileRowsLock.
 * InsertFileRow adds one row, and the identity changes go through ChangeEntryRows, which leaves
 * its result in lastDatabaseResult. InsertFileRowTakingOver and RecordStoredCopyPlaces group their
 * writes into one transaction each and roll back on any failure. Unsigned 64-bit numbers are bound
 * as signed integers (Signed) and read back through ColumnNumber, so every value round-trips bit
 * for bit.
 */
#include "file_rows.h"

#include <initializer_list>

#include "log.h"
#include "service_state.h"
#include "text.h"
#include "timestamp.h"

namespace {

// ?1 is the folder itself, ?2 everything below it; both literal patterns
// (LiteralLikePattern), so that only ASCII case is loose, as in the file system.
const char* const selectKnownFilesStatement =
    "select path, attributes, parentid, self_id, modificationtime, size, volume_id, localpath, rowid from filelist "
    "where path like ?1 escape '^' or path like ?2 escape '^'";
// Nine values in column order: path, a single space, attributes, parent id, self id, stamp, size,
// volume id, localpath (see the binds in InsertFileRow).
const char* const insertFileStatement = "insert into filelist values( ?1, ?2, ?3, ?4, ?5, ?6,?7, ?8, ?9);";
// Bound rather than written as decimal text: a self id of 2^63 or more is
// stored as a negative integer, which unsigned text would never match.
const char* const deleteFileStatement = "delete from filelist where self_id = ?1 and volume_id = ?2";
// Matches only while the row still holds the recorded localpath, so a row changed since keeps its
// newer value; a row that no longer matches is left alone and the step still ends in SQLITE_DONE.
const char* const storedCopyPlaceStatement = "update filelist set localpath = ?1 where rowid = ?2 and localpath = ?3";
const char* const takeOverFileStatement =
    "update filelist set self_id = ?1, parentid = ?2 where self_id = ?3 and volume_id = ?4";

// The inverse of Signed: a stored -1 comes back as 2^64-1.
uint64_t ColumnNumber(sqlite3_stmt* statement, int column)
{
    return static_cast<uint64_t>(sqlite3_column_int64(statement, column));
}

sqlite3_int64 Signed(uint64_t value) { return static_cast<sqlite3_int64>(value); }

}  // namespace

// known is cleared first, so after a failed step it may hold the rows read before it. The result
// is true only when stepping reached SQLITE_DONE. An empty folder prepares nothing and returns
// false with known empty. Rows that share an identity overwrite each other, and the last one read
// is kept.
bool LoadKnownFiles(KnownFileMap& known, std::string folder)
{
    bool result = false;
    EnterCriticalSection(&fileRowsLock);
    known.clear();
    // The rows of the folder itself and of what lies below it, and no others: a
    // sibling whose name merely begins with the folder's (C:\watch and
    // C:\watched) has rows of its own. A drive root D:\ already ends in the
    // separator. An empty text names no folder and claims no row.
    const std::string below = folder.empty() || folder[folder.size() - 1] == '\\' ? folder : folder + "\\";
    const std::string itself = LiteralLikePattern(folder);
    const std::string pattern = LiteralLikePattern(below) + "%";

    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    if (!folder.empty()) {
        LogMessageA("Path wildcard is %s", pattern.c_str());
        if (sqlite3_prepare_v2(databaseConnection, selectKnownFilesStatement, -1, &statement, &tail) != SQLITE_OK)
            statement = nullptr;
    }
    if (statement != nullptr) {
        // SQLITE_STATIC holds because itself and pattern outlive the statement, which is finalised
        // within this scope.
        sqlite3_bind_text(statement, 1, itself.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(statement, 2, pattern.c_str(), -1, SQLITE_STATIC);
        int step;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            FileRecord record;
            record.path = ColumnText(statement, 0);
            std::vector<std::string> pieces;
            // The name is the last backslash-separated piece of the stored path, matching how the
            // walk names an entry.
            SplitString(pieces, record.path, "\\");
            if (!pieces.empty())
                record.name = pieces.back();
            record.attributes = static_cast<uint32_t>(ColumnNumber(statement, 1));
            record.parentId = ColumnNumber(statement, 2);
            record.selfId = ColumnNumber(statement, 3);
            // Rows keep whole seconds, so exactLastWrite stays zero in a record built here.
            record.lastWrite = StampToFileTime(ColumnText(statement, 4));
            record.size = ColumnNumber(statement, 5);
            record.volumeId = ColumnNumber(statement, 6);
            record.localPath = ColumnText(statement, 7);
            record.rowId = sqlite3_column_int64(statement, 8);
            known[IdentityOf(record)] = record;
        }
        if (step == SQLITE_DONE) {
            result = true;
        } else {
            LogMessageA("Could not read from the database: %d", step);
        }
        sqlite3_finalize(statement);
    }
    LeaveCriticalSection(&fileRowsLock);
    LogMessageA("Got back %u items", static_cast<unsigned>(known.size()));
    return result;
}

bool InsertFileRow(FileRecord record)
{
    // The whole-second stamp, as StampToFileTime reads it back in LoadKnownFiles, converted to
    // narrow text.
    const std::string stamp = FormatString("%S", FileTimeToStamp(record.lastWrite).c_str());
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int prepared = sqlite3_prepare_v2(databaseConnection, insertFileStatement, -1, &statement, &tail);
    LogMessageA("Attempting to add %s to file list", record.path.c_str());
    if (prepared != SQLITE_OK || statement == nullptr)
        return false;

    sqlite3_bind_text(statement, 1, record.path.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(statement, 2, " ", -1, SQLITE_STATIC);
    sqlite3_bind_int64(statement, 3, static_cast<sqlite3_int64>(record.attributes));
    sqlite3_bind_int64(statement, 4, Signed(record.parentId));
    sqlite3_bind_int64(statement, 5, Signed(record.selfId));
    sqlite3_bind_text(statement, 6, stamp.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(statement, 7, Signed(record.size));
    sqlite3_bind_int64(statement, 8, Signed(record.volumeId));
    sqlite3_bind_text(statement, 9, record.localPath.c_str(), -1, SQLITE_STATIC);

    const int step = sqlite3_step(statement);
    sqlite3_finalize(statement);
    // The statement is already finalised, so a failure here leaves no row and nothing to clean up.
    if (step != SQLITE_DONE) {
        LogMessageA("Could not add file to the database: %d", step);
        return false;
    }
    return true;
}

// Runs one statement that changes the rows of an entry, its numbers bound in
// order to ?1, ?2, ...; a failure is logged with failureLine and the library's text.
static bool ChangeEntryRows(const char* text, std::initializer_list<uint64_t> numbers, const char* failureLine)
{
    sqlite3_stmt* statement = nullptr;
    // SQLITE_DONE is turned into SQLITE_OK, so callers see SQLITE_OK on success. A statement that
    // matched no row still counts as success.
    lastDatabaseResult = sqlite3_prepare_v2(databaseConnection, text, -1, &statement, nullptr);
    if (lastDatabaseResult == SQLITE_OK && statement != nullptr) {
        int parameter = 0;
        for (uint64_t number : numbers)
            sqlite3_bind_int64(statement, ++parameter, Signed(number));
        lastDatabaseResult = sqlite3_step(statement);
        if (lastDatabaseResult == SQLITE_DONE)
            lastDatabaseResult = SQLITE_OK;
    } else if (lastDatabaseResult == SQLITE_OK) {
        // A prepare that reports success but yields no statement (for example, text with no
        // statement in it) is turned into an error.
        lastDatabaseResult = SQLITE_ERROR;
    }
    if (lastDatabaseResult != SQLITE_OK) {
        // A copy of the library's text lives in databaseErrorText only for the log line and is
        // freed straight after.
        databaseErrorText = sqlite3_mprintf("%s", sqlite3_errmsg(databaseConnection));
        LogMessageA(failureLine, databaseErrorText != nullptr ? databaseErrorText : "");
        sqlite3_free(databaseErrorText);
        databaseErrorText = nullptr;
    }
    sqlite3_finalize(statement);
    return lastDatabaseResult == SQLITE_OK;
}

bool DeleteFileRows(uint64_t selfId, uint64_t volumeId)
{
    return ChangeEntryRows(deleteFileStatement, {selfId, volumeId}, "Could not access watch directories database: %s");
}

bool TakeOverFileRows(uint64_t selfId, uint64_t volumeId, uint64_t newSelfId, uint64_t newParentId)
{
    return ChangeEntryRows(takeOverFileStatement, {newSelfId, newParentId, selfId, volumeId},
                           "Could not pass stored versions to another file in the filelist table: %s");
}

bool InsertFileRowTakingOver(const FileRecord& record, const std::vector<FileRecord>& gone)
{
    // Taken at once for writing, so that the commit never meets a writer that
    // came between.
    if (sqlite3_exec(databaseConnection, "begin immediate", nullptr, nullptr, nullptr) != SQLITE_OK) {
        LogMessageA("Could not add file to the database: %d", sqlite3_errcode(databaseConnection));
        return false;
    }
    // The new row goes in first. Then each gone entry's rows are handed to the record's self id
    // and parent id. The first failure stops the loop, and the rollback then undoes the insert as
    // well.
    bool done = InsertFileRow(record);
    for (size_t i = 0; done && i < gone.size(); ++i)
        done = TakeOverFileRows(gone[i].selfId, gone[i].volumeId, record.selfId, record.parentId);
    if (done && sqlite3_exec(databaseConnection, "commit", nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    if (done)
        LogMessageA("Could not add file to the database: %d", sqlite3_errcode(databaseConnection));
    // The rollback runs only while a transaction is still open, since a failed step or commit may
    // already have ended it.
    if (!sqlite3_get_autocommit(databaseConnection))
        sqlite3_exec(databaseConnection, "rollback", nullptr, nullptr, nullptr);
    return false;
}

bool RecordStoredCopyPlaces(const std::vector<StoredCopyPlace>& places)
{
    // An empty list opens no transaction.
    if (places.empty())
        return true;
    // One commit for them all, as one per row would cost a journal each.
    if (sqlite3_exec(databaseConnection, "begin", nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    sqlite3_stmt* statement = nullptr;
    bool done = sqlite3_prepare_v2(databaseConnection, storedCopyPlaceStatement, -1, &statement, nullptr) == SQLITE_OK &&
                statement != nullptr;
    // The single prepared statement is reused: each place binds its three values, steps, and is
    // reset. The first failed step stops the loop, and the rollback below undoes the places
    // already written.
    for (size_t i = 0; done && i < places.size(); ++i) {
        sqlite3_bind_text(statement, 1, places[i].found.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(statement, 2, places[i].rowId);
        sqlite3_bind_text(statement, 3, places[i].recorded.c_str(), -1, SQLITE_STATIC);
        done = sqlite3_step(statement) == SQLITE_DONE;
        sqlite3_reset(statement);
    }
    // The statement is finalised on every path; finalising a null statement does nothing.
    sqlite3_finalize(statement);
    if (done && sqlite3_exec(databaseConnection, "commit", nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    if (!sqlite3_get_autocommit(databaseConnection))
        sqlite3_exec(databaseConnection, "rollback", nullptr, nullptr, nullptr);
    // The count logged is that of all the places, because the rollback leaves none of them
    // written.
    LogMessageA("Could not record where %u stored copies lie now: %s", static_cast<unsigned>(places.size()),
                sqlite3_errmsg(databaseConnection));
    return false;
}
