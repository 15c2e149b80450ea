#include "pipe_commands.h"

#include "control_thread.h"
#include "destination.h"
#include "folders.h"
#include "globals.h"
#include "log.h"
#include "password.h"
#include "pipe_framing.h"
#include "service_state.h"
#include "text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

size_t restoreBatchBytes = 16 * 1024 * 1024;

namespace {

const char* const removeFolderCommand = "REMOVE FOLDER";
const char* const listFoldersCommand = "LIST FOLDERS";
const char* const getFolderRequest = "GET FOLDER";
const char* const addFolderCommand = "ADD FOLDER";
const char* const restoreFilesCommand = "RESTORE FILES";
const char* const okReply = "OK";
const char* const errorReply = "ERROR";

const char* const removeFolderStatement = "delete from watchdirectories where directory = ?1;";
const char* const addFolderStatement = "insert into watchdirectories values( ?1, ?2 );";
#define VARN_RESTORE_COLUMNS "select localpath, path, attributes, size from filelist where "
#define VARN_RESTORE_ENTRY VARN_RESTORE_COLUMNS "self_id = ?1 and volume_id= ?2 and modificationtime= ?3"
const char* const restoreEntryStatement = VARN_RESTORE_ENTRY;
// An entry that names its stored copy: exactly that version, never another
// version of the file that shares its time (a rename or a move keeps the time).
const char* const restoreCopyStatement = VARN_RESTORE_ENTRY " and localpath= ?4";
// An entry that names a stored copy of the destination's own, by the copy's
// name alone (?4 is a backslash and the name in lower case): the row may
// record the copy where the destination was reached later, and a save by
// replacement may have passed the file's rows to another self id. lower()
// folds ASCII letters only, as the name needs.
const char* const restoreNameStatement =
    VARN_RESTORE_COLUMNS "volume_id= ?2 and modificationtime= ?3 and lower(substr(localpath, -37))= ?4";
// The same, for one row of the batch's read: the key is checked again, since
// the row may have been pruned since and its row id given to another row.
const char* const restoreRowStatement = VARN_RESTORE_ENTRY " and rowid= ?5";
const char* const restoreCopyRowStatement = VARN_RESTORE_ENTRY " and localpath= ?4 and rowid= ?5";
const char* const restoreNameRowStatement =
    VARN_RESTORE_COLUMNS "volume_id= ?2 and modificationtime= ?3 and lower(substr(localpath, -37))= ?4 and rowid= ?5";
#undef VARN_RESTORE_ENTRY
#undef VARN_RESTORE_COLUMNS
// One read of the table for a whole batch of entries: the table has no index,
// so a select by key reads every row, and one per entry would cost entries times rows.
const char* const restoreBatchStatement = "select rowid, self_id, volume_id, modificationtime, localpath from filelist";

// The stored copies' names: UUID texts, hexadecimal digits in groups of 8, 4, 4, 4 and 12.
const size_t uuidTextLength = 36;

bool IsUuidText(const std::string& text)
{
    if (text.size() != uuidTextLength)
        return false;
    for (size_t i = 0; i < uuidTextLength; ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

// Carries a failed statement of "ADD FOLDER" or "REMOVE FOLDER" to its handler.
const unsigned long databaseFailure = 3;

bool RemoveFolder(ClientControlArgs* args, HANDLE pipe, OVERLAPPED* overlapped)
{
    LogMessageA("Remove Folder command issued");
    std::string folder;
    ReadMessage(pipe, folder, overlapped);
    if (folder.empty()) {
        WriteMessage(pipe, errorReply, overlapped);
        return false;
    }
    if (args == nullptr) {
        LogMessageA("ProcessPipeMessage() NULL parameter has been passed");
        WriteMessage(pipe, errorReply, overlapped);
        return false;
    }
    sqlite3_stmt* statement = nullptr;
    try {
        lastDatabaseResult = sqlite3_prepare_v2(databaseConnection, removeFolderStatement, -1, &statement, nullptr);
        if (lastDatabaseResult != SQLITE_OK || statement == nullptr)
            throw databaseFailure;
        sqlite3_bind_text(statement, 1, folder.c_str(), -1, SQLITE_STATIC);
        lastDatabaseResult = sqlite3_step(statement);
        if (lastDatabaseResult != SQLITE_DONE)
            throw databaseFailure;
        WriteMessage(pipe, okReply, overlapped);
        sqlite3_finalize(statement);
        return true;
    } catch (unsigned long) {
        LogMessageA("Could not update database: %s", sqlite3_errmsg(databaseConnection));
        if (statement != nullptr)
            sqlite3_finalize(statement);
        WriteMessage(pipe, errorReply, overlapped);
        return false;
    }
}

void ListFolders(HANDLE pipe, OVERLAPPED* overlapped)
{
    LogMessageA("Listing folder for client");
    const uint64_t folderCount = watchDirectories.size();
    WriteMessage(pipe, FormatString("%I64u", folderCount), overlapped);
    // Every request uses up one slot, answered or not.
    for (uint64_t i = 0; i < folderCount; ++i) {
        std::string request;
        ReadMessage(pipe, request, overlapped);
        if (request == getFolderRequest)
            WriteMessage(pipe, watchDirectories[static_cast<size_t>(i)], overlapped);
    }
}

bool AddFolder(HANDLE pipe, OVERLAPPED* overlapped)
{
    std::string argument;
    ReadMessage(pipe, argument, overlapped);
    if (argument.empty()) {
        WriteMessage(pipe, errorReply, overlapped);
        return false;
    }
    std::vector<std::string> pieces;
    SplitString(pieces, argument, "\t");
    // A row without a folder could never be removed again, since "REMOVE FOLDER" refuses an empty one.
    if (pieces.size() != 2 || pieces[0].empty()) {
        WriteMessage(pipe, errorReply, overlapped);
        return false;
    }
    const std::string& folder = pieces[0];
    const std::string& user = pieces[1];
    // Stored, it would be scanned at every pass and never backed up.
    std::wstring wideFolder;
    Utf8ToWide(folder, wideFolder, CP_UTF8);
    if (const char* fault = WatchedFolderFault(wideFolder)) {
        LogMessageA("Add Folder refused %s, which could never be scanned: %s", folder.c_str(), fault);
        WriteMessage(pipe, errorReply, overlapped);
        return false;
    }
    sqlite3_stmt* statement = nullptr;
    try {
        lastDatabaseResult = sqlite3_prepare_v2(databaseConnection, addFolderStatement, -1, &statement, nullptr);
        if (lastDatabaseResult != SQLITE_OK || statement == nullptr)
            throw databaseFailure;
        sqlite3_bind_text(statement, 1, folder.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(statement, 2, user.c_str(), -1, SQLITE_STATIC);
        lastDatabaseResult = sqlite3_step(statement);
        if (lastDatabaseResult != SQLITE_DONE)
            throw databaseFailure;
        WriteMessage(pipe, okReply, overlapped);
        sqlite3_finalize(statement);
        WriteMessage(pipe, okReply, overlapped);
        return true;
    } catch (unsigned long) {
        LogMessageA("Could not write to watch directories database: %s", sqlite3_errmsg(databaseConnection));
        if (statement != nullptr)
            sqlite3_finalize(statement);
        WriteMessage(pipe, errorReply, overlapped);
        return false;
    }
}

struct StoredVersion {
    std::string localPath;  // where the stored copy lies
    std::string path;       // where the file was backed up from
    uint64_t attributes = 0;
    uint64_t size = 0;      // as the row records it
};

struct RestoreEntry {
    uint64_t selfId;
    uint64_t volumeId;
    std::string modificationTime;
    std::string storedCopy;  // the row's localpath when the entry names it; empty in the older form
    std::string copyName;    // the stored copy's UUID name in lower case when it is one of ours; else empty
};

enum VersionLookup { versionFound, noVersionMatches, lookupFailed };

// How an entry's select finds its rows: by the key alone (the older form), by
// the key and the stored copy's localpath, or by the copy's name.
enum VersionMatch { byKey, byCopy, byName };

VersionMatch FirstMatch(const RestoreEntry& entry) { return entry.storedCopy.empty() ? byKey : byCopy; }

// The entry's select with its values bound, over the whole table or (byRowId)
// for the one row bound to ?5 later; null when it could not be prepared.
sqlite3_stmt* PrepareVersionSelect(const RestoreEntry& entry, VersionMatch match, bool byRowId)
{
    static const char* const texts[3][2] = {{restoreEntryStatement, restoreRowStatement},
                                            {restoreCopyStatement, restoreCopyRowStatement},
                                            {restoreNameStatement, restoreNameRowStatement}};
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(databaseConnection, texts[match][byRowId ? 1 : 0], -1, &statement, nullptr) != SQLITE_OK ||
        statement == nullptr) {
        if (statement != nullptr)
            sqlite3_finalize(statement);
        return nullptr;
    }
    if (match != byName)
        sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(entry.selfId));
    sqlite3_bind_int64(statement, 2, static_cast<sqlite3_int64>(entry.volumeId));
    sqlite3_bind_text(statement, 3, entry.modificationTime.c_str(), -1, SQLITE_STATIC);
    if (match == byCopy)
        sqlite3_bind_text(statement, 4, entry.storedCopy.c_str(), -1, SQLITE_STATIC);
    else if (match == byName)
        sqlite3_bind_text(statement, 4, ("\\" + entry.copyName).c_str(), -1, SQLITE_TRANSIENT);
    return statement;
}

void ReadVersion(sqlite3_stmt* statement, StoredVersion& version)
{
    version.localPath = ColumnText(statement, 0);
    version.path = ColumnText(statement, 1);
    version.attributes = static_cast<uint64_t>(sqlite3_column_int64(statement, 2));
    version.size = static_cast<uint64_t>(sqlite3_column_int64(statement, 3));
}

// Finalises the statement; error takes the database's text when the lookup failed.
VersionLookup EndVersionSelect(sqlite3_stmt* statement, VersionLookup result, std::string& error)
{
    if (result == lookupFailed)
        error = sqlite3_errmsg(databaseConnection);
    sqlite3_finalize(statement);
    return result;
}

// Reads the whole table for the entry. The last matching row wins.
VersionLookup FindStoredVersion(const RestoreEntry& entry, VersionMatch match, StoredVersion& version,
                                std::string& error)
{
    sqlite3_stmt* statement = PrepareVersionSelect(entry, match, false);
    if (statement == nullptr) {
        error = sqlite3_errmsg(databaseConnection);
        return lookupFailed;
    }
    VersionLookup result = noVersionMatches;
    for (;;) {
        const int step = sqlite3_step(statement);
        if (step == SQLITE_DONE)
            break;
        if (step != SQLITE_ROW)
            return EndVersionSelect(statement, lookupFailed, error);
        ReadVersion(statement, version);
        result = versionFound;
    }
    return EndVersionSelect(statement, result, error);
}

// An exact-form entry whose copy is ours and whose row no longer records it
// under the path it names is found by the copy's name.
VersionLookup FindStoredVersion(const RestoreEntry& entry, StoredVersion& version, std::string& error)
{
    const VersionLookup lookup = FindStoredVersion(entry, FirstMatch(entry), version, error);
    if (lookup != noVersionMatches || entry.copyName.empty())
        return lookup;
    return FindStoredVersion(entry, byName, version, error);
}

// The rows of filelist that a batch's entries name, found in one read of the
// table: for each key the row ids of every matching row, for each stored copy
// named the row ids of the rows with that localpath, and for each copy of
// ours named those of the rows of its volume and time whose localpath ends in
// its name. Rows stored after the read are not seen by the batch, but for an
// older-form entry whose rows were all pruned since. Memory grows with the
// batch, not the table.
class BatchVersions {
public:
    // False when the table could not be read: each entry is then looked up on its own.
    bool Read(const std::vector<RestoreEntry>& batch);
    // entry is the batch's entry at index.
    VersionLookup Find(size_t index, const RestoreEntry& entry, StoredVersion& version, std::string& error) const;

private:
    typedef std::vector<sqlite3_int64> RowIds;  // latest first once read
    struct Moment {
        uint64_t volumeId;
        std::string modificationTime;
        bool operator<(const Moment& other) const
        {
            if (volumeId != other.volumeId)
                return volumeId < other.volumeId;
            return modificationTime < other.modificationTime;
        }
    };
    struct Key {
        uint64_t selfId;
        Moment moment;
        bool operator<(const Key& other) const
        {
            if (selfId != other.selfId)
                return selfId < other.selfId;
            return moment < other.moment;
        }
    };
    struct Rows {
        bool olderForm = false;  // an entry names no stored copy: every matching row counts
        RowIds matching;
        std::map<std::string, RowIds> byCopy;
    };
    static void Sort(RowIds& rows) { std::sort(rows.rbegin(), rows.rend()); }
    // The first of the rows that is still there; the statement is finalised.
    static VersionLookup FirstThere(sqlite3_stmt* statement, const RowIds& rows, StoredVersion& version,
                                    std::string& error);
    std::map<Key, Rows> keys_;
    std::map<Moment, std::map<std::string, RowIds>> names_;  // by the copy's name in lower case
    std::vector<const RowIds*> entryRows_;   // the rows each entry of the batch may take, by its index
    std::vector<const RowIds*> entryNames_;  // the rows it may take by its copy's name; null: none
};

bool BatchVersions::Read(const std::vector<RestoreEntry>& batch)
{
    entryRows_.reserve(batch.size());
    entryNames_.reserve(batch.size());
    for (const RestoreEntry& entry : batch) {
        const Key key = {entry.selfId, {entry.volumeId, entry.modificationTime}};
        Rows& rows = keys_[key];
        if (entry.storedCopy.empty())
            rows.olderForm = true;
        // Map elements stay where they are while others are added.
        entryRows_.push_back(entry.storedCopy.empty() ? &rows.matching : &rows.byCopy[entry.storedCopy]);
        entryNames_.push_back(entry.copyName.empty() ? nullptr : &names_[key.moment][entry.copyName]);
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(databaseConnection, restoreBatchStatement, -1, &statement, nullptr) != SQLITE_OK ||
        statement == nullptr) {
        if (statement != nullptr)
            sqlite3_finalize(statement);
        return false;
    }
    // Rows are taken here by looser tests than the select's (a value of another
    // type may pass); the select by row id decides.
    Key key = {0, {0, std::string()}};
    std::string name;
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        key.selfId = static_cast<uint64_t>(sqlite3_column_int64(statement, 1));
        key.moment.volumeId = static_cast<uint64_t>(sqlite3_column_int64(statement, 2));
        const unsigned char* time = sqlite3_column_text(statement, 3);
        if (time == nullptr)
            continue;
        key.moment.modificationTime.assign(reinterpret_cast<const char*>(time),
                                           static_cast<size_t>(sqlite3_column_bytes(statement, 3)));
        const sqlite3_int64 rowId = sqlite3_column_int64(statement, 0);
        const std::map<Key, Rows>::iterator found = keys_.find(key);
        if (found != keys_.end()) {
            Rows& rows = found->second;
            if (rows.olderForm)
                rows.matching.push_back(rowId);
            if (!rows.byCopy.empty()) {
                const std::map<std::string, RowIds>::iterator copy = rows.byCopy.find(ColumnText(statement, 4));
                if (copy != rows.byCopy.end())
                    copy->second.push_back(rowId);
            }
        }
        const std::map<Moment, std::map<std::string, RowIds>>::iterator moment = names_.find(key.moment);
        if (moment == names_.end())
            continue;
        const std::string localPath = ColumnText(statement, 4);
        if (localPath.size() <= uuidTextLength || localPath[localPath.size() - uuidTextLength - 1] != '\\')
            continue;
        name = ToLowerAscii(localPath.substr(localPath.size() - uuidTextLength));
        const std::map<std::string, RowIds>::iterator named = moment->second.find(name);
        if (named != moment->second.end())
            named->second.push_back(rowId);
    }
    sqlite3_finalize(statement);
    if (step != SQLITE_DONE) {
        entryRows_.clear();
        entryNames_.clear();
        keys_.clear();
        names_.clear();
        return false;
    }
    // Latest first, once for the batch: an entry takes the first of its rows that is still there.
    for (std::map<Key, Rows>::iterator rows = keys_.begin(); rows != keys_.end(); ++rows) {
        Sort(rows->second.matching);
        for (std::map<std::string, RowIds>::iterator copy = rows->second.byCopy.begin();
             copy != rows->second.byCopy.end(); ++copy)
            Sort(copy->second);
    }
    for (std::map<Moment, std::map<std::string, RowIds>>::iterator moment = names_.begin(); moment != names_.end();
         ++moment)
        for (std::map<std::string, RowIds>::iterator named = moment->second.begin(); named != moment->second.end();
             ++named)
            Sort(named->second);
    return true;
}

VersionLookup BatchVersions::FirstThere(sqlite3_stmt* statement, const RowIds& rows, StoredVersion& version,
                                        std::string& error)
{
    for (const sqlite3_int64 rowId : rows) {
        sqlite3_bind_int64(statement, 5, rowId);
        const int step = sqlite3_step(statement);
        if (step == SQLITE_ROW) {
            ReadVersion(statement, version);
            return EndVersionSelect(statement, versionFound, error);
        }
        if (step != SQLITE_DONE)
            return EndVersionSelect(statement, lookupFailed, error);
        sqlite3_reset(statement);
    }
    return EndVersionSelect(statement, noVersionMatches, error);
}

// The row the entry would take from a read of the whole table: the last
// matching one. A row pruned since the batch's read gives way to the one before it.
VersionLookup BatchVersions::Find(size_t index, const RestoreEntry& entry, StoredVersion& version,
                                  std::string& error) const
{
    const RowIds* const named = entryNames_[index];
    for (const VersionMatch match : {FirstMatch(entry), byName}) {
        if (match == byName && named == nullptr)
            break;
        const RowIds& candidates = match == byName ? *named : *entryRows_[index];
        if (candidates.empty())
            continue;
        sqlite3_stmt* statement = PrepareVersionSelect(entry, match, true);
        if (statement == nullptr) {
            error = sqlite3_errmsg(databaseConnection);
            return lookupFailed;
        }
        const VersionLookup lookup = FirstThere(statement, candidates, version, error);
        // Every row read for an older-form entry was pruned since; a pass that
        // moved the file stored it again under the same key. So the table is
        // read as it is now, as a read at the entry's turn would. An exact-form
        // entry names one stored copy, whose row is gone, unless its name finds it.
        if (lookup == noVersionMatches && match == byKey)
            return FindStoredVersion(entry, byKey, version, error);
        if (lookup != noVersionMatches)
            return lookup;
    }
    return noVersionMatches;
}

// Where a stored path lands under the chosen folder: a drive path without its
// drive letter and colon, a share path \\server\share\... as server\share\...,
// joined to the folder by one backslash (a drive root such as D:\ brings its own).
std::wstring RestoreTarget(const std::wstring& targetRoot, const std::string& storedPath)
{
    const bool share = storedPath.size() > 2 && storedPath[0] == '\\' && storedPath[1] == '\\';
    std::string rest = storedPath.substr(share ? 1 : 2);
    if (!targetRoot.empty() && targetRoot.back() == L'\\' && !rest.empty() && rest[0] == '\\')
        rest.erase(0, 1);
    std::wstring relativePath;
    Utf8ToWide(rest, relativePath, CP_UTF8);
    return targetRoot + relativePath;
}

// The UUID name of a stored copy of the destination's own, in lower case: the
// path's last three pieces are the service's folder (ASCII letters in any
// case), a machine folder and a UUID text. Empty for any other path: such an
// entry is matched by its whole path only.
std::string OwnCopyName(const std::string& storedCopy)
{
    const size_t nameStart = storedCopy.rfind('\\') + 1;
    if (nameStart == 0 || !IsUuidText(storedCopy.substr(nameStart)))
        return std::string();
    const size_t machineSlash = nameStart - 1;
    const size_t machineStart = machineSlash == 0 ? std::string::npos : storedCopy.rfind('\\', machineSlash - 1);
    if (machineStart == std::string::npos || machineStart + 1 == machineSlash)
        return std::string();
    const size_t storeStart = machineStart == 0 ? 0 : storedCopy.rfind('\\', machineStart - 1) + 1;
    if (ToLowerAscii(storedCopy.substr(storeStart, machineStart - storeStart)) != ToLowerAscii(serviceNameA))
        return std::string();
    return ToLowerAscii(storedCopy.substr(nameStart));
}

// The volume id message: the number, then, from a control centre that names
// the exact version, a tab and the stored copy's localpath. The number is read
// as before, so the older form (the number alone) restores as it always did.
RestoreEntry ParseRestoreEntry(const std::string& selfIdText, const std::string& volumeIdText,
                               const std::string& modificationTime)
{
    RestoreEntry entry;
    entry.selfId = std::strtoull(selfIdText.c_str(), nullptr, 10);
    entry.volumeId = std::strtoull(volumeIdText.c_str(), nullptr, 10);
    entry.modificationTime = modificationTime;
    const size_t tab = volumeIdText.find('\t');
    if (tab != std::string::npos)
        entry.storedCopy = volumeIdText.substr(tab + 1);
    entry.copyName = OwnCopyName(entry.storedCopy);
    return entry;
}

// What of a request is still to be taken off the pipe.
struct PendingEntries {
    uint64_t left;        // a negative count reads as a huge number: the client's close then ends the request
    bool counted;         // false for a negative count, which announced no number of entries
    uint64_t unread = 0;  // set when a read failed: the entries still owed then, the one cut off included
    // The entries not yet read that were announced, and so can be said to be dropped.
    uint64_t Announced() const { return counted ? left : 0; }
};

// A stop drops the entries taken but not copied and those announced but not yet read.
void LogStop(size_t notCopied, const PendingEntries& pending)
{
    LogMessageA("Stop requested. Restore aborted, %I64u entries dropped.",
                static_cast<uint64_t>(notCopied) + pending.Announced());
}

// A stop while entries are taken: those taken and those announced but not yet read are dropped.
bool DropOnStop(PendingEntries& pending, std::vector<RestoreEntry>& batch)
{
    LogStop(batch.size(), pending);
    pending.left = 0;
    batch.clear();
    return false;
}

// Takes entries off the pipe until none is left or the entries taken hold
// restoreBatchBytes. A read that fails (the client has gone, the per-message
// bound) leaves none: no more will come; unread then counts the entries still
// owed. False on a stop, also one that cut a read off: a client that writes as
// fast as it can never makes a read wait, so the stop byte is tested here,
// before each entry, and the request is dropped at once.
bool TakeRestoreEntries(HANDLE pipe, OVERLAPPED* overlapped, PendingEntries& pending,
                        std::vector<RestoreEntry>& batch)
{
    size_t held = 0;
    while (pending.left > 0 && held < restoreBatchBytes) {
        if (StopRequested())
            return DropOnStop(pending, batch);
        std::string selfIdText, volumeIdText, modificationTime;
        if (!ReadMessage(pipe, selfIdText, overlapped) || !ReadMessage(pipe, volumeIdText, overlapped) ||
            !ReadMessage(pipe, modificationTime, overlapped)) {
            // A read the stop cut off: the entry it was reading is dropped with the others.
            if (StopRequested())
                return DropOnStop(pending, batch);
            pending.unread = pending.left;
            pending.left = 0;
            return true;
        }
        --pending.left;
        const RestoreEntry entry = ParseRestoreEntry(selfIdText, volumeIdText, modificationTime);
        held += sizeof(RestoreEntry) + entry.modificationTime.size() + entry.storedCopy.size() + entry.copyName.size();
        batch.push_back(entry);
    }
    return true;
}

// The entry as the lines that say it was not restored name it.
std::string EntryName(const RestoreEntry& entry)
{
    std::string name = FormatString("self id %I64u, volume id %I64u, modificationtime %s", entry.selfId,
                                    entry.volumeId, entry.modificationTime.c_str());
    if (!entry.storedCopy.empty())
        name += ", stored copy " + entry.storedCopy;
    return name;
}

// versions null: the entry is looked up on its own; else it is the batch's entry at index.
// copies finds the stored copy where the destination is reached now.
void RestoreOneEntry(const std::wstring& targetRoot, const RestoreEntry& entry, const BatchVersions* versions,
                     size_t index, const StoredCopies& copies)
{
    LogMessageA("Self id %I64u, volume id %I64u, modificationtime %s", entry.selfId, entry.volumeId,
                entry.modificationTime.c_str());
    if (!entry.storedCopy.empty())
        LogMessageA("%s", ("Stored copy named is " + entry.storedCopy).c_str());
    StoredVersion version;
    std::string error;
    const VersionLookup lookup =
        versions != nullptr ? versions->Find(index, entry, version, error) : FindStoredVersion(entry, version, error);
    if (lookup == lookupFailed) {
        LogMessageA("Could not look up the stored version of %s: %s. It is not restored.", EntryName(entry).c_str(),
                    error.c_str());
        return;
    }
    if (lookup == noVersionMatches) {
        LogMessageA("No stored version matches %s. It is not restored.", EntryName(entry).c_str());
        return;
    }
    LogMessageA("Original path is %s", version.path.c_str());
    if (version.path.size() < 2) {
        LogMessageA("The stored version of %s has no path to restore to. It is not restored.",
                    EntryName(entry).c_str());
        return;
    }
    RestoreFile(copies.Find(version.localPath), RestoreTarget(targetRoot, version.path), version.attributes, version.size,
                targetRoot.size());
}

// False when a stop came: the entries not yet restored are dropped.
bool RestoreBatch(const std::wstring& targetRoot, const std::vector<RestoreEntry>& batch,
                  const PendingEntries& pending, const StoredCopies& copies)
{
    BatchVersions versions;
    // A table that cannot be read at once (another program's lock) is read for each entry, as it always was.
    const bool read = versions.Read(batch);
    for (size_t i = 0; i < batch.size(); ++i) {
        if (StopRequested()) {
            LogStop(batch.size() - i, pending);
            return false;
        }
        RestoreOneEntry(targetRoot, batch[i], read ? &versions : nullptr, i, copies);
    }
    return true;
}

void RestoreFiles(HANDLE pipe, OVERLAPPED* overlapped)
{
    // A target or count that did not arrive whole names nothing to act on.
    std::string targetFolder, countText;
    if (!ReadMessage(pipe, targetFolder, overlapped) || !ReadMessage(pipe, countText, overlapped))
        return;
    std::wstring targetRoot;
    Utf8ToWide(targetFolder, targetRoot, CP_UTF8);
    targetRoot = MakeLongPath(targetRoot);

    const long long count = std::strtoll(countText.c_str(), nullptr, 10);
    PendingEntries pending = {static_cast<uint64_t>(count), count >= 0};
    // The first batch is taken off the pipe before the share is connected or
    // anything is copied, so the client's writes of a request of up to
    // restoreBatchBytes never wait for copies; those of a larger one wait
    // while each batch is copied. The count comes from the client, so nothing
    // is set aside for it: entries are held as they arrive.
    std::vector<RestoreEntry> batch;
    if (!TakeRestoreEntries(pipe, overlapped, pending, batch))
        return;

    std::wstring destination, user, password;
    ReadRegistryValue(SettingsKey(), destinationValueName, destination);
    ReadRegistryValue(SettingsKey(), usernameValueName, user);
    ReadRegistryValue(SettingsKey(), passwordValueName, password);
    DecryptPassword(password);
    if (destination.empty()) {
        // Nothing is stored anywhere the service could name; the service itself goes on.
        LogMessageA("Service not configured. Restore aborted.");
        return;
    }
    NetworkDestination source;
    source.Connect(destination, user, password);
    const StoredCopies copies(destination);
    while (RestoreBatch(targetRoot, batch, pending, copies) && pending.left > 0) {
        batch.clear();
        if (!TakeRestoreEntries(pipe, overlapped, pending, batch))
            break;
    }
    // Said once the entries that did come are done, after their lines.
    // A negative count announced no number of entries, so none can be said to be missing.
    if (pending.unread > 0 && !pending.counted)
        LogMessageA("The restore request gave a negative count, %s: its entries were taken until the client "
                    "stopped sending them.",
                    countText.c_str());
    else if (pending.unread > 0)
        LogMessageA("The restore request ended before all its entries were read. Restore aborted, %I64u entries "
                    "dropped.",
                    pending.unread);
    source.Disconnect();
}

}  // namespace

bool ProcessPipeMessage(ClientControlArgs* args, HANDLE pipe, OVERLAPPED* overlapped)
{
    LogMessageA("Processing client message from pipe");
    std::string command;
    ReadMessage(pipe, command, overlapped);
    bool result = false;
    if (command == removeFolderCommand) {
        return RemoveFolder(args, pipe, overlapped);
    } else if (command == listFoldersCommand) {
        ListFolders(pipe, overlapped);
        result = true;
    } else if (command == addFolderCommand) {
        return AddFolder(pipe, overlapped);
    } else if (command == restoreFilesCommand) {
        RestoreFiles(pipe, overlapped);
        result = true;
    }
    LogMessageA("Finished processing client message from pipe");
    return result;
}
