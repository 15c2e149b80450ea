/*
 * Builds the state the backup tests share: a fresh state database opened on the service's global
 * connection, a local destination and watched folder in the settings, and a driver for the real
 * watcher loop. A ServiceState must outlive every pass, because it opens and closes the global
 * connection and points the stop flag at its own byte. RunWatcher swaps the watcher's clock and
 * sleep for fakes that advance time by a fixed step and set the stop byte once the wake-up limit
 * is passed, then puts the real ones back.
 */
#include "service_backup_fixture.h"

#include "change_processing.h"
#include "destination.h"
#include "folders.h"
#include "watcher.h"

#include <new>

namespace backup_test {

static std::string Text(sqlite3_stmt* statement, int column)
{
    const unsigned char* text = sqlite3_column_text(statement, column);
    // A SQL NULL column gives a null pointer, read here as an empty string.
    return text ? reinterpret_cast<const char*>(text) : std::string();
}

ServiceState::ServiceState()
{
    // Initialised only at the first construction: later ServiceStates reuse the same global
    // critical sections, which the destructor leaves in place.
    static bool locksReady = false;
    if (!locksReady) {
        InitializeCriticalSection(&fileRowsLock);
        InitializeCriticalSection(&watchListLock);
        locksReady = true;
    }
    // FakeSleep and RunWatcher write through this pointer, so the stop byte is this object's own.
    serviceStopFlag = &stop;
    copyStopFlag = FALSE;
    // Identities of files of earlier cases may come again (Wine gives inode numbers).
    ForgetCopiesToCheckAgain();
    databasePath = test::Utf8(GetDataFolder() + databaseFileName);
    // Removing any earlier database file gives each case empty tables.
    DeleteFileW((GetDataFolder() + databaseFileName).c_str());
    sqlite3_open(databasePath.c_str(), &databaseConnection);
    // A short wait: these cases hold a lock only to make a statement fail, and
    // the service's own wait is proven once, in the rows test.
    sqlite3_busy_timeout(databaseConnection, lockWaitMs);
    sqlite3_exec(databaseConnection, createWatchDirectoriesStatement, nullptr, nullptr, nullptr);
    sqlite3_exec(databaseConnection, createFileListStatement, nullptr, nullptr, nullptr);
}

ServiceState::~ServiceState()
{
    sqlite3_close(databaseConnection);
    databaseConnection = nullptr;
    serviceStopFlag = nullptr;
    copyStopFlag = FALSE;
    ForgetCopiesToCheckAgain();
    // Puts back the real copy clock in case a test replaced it.
    copyClockFunction = GetSystemTimeAsFileTime;
}

DestinationSetup::DestinationSetup(const wchar_t* maxVersions)
{
    state.settings.Set(L"Destination", dest.path());
    state.settings.Set(L"ScanInterval", L"0");
    state.settings.Set(L"MaxVersions", maxVersions);
}

std::wstring DestinationSetup::Machine() const { return MachineFolder(dest.path()); }

std::wstring DestinationSetup::CopyPath() const { return Machine() + L"\\SystemState2.trdb"; }

OneFolderSetup::OneFolderSetup(const std::wstring& sourceLabel, const wchar_t* maxVersions)
    : DestinationSetup(maxVersions), source(sourceLabel)
{
    folder.folderPath = test::Utf8(source.path());
    folders.push_back(&folder);
}

void OneFolderSetup::Pass(int wakeUps) { RunWatcher(folders, wakeUps, 2000); }

std::vector<Row> FileRows(sqlite3* database, const char* order)
{
    std::vector<Row> rows;
    sqlite3_stmt* statement = nullptr;
    // The order text is pasted into the query as given; the column order matches the Row fields
    // read below.
    const std::string query = std::string("select path, attributes, parentid, self_id, modificationtime, size, "
                                          "volume_id, localpath from filelist order by ") + order;
    // A query that fails to prepare gives an empty list.
    if (sqlite3_prepare_v2(database, query.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        return rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        Row row;
        row.path = Text(statement, 0);
        row.attributes = sqlite3_column_int64(statement, 1);
        row.parentId = sqlite3_column_int64(statement, 2);
        row.selfId = sqlite3_column_int64(statement, 3);
        row.modificationTime = Text(statement, 4);
        row.size = sqlite3_column_int64(statement, 5);
        row.volumeId = sqlite3_column_int64(statement, 6);
        row.localPath = Text(statement, 7);
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
}

void AddRow(const Row& row)
{
    sqlite3_stmt* statement = nullptr;
    // Nine values in filelist's column order; the second is always a single space.
    sqlite3_prepare_v2(databaseConnection, "insert into filelist values(?1, ' ', ?2, ?3, ?4, ?5, ?6, ?7, ?8)", -1,
                       &statement, nullptr);
    sqlite3_bind_text(statement, 1, row.path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 2, row.attributes);
    sqlite3_bind_int64(statement, 3, row.parentId);
    sqlite3_bind_int64(statement, 4, row.selfId);
    sqlite3_bind_text(statement, 5, row.modificationTime.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 6, row.size);
    sqlite3_bind_int64(statement, 7, row.volumeId);
    sqlite3_bind_text(statement, 8, row.localPath.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(statement);
    sqlite3_finalize(statement);
}

std::wstring MachineFolder(const std::wstring& destination)
{
    return destination + L"\\VarnBack\\" + GetComputerNameString();
}

bool IsUuidText(const std::wstring& text)
{
    // Accepts only 36 lowercase hex characters with dashes at 8, 13, 18 and 23; an uppercase
    // letter or a dash elsewhere fails.
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != L'-')
                return false;
        } else if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) {
            return false;
        }
    }
    return true;
}

