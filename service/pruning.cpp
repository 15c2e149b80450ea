#include "pruning.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "destination.h"
#include "folders.h"
#include "log.h"
#include "service_state.h"
#include "text.h"

// Every row of each file above the limit, a file's rows together in the order
// they were stored. filelist has no INTEGER PRIMARY KEY, so every insert gets
// a rowid one above the largest in the table, whatever was deleted before
// (nothing in the system writes rowids or vacuums): rowid order is the order
// of storing. One grouping of the table finds the files, one scan their rows.
const char* const selectVersionsAboveLimit =
    "select localpath, self_id, volume_id, modificationtime, size from filelist where (self_id, volume_id) in "
    "(select self_id, volume_id from filelist group by self_id, volume_id having count(*) > ?1) "
    "order by self_id, volume_id, rowid";

static const char* const deleteVersionRow =
    "delete from filelist where localpath=?1 and self_id=?2 and volume_id=?3 and modificationtime=?4";

namespace {

struct SelectedVersion {
    std::string localPath;
    int64_t selfId;
    int64_t volumeId;
    std::string modificationTime;
    int64_t size;
};

enum CopyOutcome { copyRemoved, copyMissing, copyKept };

enum VersionOutcome { versionRemoved, versionKept, rowRefused };

}  // namespace

static std::wstring CopyFolder(const std::wstring& copyPath)
{
    const size_t slash = copyPath.find_last_of(L'\\');
    return slash == std::wstring::npos ? std::wstring() : copyPath.substr(0, slash);
}

// The machine folder holding a stored copy can be seen: with a share away or a
// drive gone every copy would look missing.
static bool CopyFolderReachable(const std::wstring& copyPath)
{
    const std::wstring folder = CopyFolder(copyPath);
    return !folder.empty() && FolderThere(folder);
}

namespace {

// Whether a row's copy lies where it can be reached now: the folder of the
// copy that StoredCopies::Find gives is there. Each folder is looked at once a
// call.
class CopyReach {
public:
    explicit CopyReach(const StoredCopies& copies) : copies_(copies) {}

    bool operator()(const std::string& recorded)
    {
        std::wstring path;
        Utf8ToWide(recorded, path, CP_UTF8);
        // With the recorded folder there, Find gives the recorded path or a
        // copy under the destination, which is there: no file need be looked at.
        if (FolderReached(path))
            return true;
        const std::wstring there = copies_.AtDestination(recorded);
        return !there.empty() && FolderReached(there);
    }

private:
    bool FolderReached(const std::wstring& copyPath)
    {
        const std::wstring folder = CopyFolder(copyPath);
        std::map<std::wstring, bool>::const_iterator known = folders_.find(folder);
        if (known == folders_.end())
            known = folders_.insert(std::make_pair(folder, CopyFolderReachable(copyPath))).first;
        return known->second;
    }

    const StoredCopies& copies_;
    std::map<std::wstring, bool> folders_;
};

}  // namespace

// The row of one file (its rows in the order they were stored) that a call
// removes, if any. Two rows describe the same version when their size and
// last-write time agree (a rename, a restore, a new destination store the
// version again): the older copy of such a version goes first, and only when
// there is none the version stored earliest. The version stored last, which is
// what the file holds now, thus always stays, whatever its last-write time.
// A copy that cannot be reached (an old destination gone, a share away)
// neither counts nor goes, nor makes another copy of its version the older one,
// so the limit holds at the destination in use; once it can be reached again
// it counts, and goes when the file is still above the limit.
static const SelectedVersion* VersionToRemove(const std::vector<SelectedVersion>& rows, size_t limit,
                                              CopyReach& reachable, size_t& passedOver)
{
    std::vector<const SelectedVersion*> reached;
    for (const SelectedVersion& row : rows) {
        if (reachable(row.localPath))
            reached.push_back(&row);
        else
            ++passedOver;
    }
    if (reached.size() <= limit)
        return nullptr;
    std::map<std::pair<int64_t, std::string>, size_t> lastCopy;
    for (size_t i = 0; i < reached.size(); ++i)
        lastCopy[std::make_pair(reached[i]->size, reached[i]->modificationTime)] = i;
    for (size_t i = 0; i < reached.size(); ++i)
        if (lastCopy[std::make_pair(reached[i]->size, reached[i]->modificationTime)] > i)
            return reached[i];
    return reached.front();
}

// A stored copy keeps the attributes of its source, so a read-only source gives
// a read-only copy: it is made writable for its deletion and gets its
// attributes back if it still cannot go.
static CopyOutcome DeleteVersionCopy(const std::wstring& path, DWORD& code)
{
    code = 0;
    if (DeleteFileW(path.c_str()))
        return copyRemoved;
    code = GetLastError();
    if (code == ERROR_ACCESS_DENIED) {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
            !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            const DWORD writable = attributes & ~FILE_ATTRIBUTE_READONLY;
            if (SetFileAttributesW(path.c_str(), writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL)) {
                if (DeleteFileW(path.c_str()))
                    return copyRemoved;
                code = GetLastError();
                SetFileAttributesW(path.c_str(), attributes);
            }
        }
    }
    if (code == ERROR_FILE_NOT_FOUND && CopyFolderReachable(path))
        return copyMissing;
    return copyKept;
}

