/*
 * Tests the backup service's directory-watcher passes against real files, the shared database
 * connection and the registry settings. Each case builds a PassSetup (one watched folder and a
 * local destination) or a bare ServiceState, then drives the watcher with setup.Pass or RunWatcher
 * on a simulated clock. It then checks four things: the rows in databaseConnection, the stored
 * copies under the machine folder, the database copy at the destination, and counts of log lines.
 * The helpers below turn database rows into comparable text, so a destination copy can be matched
 * against the live database regardless of row order.
 */
#include <doctest/doctest.h>

#include <map>
#include <set>

#include "destination.h"
#include "folders.h"
#include "service_backup_fixture.h"
#include "globals.h"
#include "text.h"
#include "watcher.h"

using backup_test::AddRow;
using test::Occurrences;
using backup_test::FileRows;
using backup_test::MachineFolder;
using backup_test::Row;
using backup_test::RunWatcher;
using backup_test::ServiceState;
using backup_test::StoredNames;

namespace {

// Durations in milliseconds, kept unsigned 64-bit so that products such as 30 * day
// (2,592,000,000) do not overflow a 32-bit value.
const unsigned long long minute = 60 * 1000;
const unsigned long long day = 24 * 60 * minute;

// One watched folder (its name holds format directives) and a local destination.
struct PassSetup : backup_test::OneFolderSetup {
    // Log checks that include setup.folder.folderPath only match if these directives come out
    // literally in the log, not expanded.
    PassSetup() : OneFolderSetup(L"src %s%n") {}
};

// Removes one value from the service's settings key so the service sees it as absent, which
// differs from an empty string. If the key cannot be opened for writing, it silently does nothing.
void DeleteSetting(const wchar_t* name)
{
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SettingsKey().c_str(), 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, name);
        RegCloseKey(key);
    }
}

// Read by CommitAfterAWhile without a null check, so it must be set before that thread is created.
const test::LogCapture* commitWhenLogged = nullptr;
// The service writes this text followed by the result code after each database copy. Counting it
// tells the helper thread when a copy has finished.
const char* const copyOutcome = " Backup API returned error code ";

// The service waits a while for a lock, so the writer holds on until the next copy has given up.
DWORD WINAPI CommitAfterAWhile(LPVOID database)
{
    // Counts the lines already present so the wait is for the next copy's outcome, not an earlier
    // one.
    const size_t before = Occurrences(commitWhenLogged->text(), copyOutcome);
    // Polls every 20 ms for at most 6000 rounds, about 120 s, then commits anyway. This keeps the
    // lock from being held forever if the line never appears; the test waits up to 180 s for the
    // thread.
    for (int i = 0; i < 6000 && Occurrences(commitWhenLogged->text(), copyOutcome) == before; ++i)
        Sleep(20);
    // Ends the exclusive transaction the test opened on this connection, releasing the lock the
    // service is waiting on.
    sqlite3_exec(static_cast<sqlite3*>(database), "commit", nullptr, nullptr, nullptr);
    return 0;
}

// Compares paths as exact UTF-8 bytes and keeps FileRows' order. The tests rely on that order to
// tell a file's first version from later ones.
std::vector<Row> RowsFor(const std::wstring& path)
{
    std::vector<Row> rows;
    for (const Row& row : FileRows(databaseConnection))
        if (row.path == test::Utf8(path))
            rows.push_back(row);
    return rows;
}

// Flattens each row to path|selfId|time|size|localPath, leaving out the other fields. A multiset
// keeps duplicates but ignores order, so two databases compare equal when they hold the same rows
// in any order.
std::multiset<std::string> RowTexts(sqlite3* database)
{
    std::multiset<std::string> texts;
    for (const Row& row : FileRows(database))
        texts.insert(row.path + "|" + std::to_string(row.selfId) + "|" + row.modificationTime + "|" +
                     std::to_string(row.size) + "|" + row.localPath);
    return texts;
}

}  // namespace