std::vector<std::wstring> StoredNames(const std::wstring& machineFolder)
{
    std::vector<std::wstring> names;
    for (const std::wstring& name : test::ListFolder(machineFolder))
        if (IsUuidText(name))
            names.push_back(name);
    return names;
}

int throwAtClockRead = 0;

namespace {
int sleeps = 0;
int wakeLimit = 0;
unsigned long long fakeNow = 0;
unsigned long long fakeStep = 0;
std::function<void(int)> hook;

int clockReads = 0;

unsigned long long FakeClock()
{
    // clockReads starts at 1 in each run, so a throwAtClockRead of 0 never matches; 3 throws at
    // the third read.
    if (++clockReads == throwAtClockRead)
        throw std::bad_alloc();
    return fakeNow;
}

void WINAPI FakeSleep(DWORD)
{
    ++sleeps;
    // With wakeUps 1 and step 2000: sleep 1 moves the clock to 2000 and runs hook(1); sleep 2 sets
    // the stop and returns, so RunWatcher returns 2.
    if (sleeps > wakeLimit) {
        *const_cast<uint8_t*>(serviceStopFlag) = 1;
        return;
    }
    fakeNow += fakeStep;
    if (hook)
        hook(sleeps);
}
}  // namespace

int RunWatcher(std::vector<WatchedFolder*>& folders, int wakeUps, unsigned long long stepMs,
               std::function<void(int)> beforeCycle)
{
    sleeps = 0;
    clockReads = 0;
    wakeLimit = wakeUps;
    fakeNow = 0;
    fakeStep = stepMs;
    hook = beforeCycle;
    watcherClock = FakeClock;
    watcherSleep = FakeSleep;
    // Runs until FakeSleep sets the stop; afterwards the real clock and sleep come back,
    // throwAtClockRead is cleared so it applies to one run only, and the stop byte is cleared so
    // the next run is not stopped at once.
    directoryWatcher(&folders);
    watcherClock = WatcherTickClock;
    watcherSleep = Sleep;
    hook = std::function<void(int)>();
    throwAtClockRead = 0;
    *const_cast<uint8_t*>(serviceStopFlag) = 0;
    return sleeps;
}

}  // namespace backup_test