// A version's copy goes only while the service holds the database for its row
// too: one short exclusive transaction per version, taken with the
// connection's busy wait. A reader holding the file past that wait (the
// control centre listing files) thus leaves the copy and its row both in
// place, instead of a row the control centre lists and cannot restore.
// Statements the pipe thread runs on the shared connection meanwhile join the
// transaction and are committed with it.
static bool BeginVersionRemoval()
{
    return sqlite3_exec(databaseConnection, "begin exclusive", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// False when the transaction could not be committed; the shared connection is
// never left inside it.
static bool EndVersionRemoval()
{
    if (sqlite3_exec(databaseConnection, "commit", nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    if (!sqlite3_get_autocommit(databaseConnection))
        sqlite3_exec(databaseConnection, "rollback", nullptr, nullptr, nullptr);
    return false;
}

// The copy, then the row. Only a failure of the database itself (or a crash)
// can still come between them; the row then stays, and the next pass finds
// its copy missing and removes it.
static VersionOutcome RemoveVersion(sqlite3_stmt* remove, const SelectedVersion& version,
                                    const StoredCopies& copies)
{
    const std::wstring path = copies.Find(version.localPath);
    DWORD code = 0;
    const CopyOutcome outcome = DeleteVersionCopy(path, code);
    LogMessageW(L"Deleting file %s", path.c_str());
    if (outcome == copyKept) {
        LogMessageW(L"Could not delete file %s", path.c_str());
        LogMessageW(L"Extended error code %lu (%s)", code, Win32ErrorTextW(code).c_str());
        return versionKept;
    }
    if (outcome == copyMissing)
        LogMessageW(L"PruneVersions() The stored copy %s is missing, its row is removed", path.c_str());
    sqlite3_bind_text(remove, 1, version.localPath.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(remove, 2, version.selfId);
    sqlite3_bind_int64(remove, 3, version.volumeId);
    sqlite3_bind_text(remove, 4, version.modificationTime.c_str(), -1, SQLITE_STATIC);
    const int result = sqlite3_step(remove);
    sqlite3_reset(remove);
    sqlite3_clear_bindings(remove);
    return result == SQLITE_DONE ? versionRemoved : rowRefused;
}

bool PruneVersions(int maxVersions, const std::wstring& destination)
{
    // A limit below 1 would take the last stored version of every file: the
    // newest version is always kept.
    if (maxVersions < 1)
        maxVersions = 1;
    LogMessageA("Max Versions is %d", maxVersions);

    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(databaseConnection, selectVersionsAboveLimit, -1, &select, nullptr) != SQLITE_OK ||
        select == nullptr) {
        sqlite3_finalize(select);
        return true;
    }
    sqlite3_bind_int(select, 1, maxVersions);

    // The whole selection is read before anything is deleted, so the select
    // never sees its own deletions. A file is decided once its last row is
    // read: when the next file's first comes, or at the end. One whose rows a
    // failed read cut short waits for a later pass.
    const StoredCopies copies(destination);
    CopyReach reachable(copies);
    size_t passedOver = 0;
    std::vector<SelectedVersion> selected;
    std::vector<SelectedVersion> fileRows;
    const auto decideFile = [&]() {
        const SelectedVersion* chosen =
            VersionToRemove(fileRows, static_cast<size_t>(maxVersions), reachable, passedOver);
        if (chosen != nullptr)
            selected.push_back(*chosen);
        fileRows.clear();
    };
    for (;;) {
        const int result = sqlite3_step(select);
        if (result == SQLITE_DONE) {
            if (!fileRows.empty())
                decideFile();
            break;
        }
        if (result == SQLITE_BUSY) {
            if (StopRequested())
                break;
            continue;
        }
        if (result != SQLITE_ROW) {
            // Stepping again would repeat the error; what was read is still pruned below.
            LogMessageA("Could not read from the database: %d", result);
            break;
        }
        SelectedVersion row;
        row.localPath = ColumnText(select, 0);
        row.selfId = sqlite3_column_int64(select, 1);
        row.volumeId = sqlite3_column_int64(select, 2);
        row.modificationTime = ColumnText(select, 3);
        row.size = sqlite3_column_int64(select, 4);
        if (!fileRows.empty() && (row.selfId != fileRows[0].selfId || row.volumeId != fileRows[0].volumeId))
            decideFile();
        fileRows.push_back(row);
    }
    sqlite3_finalize(select);
    if (passedOver > 0)
        LogMessageA("PruneVersions() %u stored copies were passed over: their folders cannot be reached now",
                    static_cast<unsigned>(passedOver));

    sqlite3_stmt* remove = nullptr;
    if (sqlite3_prepare_v2(databaseConnection, deleteVersionRow, -1, &remove, nullptr) != SQLITE_OK ||
        remove == nullptr) {
        sqlite3_finalize(remove);
        return true;
    }
    for (const SelectedVersion& version : selected) {
        if (StopRequested()) {
            LogMessageA("PruneVersions() Stop requested, the remaining versions wait for a later pass");
            break;
        }
        VersionOutcome outcome = rowRefused;
        if (BeginVersionRemoval()) {
            outcome = RemoveVersion(remove, version, copies);
            if (!EndVersionRemoval())
                outcome = rowRefused;
        }
        if (outcome == rowRefused) {
            LogMessageW(L"Could not delete file with self id %I64u, volume id %I64u, timestamp %S from database",
                        static_cast<uint64_t>(version.selfId), static_cast<uint64_t>(version.volumeId),
                        version.modificationTime.c_str());
            // Every further row would wait as long and go the same way.
            LogMessageA("PruneVersions() A row could not be removed: the remaining versions wait for a later pass");
            break;
        }
    }
    sqlite3_finalize(remove);
    return true;
}
