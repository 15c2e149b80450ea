/*
 * Helpers for the core service tests: a scoped database on the service's global connection, a
 * scoped stop byte, file-time helpers and a stored first folder walk. DatabaseScope opens a fresh
 * database file in a temporary folder and publishes its path and connection through the service
 * globals. By default it also creates the watch-directory and filelist tables. Exec and Query run
 * SQL on that connection and fail the test on any error. StoreFirstPass needs such a scope to
 * exist: it walks a folder, inserts each record as a row and loads the rows back as the known map
 * a later walk compares against.
 */
#include "service_core_support.h"

#include <doctest/doctest.h>

#include "file_rows.h"

namespace svctest {

namespace {

// The static flag lets later scopes reuse the two critical sections instead of initializing them a
// second time. They stay alive for the rest of the process.
void InitLocksOnce()
{
    static bool ready = false;
    if (!ready) {
        InitializeCriticalSection(&watchListLock);
        InitializeCriticalSection(&fileRowsLock);
        ready = true;
    }
}

// sqlite3_exec calls this once per result row. Returning 0 lets the query go on to the next row.
int CollectRow(void* context, int count, char** values, char**)
{
    auto* rows = static_cast<std::vector<std::vector<std::string>>*>(context);
    std::vector<std::string> row;
    for (int i = 0; i < count; ++i)
        row.push_back(values[i] != nullptr ? values[i] : "<null>");
    rows->push_back(row);
    return 0;
}

}  // namespace

DatabaseScope::DatabaseScope(bool withTables) : folder_(L"svcdb")
{
    InitLocksOnce();
    path_ = test::Utf8(folder_.path()) + databaseFileNameA;
    // The path is published in the service global, so code under test that reads databasePath
    // finds this file.
    databasePath = path_;
    REQUIRE(sqlite3_open(path_.c_str(), &databaseConnection) == SQLITE_OK);
    SetDatabaseBusyTimeout(databaseConnection);
    if (withTables) {
        Exec(createWatchDirectoriesStatement);
        Exec(createFileListStatement);
    }
}

// Resets the globals the scope set and empties the watch lists, so the next test starts with no
// connection and no watched folders.
DatabaseScope::~DatabaseScope()
{
    sqlite3_close(databaseConnection);
    databaseConnection = nullptr;
    databasePath.clear();
    watchDirectories.clear();
    watchUsers.clear();
}

void DatabaseScope::Exec(const std::string& sql)
{
    char* error = nullptr;
    int result = sqlite3_exec(databaseConnection, sql.c_str(), nullptr, nullptr, &error);
    INFO(sql, " -> ", (error != nullptr ? error : ""));
    sqlite3_free(error);
    REQUIRE(result == SQLITE_OK);
}

std::vector<std::vector<std::string>> DatabaseScope::Query(const std::string& sql)
{
    std::vector<std::vector<std::string>> rows;
    char* error = nullptr;
    int result = sqlite3_exec(databaseConnection, sql.c_str(), CollectRow, &rows, &error);
    INFO(sql, " -> ", (error != nullptr ? error : ""));
    sqlite3_free(error);
    REQUIRE(result == SQLITE_OK);
    return rows;
}

std::string DatabaseScope::QueryText(const std::string& sql)
{
    std::vector<std::vector<std::string>> rows = Query(sql);
    return rows.empty() || rows[0].empty() ? std::string("<none>") : rows[0][0];
}

// The byte lives in the scope, and the destructor unhooks the pointer so nothing reads it after
// the scope ends.
StopByteScope::StopByteScope() : byte(0) { serviceStopFlag = &byte; }
StopByteScope::~StopByteScope() { serviceStopFlag = nullptr; }

bool SetWriteTime(const std::wstring& path, const FILETIME& time)
{
    // FILE_FLAG_BACKUP_SEMANTICS allows folders as well as files to be opened. Only
    // attribute-write access is requested, and the share flags let the open succeed while other
    // handles are open.
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // Null creation and access times leave those two unchanged.
    BOOL ok = SetFileTime(file, nullptr, nullptr, &time);
    CloseHandle(file);
    return ok != FALSE;
}

FILETIME Later(FILETIME time, long long milliseconds)
{
    ULARGE_INTEGER value;
    value.LowPart = time.dwLowDateTime;
    value.HighPart = time.dwHighDateTime;
    // FILETIME counts 100-nanosecond units, so Later(t, 1500) adds 15,000,000. A negative count
    // becomes a huge unsigned value whose addition wraps around into a subtraction.
    value.QuadPart += milliseconds * 10000;
    time.dwLowDateTime = value.LowPart;
    time.dwHighDateTime = value.HighPart;
    return time;
}

FILETIME MakeFileTime(int year, int month, int day, int hour, int minute, int second, int millisecond)
{
    SYSTEMTIME calendar = {};
    calendar.wYear = static_cast<WORD>(year);
    calendar.wMonth = static_cast<WORD>(month);
    calendar.wDay = static_cast<WORD>(day);
    calendar.wHour = static_cast<WORD>(hour);
    calendar.wMinute = static_cast<WORD>(minute);
    calendar.wSecond = static_cast<WORD>(second);
    calendar.wMilliseconds = static_cast<WORD>(millisecond);
    FILETIME time = {};
    SystemTimeToFileTime(&calendar, &time);
    return time;
}

const FileRecord* Find(const ScanList& list, const std::string& folder, const std::string& relative)
{
    // The match is exact and case-sensitive on the joined path, and the first matching record is
    // returned.
    const std::string path = folder + "\\" + relative;
    for (const FileRecord& record : list) {
        if (record.path == path)
            return &record;
    }
    return nullptr;
}

KnownFileMap StoreFirstPass(const std::string& folder, ScanList* firstWalk)
{
    ScanList found;
    // With an empty map, every file counts as new to this walk.
    REQUIRE(WalkFolder(KnownFileMap(), found, folder, nullptr));
    for (const FileRecord& record : found)
        REQUIRE(InsertFileRow(record));
    KnownFileMap known;
    REQUIRE(LoadKnownFiles(known, folder));
    // Equal counts show that each walked record came back as exactly one row; a dropped or
    // duplicated row fails here.
    REQUIRE(known.size() == found.size());
    if (firstWalk != nullptr)
        *firstWalk = found;
    return known;
}

}  // namespace svctest