TEST_CASE("whole passes store new, edited and renamed files and nothing else")
{
    PassSetup setup;
    const std::wstring& src = setup.source.path();
    std::string binary;
    for (int i = 0; i < 70000; ++i)
        binary += static_cast<char>(i % 251);
    CreateDirectoryW((src + L"\\sub").c_str(), nullptr);
    CreateDirectoryW((src + L"\\sub\\deeper").c_str(), nullptr);
    CreateDirectoryW((src + L"\\empty").c_str(), nullptr);
    const std::map<std::wstring, std::string> files = {
        {src + L"\\a.txt", "alpha"}, {src + L"\\sub\\b.bin", binary}, {src + L"\\sub\\deeper\\c 50%.txt", ""}};
    for (const auto& file : files)
        REQUIRE(test::WriteFileBytes(file.first, file.second));

    setup.Pass();
    std::vector<Row> rows = FileRows(databaseConnection);
    // Six rows means three files plus the three subfolders; the watched folder itself gets no row.
    CHECK(rows.size() == 6);
    for (const auto& file : files) {
        CAPTURE(test::Utf8(file.first));
        const std::vector<Row> fileRows = RowsFor(file.first);
        REQUIRE(fileRows.size() == 1);
        CHECK(test::ReadFileBytes(test::Wide(fileRows[0].localPath)) == file.second);
    }
    for (const wchar_t* name : {L"\\sub", L"\\sub\\deeper", L"\\empty"}) {
        const std::vector<Row> folderRows = RowsFor(src + name);
        REQUIRE(folderRows.size() == 1);
        // Folder rows carry a localPath, but nothing is written there; only files get stored
        // copies.
        CHECK_FALSE(test::FileExists(test::Wide(folderRows[0].localPath)));
    }
    // One stored copy per file, including the empty one.
    CHECK(StoredNames(setup.Machine()).size() == 3);
    const std::string log = setup.state.log.text();
    CHECK(Occurrences(log, " Scanning directory " + setup.folder.folderPath + "\r\n") == 1);
    CHECK(Occurrences(log, " Updating directory " + setup.folder.folderPath + "\r\n") == 1);

    // The database copy at the destination holds the same rows.
    sqlite3* copy = nullptr;
    // Read-only, so opening the copy cannot change what is compared.
    REQUIRE(sqlite3_open_v2(test::Utf8(setup.CopyPath()).c_str(), &copy, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK);
    CHECK(RowTexts(copy) == RowTexts(databaseConnection));
    sqlite3_close(copy);
    // No leftover .temp file: the copy is written under a temporary name before it takes the final
    // name.
    CHECK_FALSE(test::FileExists(setup.CopyPath() + L".temp"));

    // Doctest reruns the case from the top for each subcase, so each one starts from the state
    // right after the first pass.
    SUBCASE("a pass without change stores nothing")
    {
        setup.Pass(2);
        CHECK(FileRows(databaseConnection).size() == 6);
        CHECK(StoredNames(setup.Machine()).size() == 3);
    }
    SUBCASE("an edit stores a second version beside the first")
    {
        // The new content also changes the size, so the edit is visible even without a later
        // modification time.
        REQUIRE(test::WriteFileBytes(src + L"\\a.txt", "alpha, edited"));
        setup.Pass();
        const std::vector<Row> aRows = RowsFor(src + L"\\a.txt");
        // The first version's row is kept and a second is appended; rows come back oldest first.
        REQUIRE(aRows.size() == 2);
        CHECK(test::ReadFileBytes(test::Wide(aRows[0].localPath)) == "alpha");
        CHECK(test::ReadFileBytes(test::Wide(aRows[1].localPath)) == "alpha, edited");
        CHECK(FileRows(databaseConnection).size() == 7);
        CHECK(StoredNames(setup.Machine()).size() == 4);
    }
    SUBCASE("a rename with an edit stores two versions")
    {
        REQUIRE(MoveFileW((src + L"\\sub\\b.bin").c_str(), (src + L"\\sub\\b2.bin").c_str()));
        REQUIRE(test::WriteFileBytes(src + L"\\sub\\b2.bin", "shorter now"));
        setup.Pass();
        const std::vector<Row> moved = RowsFor(src + L"\\sub\\b2.bin");
        REQUIRE(moved.size() == 2);
        // The renamed file's first row keeps the file id of the row stored under the old name,
        // which also stays in the database.
        CHECK(moved[0].selfId == RowsFor(src + L"\\sub\\b.bin")[0].selfId);
        CHECK(moved[0].localPath != moved[1].localPath);
        // Both new versions are taken from the file as it stands at this pass, so both hold the
        // new content in distinct copies; the stored count goes from 3 to 5.
        for (const Row& row : moved)
            CHECK(test::ReadFileBytes(test::Wide(row.localPath)) == "shorter now");
        CHECK(StoredNames(setup.Machine()).size() == 5);
    }
}

TEST_CASE("a later database copy replaces the previous one only once it is complete")
{
    PassSetup setup;
    // With no folders, a pass runs only the steps that follow the folders, such as the database
    // copy.
    setup.folders.clear();
    setup.Pass();
    REQUIRE(test::FileExists(setup.CopyPath()));
    CHECK_FALSE(test::FileExists(setup.CopyPath() + L".temp"));

    SUBCASE("a later pass writes a new copy in place of the old one")
    {
        // Not a database: only a copy written afresh under the name can be opened.
        REQUIRE(test::WriteFileBytes(setup.CopyPath(), std::string(4096, 'x')));
        // Adding a row gives the next copy content the current file lacks, so exactly one row in
        // the copy proves it was written afresh.
        AddRow(Row{"C:\\x.txt", 32, 1, 77, "20240101 000000.000", 1, 2, "\\\\?\\C:\\nowhere"});
        setup.Pass();
        sqlite3* copy = nullptr;
        REQUIRE(sqlite3_open_v2(test::Utf8(setup.CopyPath()).c_str(), &copy, SQLITE_OPEN_READONLY, nullptr) ==
                SQLITE_OK);
        CHECK(FileRows(copy).size() == 1);
        sqlite3_close(copy);
        CHECK_FALSE(test::FileExists(setup.CopyPath() + L".temp"));
        // Two successful results (SQLite code 0): one for the setup's first pass and one for this
        // pass.
        CHECK(Occurrences(setup.state.log.text(), " Backup API returned error code 0\r\n") == 2);
    }
    SUBCASE("a copy that fails leaves the previous copy as it was")
    {
        const std::string previous = test::ReadFileBytes(setup.CopyPath());
        REQUIRE_FALSE(previous.empty());
        sqlite3* writer = nullptr;
        // A second connection to the same database file; the exclusive transaction keeps the
        // service's backup from reading it.
        REQUIRE(sqlite3_open(databasePath.c_str(), &writer) == SQLITE_OK);
        REQUIRE(sqlite3_exec(writer, "begin exclusive", nullptr, nullptr, nullptr) == SQLITE_OK);
        // The pruning after the copy waits for the lock, so it is let go shortly after.
        commitWhenLogged = &setup.state.log;
        // Releases the lock once the failed copy has logged its outcome, so the pass can carry on
        // with the steps after the copy.
        HANDLE thread = CreateThread(nullptr, 0, CommitAfterAWhile, writer, 0, nullptr);
        REQUIRE(thread != nullptr);
        setup.Pass();
        CHECK(WaitForSingleObject(thread, 180000) == WAIT_OBJECT_0);
        CloseHandle(thread);
        sqlite3_close(writer);
        // Code 5 is SQLITE_BUSY: the copy gave up on the locked database.
        CHECK(Occurrences(setup.state.log.text(), " Backup API returned error code 5\r\n") == 1);
        // The earlier copy is byte-identical, so a failed copy does not touch the file under the
        // final name.
        CHECK(test::ReadFileBytes(setup.CopyPath()) == previous);
        CHECK_FALSE(test::FileExists(setup.CopyPath() + L".temp"));
    }
    SUBCASE("a destination that cannot be reached leaves nothing behind")
    {
        setup.state.settings.Set(L"Destination", L"Q:\\nowhere");
        setup.Pass(2);
        const std::string log = setup.state.log.text();
        // Each of the two passes logs its failure to open the copy under the destination's
        // VarnBack folder, and the destination path is never created.
        CHECK(Occurrences(log, " Could not open database Q:\\nowhere\\VarnBack\\") == 2);
        CHECK_FALSE(test::FileExists(L"Q:\\nowhere"));
    }
}

TEST_CASE("passes follow the scan interval on the watcher's clock")
{
    // Reading the table: "1" is 60000 ms, two 30000 ms steps, so passes fall on wake-ups 1, 3 and
    // 5. An absent value gives a second pass only at wake-up 31, i.e. 30 steps or 900000 ms after
    // the first. "", "x" and "0" pass at every wake-up. A negative value does not: five 2000 ms
    // wake-ups give one pass.
    struct Case {
        const wchar_t* interval;  // nullptr: the value is absent
        // Simulated milliseconds the watcher's clock advances at each wake-up.
        unsigned long long step;
        int wakeUps;
        // Passes expected, counted by the per-pass log lines below.
        size_t passes;
    } cases[] = {
        {L"0", 2000, 4, 4},
        {L"", 2000, 3, 3},
        {L"x", 2000, 3, 3},
        {L"-5", 2000, 5, 1},
        {L"1", 30000, 5, 3},
        {nullptr, 30000, 30, 1},
        {nullptr, 30000, 31, 2},
        {nullptr, 30000, 61, 3},
        // 100000 minutes is more than 2^32 ms: a 32-bit threshold would wrap to about 20 days.
        {L"100000", 30 * day, 3, 1},
        {L"100000", 30 * day, 4, 2},
        // More than 2^31 ms, which a signed 32-bit count cannot hold.
        {L"50000", 10 * day, 4, 1},
        {L"50000", 10 * day, 5, 2},
    };
    // Large intervals, traced: "100000" is 6,000,000,000 ms. After 3 wake-ups, 2 steps of 30 days
    // is 5,184,000,000, still short; the 4th wake-up reaches 7,776,000,000 and passes again.
    // "50000" is 3,000,000,000 ms; 4 steps of 10 days (3,456,000,000) are needed for a second
    // pass.
    for (const Case& c : cases) {
        CAPTURE(c.interval ? test::Utf8(c.interval) : std::string("<absent>"));
        CAPTURE(c.wakeUps);
        PassSetup setup;
        if (c.interval)
            setup.state.settings.Set(L"ScanInterval", c.interval);
        else
            DeleteSetting(L"ScanInterval");
        // RunWatcher's result depends only on the wake-ups here, whatever the interval.
        CHECK(RunWatcher(setup.folders, c.wakeUps, c.step) == c.wakeUps + 1);
        const std::string log = setup.state.log.text();
        // Each pass logs one folder line and one control-session login, so both counts equal the
        // passes.
        CHECK(Occurrences(log, " Within thread, folder 0, num folders 1\r\n") == c.passes);
        CHECK(Occurrences(log, " Logging in for control session\r\n") == c.passes);
        // The thread is entered and left once per run.
        CHECK(Occurrences(log, " Directory watcher entry\r\n") == 1);
        CHECK(Occurrences(log, " DirectoryWatcher exit\r\n") == 1);
    }
}

TEST_CASE("without watched folders the steps after the folders run at every wake-up")
{
    PassSetup setup;
    setup.folders.clear();
    // With folders, an absent interval gives one pass in three 2000 ms wake-ups. Here every
    // wake-up runs the later steps, so the interval does not hold them back.
    DeleteSetting(L"ScanInterval");
    RunWatcher(setup.folders, 3, 2000);
    const std::string log = setup.state.log.text();
    CHECK(Occurrences(log, " Logging in for control session\r\n") == 3);
    CHECK(Occurrences(log, " DB paths are ") == 3);
    CHECK(Occurrences(log, " Max Versions is 5\r\n") == 3);
    CHECK(Occurrences(log, " Within thread") == 0);
}

TEST_CASE("an empty destination ends the watcher before any folder is processed")
{
    // All four mixes of watched folders present or not and a destination absent or empty.
    for (bool watched : {true, false}) {
        for (const wchar_t* value : {static_cast<const wchar_t*>(nullptr), L""}) {
            CAPTURE(watched);
            CAPTURE(value == nullptr);
            PassSetup setup;
            // Gives the watcher something it could store, so the empty database afterwards shows
            // nothing was stored.
            test::WriteFileBytes(setup.source / L"a.txt", "a");
            if (value)
                setup.state.settings.Set(L"Destination", value);
            else
                DeleteSetting(L"Destination");
            if (!watched)
                setup.folders.clear();
            CHECK(RunWatcher(setup.folders, 5, 2000) == 1);
            const std::string log = setup.state.log.text();
            CHECK(Occurrences(log, " Service not configured. Shutting down.\r\n") == 1);
            CHECK(Occurrences(log, " Within thread") == 0);
            CHECK(Occurrences(log, " Logging in") == 0);
            // The watcher shuts down without reaching its normal exit line and without logging in.
            CHECK(Occurrences(log, " DirectoryWatcher exit") == 0);
            CHECK(FileRows(databaseConnection).empty());
        }
    }
}

TEST_CASE("a stop set before the thread starts ends it at once")
{
    PassSetup setup;
    // Set before the thread runs, so the watcher sees it on entry.
    setup.state.stop = 1;
    CHECK(RunWatcher(setup.folders, 3, 2000) == 0);
    const std::string log = setup.state.log.text();
    CHECK(Occurrences(log, " Directory watcher entry\r\n") == 1);
    CHECK(Occurrences(log, " DirectoryWatcher exit\r\n") == 1);
    // Only the entry and exit lines appear; no folder is processed.
    CHECK(Occurrences(log, " Within thread") == 0);
}

TEST_CASE("an allocation failure abandons one pass and the next wake-up runs again")
{
    PassSetup setup;
    // The fixture throws at a clock read, simulating a failed allocation during a pass.
    backup_test::throwAtClockRead = 1;
    // Same result as a run without the failure, so the thread keeps going after the abandoned
    // pass.
    CHECK(RunWatcher(setup.folders, 2, 2000) == 3);
    const std::string log = setup.state.log.text();
    CHECK(Occurrences(log, " directoryWatcher() Out of memory, the pass is abandoned\r\n") == 1);
    // Of the two wake-ups, one pass is abandoned and the other runs the folder.
    CHECK(Occurrences(log, " Within thread, folder 0, num folders 1\r\n") == 1);
}

TEST_CASE("the tick clock carries on across the wraps of GetTickCount")
{
    TickExtender extender;
    // Each tick smaller than the one before counts as a wrap, adding 2^32; equal or larger ticks
    // stay in the same range. Traced: 5 after 0xFFFFFFFF becomes 0x100000005, 100 twice stays
    // 0x100000064, 0xFFFFFFF0 stays in the same range, and 3 wraps again to 0x200000003.
    const DWORD ticks[] = {0xFFFFF000u, 0xFFFFFFFFu, 5, 100, 100, 0xFFFFFFF0u, 3};
    const unsigned long long expected[] = {0xFFFFF000ull, 0xFFFFFFFFull, 0x100000005ull, 0x100000064ull,
                                           0x100000064ull, 0x1FFFFFFF0ull, 0x200000003ull};
    for (size_t i = 0; i < sizeof ticks / sizeof ticks[0]; ++i)
        CHECK(extender.Extend(ticks[i]) == expected[i]);
}

namespace {
// Report success without making or dropping a connection, so the pass writes straight to the share
// path.
DWORD WINAPI ConnectedShare(LPNETRESOURCEW, LPCWSTR, LPCWSTR, DWORD) { return NO_ERROR; }
DWORD WINAPI CancelledShare(LPCWSTR, DWORD, BOOL) { return NO_ERROR; }
}  // namespace

TEST_CASE("a pass to a share stores its versions and the database copy there")
{
    PassSetup setup;
    const std::wstring share = L"\\\\backupsrv\\bk";
    // The share must already be reachable for the pass to write there.
    REQUIRE(test::FileExists(share));
    setup.state.settings.Set(L"Destination", share);
    // Installed only for this pass and put back right after it.
    addConnectionFunction = ConnectedShare;
    cancelConnectionFunction = CancelledShare;
    REQUIRE(test::WriteFileBytes(setup.source / L"s.txt", "shared"));
    setup.Pass();
    addConnectionFunction = WNetAddConnection2W;
    cancelConnectionFunction = WNetCancelConnection2W;

    CHECK(connectionCount == 0);
    const std::vector<Row> rows = RowsFor(setup.source / L"s.txt");
    REQUIRE(rows.size() == 1);
    const std::string prefix = "\\\\?\\UNC\\backupsrv\\bk\\VarnBack\\" + test::Utf8(GetComputerNameString()) + "\\";
    CHECK(rows[0].localPath.compare(0, prefix.size(), prefix) == 0);
    CHECK(test::ReadFileBytes(test::Wide(rows[0].localPath)) == "shared");
    sqlite3* copy = nullptr;
    // The database copy at a share uses the same file name in the machine folder as at a local
    // destination.
    REQUIRE(sqlite3_open_v2(test::Utf8(MachineFolder(share) + L"\\SystemState2.trdb").c_str(), &copy,
                            SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK);
    CHECK(RowTexts(copy) == RowTexts(databaseConnection));
    sqlite3_close(copy);
    // Removes what the pass wrote, since the share outlives the test's temporary folders.
    test::RemoveTree(share + L"\\VarnBack");
}

TEST_CASE("a destination inside the watched folder: its VarnBack folder is passed over")
{
    PassSetup setup;
    const std::wstring& src = setup.source.path();
    const std::wstring destination = src + L"\\backup";
    setup.state.settings.Set(L"Destination", destination);
    const std::wstring machine = MachineFolder(destination);
    REQUIRE(CreateDirectoryW(destination.c_str(), nullptr));
    REQUIRE(test::WriteFileBytes(src + L"\\a.txt", "alpha"));
    setup.Pass();
    // Only a.txt is stored; the VarnBack folder the pass created inside the watched folder is not.
    REQUIRE(StoredNames(machine).size() == 1);

    // A row that an earlier pass stored from inside the VarnBack folder (here
    // for the stored copy itself): it stays as stored.
    const std::wstring earlierCopy = machine + L"\\" + StoredNames(machine)[0];
    // Path and localPath both point at the stored copy inside the VarnBack folder.
    const Row earlier{test::Utf8(earlierCopy), FILE_ATTRIBUTE_ARCHIVE, 5, 6, "20240101 000000.000", 5, 7,
                      test::Utf8(L"\\\\?\\" + earlierCopy)};
    AddRow(earlier);
    const std::multiset<std::string> before = RowTexts(databaseConnection);

    // Over three passes the row texts stay identical: the stored copy gets no new version and the
    // earlier row is not marked deleted.
    setup.Pass(3);
    CHECK(RowTexts(databaseConnection) == before);
    CHECK(StoredNames(machine).size() == 1);
    CHECK(test::FileExists(earlierCopy));
    const std::string log = setup.state.log.text();
    // Logged once per pass.
    CHECK(Occurrences(log, " directoryWatcher() The destination's folder " + test::Utf8(destination) +
                               "\\VarnBack lies inside a watched folder and is not backed up\r\n") == 3);
    CHECK(Occurrences(log, " was deleted\r\n") == 0);
    // Nothing inside the VarnBack folder is picked up as a new entry.
    CHECK(Occurrences(log, "VarnBack was Added") == 0);
}

TEST_CASE("a destination with forward slashes is used as written with backslashes")
{
    PassSetup setup;
    std::wstring slashed = setup.dest.path();
    for (wchar_t& c : slashed)
        if (c == L'\\')
            c = L'/';
    setup.state.settings.Set(L"Destination", slashed);
    REQUIRE(test::WriteFileBytes(setup.source / L"a.txt", "alpha"));
    setup.Pass(2);
    const std::vector<Row> rows = RowsFor(setup.source / L"a.txt");
    REQUIRE(rows.size() == 1);
    CHECK(rows[0].localPath.compare(0, 4 + setup.Machine().size(), test::Utf8(L"\\\\?\\" + setup.Machine())) == 0);
    CHECK(test::ReadFileBytes(test::Wide(rows[0].localPath)) == "alpha");
    sqlite3* copy = nullptr;
    REQUIRE(sqlite3_open_v2(test::Utf8(setup.CopyPath()).c_str(), &copy, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK);
    CHECK(RowTexts(copy) == RowTexts(databaseConnection));
    sqlite3_close(copy);
    // No open or copy failure is logged for the slashed form.
    CHECK(Occurrences(setup.state.log.text(), "Could not") == 0);
}

TEST_CASE("a destination that is not a full path is not used: nothing is stored or removed")
{
    // A relative name, a drive-relative name, a root-relative name and a server without a share;
    // each of the four is rejected.
    for (const wchar_t* destination : {L"Dest4", L"C:Dest6", L"\\Dest7", L"\\\\srv"}) {
        CAPTURE(test::Utf8(destination));
        PassSetup setup;
        // Two versions of a file above the limit, stored at an earlier destination.
        setup.state.settings.Set(L"MaxVersions", L"1");
        for (int i = 0; i < 2; ++i) {
            const std::wstring copy = setup.Machine() + L"\\stored-" + std::to_wstring(i);
            CreateDirectoryPath(copy);
            REQUIRE(test::WriteFileBytes(copy, "version"));
            // Two rows for the same vanished file, one and two days into the year, each pointing
            // at its own stored copy.
            AddRow(Row{test::Utf8(setup.source / L"gone.txt"), FILE_ATTRIBUTE_ARCHIVE, 1, 2,
                       "2024010" + std::to_string(i + 1) + " 000000.000", 7, 3, test::Utf8(L"\\\\?\\" + copy)});
        }
        REQUIRE(test::WriteFileBytes(setup.source / L"a.txt", "alpha"));
        const std::multiset<std::string> before = RowTexts(databaseConnection);
        setup.state.settings.Set(L"Destination", destination);
        setup.Pass(2);

        // Rows unchanged, both copies kept, no database copy written, and neither scanning nor
        // pruning logged, across two passes.
        CHECK(RowTexts(databaseConnection) == before);
        CHECK(test::FileExists(setup.Machine() + L"\\stored-0"));
        CHECK(test::FileExists(setup.Machine() + L"\\stored-1"));
        CHECK_FALSE(test::FileExists(setup.CopyPath()));
        const std::string log = setup.state.log.text();
        CHECK(Occurrences(log, " directoryWatcher() The destination " + test::Utf8(destination) +
                                   " is not a full path (a drive letter, a colon and a backslash, or a share "
                                   "\\\\server\\share): nothing is stored or removed\r\n") == 2);
        CHECK(Occurrences(log, " Scanning directory ") == 0);
        CHECK(Occurrences(log, " Max Versions is ") == 0);
    }
}

namespace {

std::wstring Replaced(std::wstring text, const std::wstring& piece, const std::wstring& by)
{
    // The search resumes after the inserted text, so a replacement that contains piece is not
    // replaced again. For example, L"/a/b" with "/" replaced by "\\" gives L"\\a\\b".
    for (size_t at = text.find(piece); at != std::wstring::npos; at = text.find(piece, at + by.size()))
        text.replace(at, piece.size(), by);
    return text;
}

// The share \\backupsrv\bk by a local name: the prefix's own link for the
// share, reached from the drive that maps the Linux root.
std::wstring ShareByLocalName()
{
    wchar_t prefix[MAX_PATH] = {};
    // GetEnvironmentVariableW returns 0 when the variable is unset and the needed size when the
    // buffer is too small, so the two checks ensure the whole prefix was read.
    const DWORD length = GetEnvironmentVariableW(L"WINEPREFIX", prefix, MAX_PATH);
    REQUIRE(length > 0);
    REQUIRE(length < MAX_PATH);
    // The prefix's forward slashes become backslashes under drive Z:.
    return L"Z:" + Replaced(prefix, L"/", L"\\") + L"\\dosdevices\\unc\\backupsrv\\bk";
}

bool InStoreFolder(const std::string& path)
{
    // Case-insensitive: matches a "\varnback\" component anywhere, or a path ending in
    // "\varnback". So "\d3\VarnBackup" does not match, but any folder named VarnBack at any depth
    // does.
    const std::string lower = ToLowerAscii(path);
    const std::string name = "\\varnback";
    const size_t at = lower.find(name + "\\");
    return at != std::string::npos || (lower.size() >= name.size() &&
                                       lower.compare(lower.size() - name.size(), name.size(), name) == 0);
}

}  // namespace

TEST_CASE("nothing at or below the destination's VarnBack folder is stored, however the watched folder names it")
{
    // The destination is top\d3; {pc} stands for the computer name.
    struct Case {
        const char* title;
        const wchar_t* watched;  // below top ("": top itself)
        bool throughShare;       // top is a folder of \\backupsrv\bk: the destination is written
                                 // by its local name, the watched folder by the share name
        bool passedOver;
    };
    const Case cases[] = {
        {"the VarnBack folder itself", L"d3\\VarnBack", false, true},
        {"the VarnBack folder in other letter case", L"D3\\varnBACK", false, true},
        {"the machine folder", L"d3\\VarnBack\\{pc}", false, true},
        {"a folder deeper inside", L"d3\\VarnBack\\{pc}\\deeper", false, true},
        {"the VarnBack folder through a share name", L"d3\\VarnBack", true, true},
        {"a folder beside the destination", L"src", false, false},
        {"a folder that holds the destination", L"", false, false},
        {"the destination itself", L"d3", false, false},
        {"a folder whose name starts with VarnBack", L"d3\\VarnBackup", false, false},
        {"another folder of the destination", L"d3\\other", false, false},
    };
    for (const Case& c : cases) {
        INFO(std::string(c.title));
        ServiceState state;
        test::TempFolder local{L"store"};
        // Named by process id so concurrent runs do not share the folder on the share.
        const std::wstring shareFolder = L"\\store-" + std::to_wstring(GetCurrentProcessId());
        const std::wstring top = c.throughShare ? L"\\\\backupsrv\\bk" + shareFolder : local.path();
        if (c.throughShare)
            REQUIRE(CreateDirectoryW(top.c_str(), nullptr));
        // In the share case the destination goes by its local name and the watched folder by the
        // share name. The case passes only if the watcher treats them as the same folder.
        const std::wstring destination = (c.throughShare ? ShareByLocalName() + shareFolder : top) + L"\\d3";
        // The machine folder is always worked out from the share-name form, where the test looks
        // for stored copies.
        const std::wstring machine = MachineFolder(top + L"\\d3");
        CreateDirectoryPath(machine + L"\\deeper\\");
        const std::wstring watched =
            *c.watched ? top + L"\\" + Replaced(c.watched, L"{pc}", GetComputerNameString()) : top;
        CreateDirectoryPath(watched + L"\\");
        REQUIRE(test::WriteFileBytes(watched + L"\\mine.txt", "mine"));
        state.settings.Set(L"Destination", destination);
        // An interval of 0 makes each of the three wake-ups a pass, matching the counts of 3
        // below.
        state.settings.Set(L"ScanInterval", L"0");
        state.settings.Set(L"MaxVersions", L"5");
        WatchedFolder folder;
        folder.folderPath = test::Utf8(watched);
        std::vector<WatchedFolder*> folders{&folder};

        // A row stored from there by an earlier pass stays as it is.
        if (c.passedOver)
            AddRow(Row{folder.folderPath + "\\old.txt", FILE_ATTRIBUTE_ARCHIVE, 5, 6, "20240101 000000.000", 3, 7,
                       test::Utf8(L"\\\\?\\" + machine + L"\\old-copy")});
        const std::multiset<std::string> before = RowTexts(databaseConnection);
        RunWatcher(folders, 3, 2000);

        const std::string log = state.log.text();
        const std::string passedOverLine = " directoryWatcher() The watched folder " + folder.folderPath +
                                           " is the destination's folder or lies inside it and is not backed up\r\n";
        CHECK(Occurrences(log, " was deleted\r\n") == 0);
        if (c.passedOver) {
            CHECK(RowTexts(databaseConnection) == before);
            // mine.txt was not stored: nothing was copied into the machine folder.
            CHECK(StoredNames(machine).empty());
            CHECK(Occurrences(log, passedOverLine) == 3);
            CHECK(Occurrences(log, " Scanning directory ") == 0);
        } else {
            CHECK(RowsFor(watched + L"\\mine.txt").size() == 1);
            CHECK(StoredNames(machine).size() == 1);
            // Even when the watched folder holds the destination, no row lies at or below any
            // VarnBack folder.
            for (const Row& row : FileRows(databaseConnection))
                CHECK_FALSE(InStoreFolder(row.path));
            CHECK(Occurrences(log, passedOverLine) == 0);
            CHECK(Occurrences(log, " Scanning directory ") == 3);
        }
        if (c.throughShare)
            test::RemoveTree(top);
    }
}

TEST_CASE("a partial restore copy in a watched folder is never stored; rows stored for one stay")
{
    PassSetup setup;
    const std::wstring& src = setup.source.path();
    // Named as a restore writes its partial copy: a fixed prefix, a 36-character id and .partial.
    const std::wstring partial = src + L"\\~VarnBack-restore-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.partial";
    const std::wstring gonePartial = src + L"\\~VarnBack-restore-11111111-2222-3333-4444-555555555555.partial";
    // Named like one, but not the restore's own name: stored as any file.
    const std::wstring notes = src + L"\\~VarnBack-restore-notes.partial";
    // A folder with the restore copy's name pattern; the check below shows it and its contents are
    // stored like any others.
    const std::wstring folderNamedLikeOne =
        src + L"\\~VarnBack-restore-66666666-7777-8888-9999-aaaaaaaaaaaa.partial";
    REQUIRE(test::WriteFileBytes(partial, "half a restored file"));
    REQUIRE(test::WriteFileBytes(notes, "notes"));
    REQUIRE(test::WriteFileBytes(src + L"\\a.txt", "alpha"));
    REQUIRE(CreateDirectoryW(folderNamedLikeOne.c_str(), nullptr));
    REQUIRE(test::WriteFileBytes(folderNamedLikeOne + L"\\inside.txt", "inside"));
    // Stored by a pass before this one, and removed by the user since.
    AddRow(Row{test::Utf8(gonePartial), FILE_ATTRIBUTE_ARCHIVE, 5, 6, "20240101 000000.000", 3, 7,
               test::Utf8(L"\\\\?\\" + setup.Machine() + L"\\earlier-copy")});
    const std::vector<Row> earlier = FileRows(databaseConnection);

    setup.Pass(2);
    CHECK(RowsFor(partial).empty());
    const std::vector<Row> gone = RowsFor(gonePartial);
    REQUIRE(gone.size() == 1);
    CHECK(gone[0].localPath == earlier[0].localPath);
    for (const std::wstring& stored :
         {notes, src + L"\\a.txt", folderNamedLikeOne, folderNamedLikeOne + L"\\inside.txt"})
        CHECK(RowsFor(stored).size() == 1);
    // Five rows: the earlier one plus notes, a.txt, the folder and the file inside it.
    CHECK(FileRows(databaseConnection).size() == 5);
    // Three stored copies: notes, a.txt and inside.txt; the folder has none and the partial copy
    // is not stored.
    CHECK(StoredNames(setup.Machine()).size() == 3);
    const std::string log = setup.state.log.text();
    CHECK(Occurrences(log, " WalkFolder() " + test::Utf8(partial) +
                               " is a partial restore copy and is not backed up\r\n") == 2);
    // Only the existing partial copy is logged, once per pass; the row for the vanished one brings
    // no such line.
    CHECK(Occurrences(log, " is a partial restore copy") == 2);
    CHECK(Occurrences(log, " was deleted\r\n") == 0);
}

TEST_CASE("a version restored over its file is stored by the next pass as a new version of that same file")
{
    PassSetup setup;
    const std::wstring file = setup.source / L"a.txt";
    REQUIRE(test::WriteFileBytes(file, "alpha"));
    // An old time, so that the edit below gets another one.
    const SYSTEMTIME old = {2001, 2, 0, 3, 4, 5, 6, 0};
    FILETIME time;
    REQUIRE(SystemTimeToFileTime(&old, &time));
    HANDLE handle = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    REQUIRE(handle != INVALID_HANDLE_VALUE);
    // Only the last-write time is set; creation and access times are left alone.
    REQUIRE(SetFileTime(handle, nullptr, nullptr, &time));
    CloseHandle(handle);
    setup.Pass();
    REQUIRE(test::WriteFileBytes(file, "alpha, edited"));
    setup.Pass();
    std::vector<Row> rows = RowsFor(file);
    REQUIRE(rows.size() == 2);
    // The edit keeps the file id, so both rows belong to the same file.
    REQUIRE(rows[1].selfId == rows[0].selfId);

    const std::wstring root = MakeLongPath(setup.source.path());
    // Restores the first version over the file through its long-path form.
    REQUIRE(RestoreFile(test::Wide(rows[0].localPath), root + L"\\a.txt", rows[0].attributes, rows[0].size,
                        root.size()));
    setup.Pass();
    rows = RowsFor(file);
    REQUIRE(rows.size() == 3);
    // The third row keeps the first row's file id, volume and modification time, with the first
    // version's content: the restore brought back the old time.
    CHECK(rows[2].selfId == rows[0].selfId);
    CHECK(rows[2].volumeId == rows[0].volumeId);
    CHECK(rows[2].modificationTime == rows[0].modificationTime);
    CHECK(test::ReadFileBytes(test::Wide(rows[2].localPath)) == "alpha");
    CHECK(FileRows(databaseConnection).size() == 3);
    // The restore is seen as a change to the same file, not as a deletion and a new file.
    CHECK(Occurrences(setup.state.log.text(), " was deleted\r\n") == 0);
}
