#include <doctest/doctest.h>

#include "destination.h"
#include "folders.h"
#include "globals.h"
#include "service_backup_fixture.h"

using backup_test::AddRow;
using test::Occurrences;
using backup_test::FileRows;
using backup_test::MachineFolder;
using backup_test::Row;
using backup_test::RunWatcher;
using backup_test::ServiceState;

namespace {

// A destination and no watched folders: every wake-up runs the steps after the folders.
struct CopySetup {
    ServiceState state;
    test::TempFolder dest;
    std::vector<WatchedFolder*> none;

    explicit CopySetup(const std::wstring& label = L"dest") : dest(label)
    {
        state.settings.Set(L"Destination", dest.path());
        state.settings.Set(L"MaxVersions", L"5");
        // The one row that tells a fresh copy from an older one.
        AddRow(Row{"C:\\x.txt", 32, 1, 77, "20240101 000000.000", 1, 2, "\\\\?\\C:\\nowhere"});
    }
    std::wstring Machine() const { return MachineFolder(dest.path()); }
    std::wstring CopyPath() const { return Machine() + L"\\SystemState2.trdb"; }
    void Pass() { RunWatcher(none, 1, 2000); }
    void MakeMachineFolder() const
    {
        CreateDirectoryW((dest.path() + L"\\VarnBack").c_str(), nullptr);
        CreateDirectoryW(Machine().c_str(), nullptr);
    }
};

// A complete database file unlike the service's, as an earlier copy.
std::string MakeDatabase(const std::wstring& path, const char* table)
{
    sqlite3* database = nullptr;
    sqlite3_open(test::Utf8(path).c_str(), &database);
    sqlite3_exec(database, (std::string("create table ") + table + "(x); insert into " + table + " values(1);").c_str(),
                 nullptr, nullptr, nullptr);
    sqlite3_close(database);
    return test::ReadFileBytes(path);
}

// Leaves the database at path as a write cut off leaves it: pages changed in
// the file, their old content in the journal beside it. Returns the whole
// file, which rolling the journal back gives again.
std::string CutOffWrite(const std::wstring& path)
{
    sqlite3* writer = nullptr;
    REQUIRE(sqlite3_open(test::Utf8(path).c_str(), &writer) == SQLITE_OK);
    sqlite3_exec(writer, "pragma cache_size=1; create table big(x);", nullptr, nullptr, nullptr);
    const std::string whole = test::ReadFileBytes(path);
    sqlite3_exec(writer, "begin", nullptr, nullptr, nullptr);
    for (int i = 0; i < 64; ++i)
        sqlite3_exec(writer, "insert into big values(zeroblob(2000))", nullptr, nullptr, nullptr);
    sqlite3_exec(writer, "update big set x = zeroblob(1500)", nullptr, nullptr, nullptr);
    REQUIRE(test::FileExists(path + L"-journal"));
    const std::string cutOff = test::ReadFileBytes(path);
    const std::string journal = test::ReadFileBytes(path + L"-journal");
    REQUIRE(cutOff != whole);
    sqlite3_exec(writer, "rollback", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    REQUIRE(test::WriteFileBytes(path, cutOff));
    REQUIRE(test::WriteFileBytes(path + L"-journal", journal));
    return whole;
}

// True when the file is a database copy written by this pass: it holds the service's row.
bool IsFreshCopy(const std::wstring& path)
{
    sqlite3* copy = nullptr;
    if (sqlite3_open_v2(test::Utf8(path).c_str(), &copy, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(copy);
        return false;
    }
    const std::vector<Row> rows = FileRows(copy);
    sqlite3_close(copy);
    return rows.size() == 1 && rows[0].selfId == 77;
}

// Holds the state database the way another reader can, so that the pass's copy
// fails; lets go once the pass has reported the copy's outcome.
class SourceHeld {
public:
    explicit SourceHeld(const test::LogCapture& log) : log_(log)
    {
        sqlite3_open(databasePath.c_str(), &holder_);
        held_ = sqlite3_exec(holder_, "begin exclusive", nullptr, nullptr, nullptr) == SQLITE_OK;
        thread_ = CreateThread(nullptr, 0, LetGo, this, 0, nullptr);
    }
    ~SourceHeld()
    {
        WaitForSingleObject(thread_, 120000);
        CloseHandle(thread_);
        sqlite3_close(holder_);
    }
    bool held() const { return held_ && thread_ != nullptr; }

private:
    static DWORD WINAPI LetGo(LPVOID self)
    {
        SourceHeld& me = *static_cast<SourceHeld*>(self);
        for (int i = 0; i < 1200 && Occurrences(me.log_.text(), " Backup API returned error code ") == 0; ++i)
            Sleep(50);
        sqlite3_exec(me.holder_, "commit", nullptr, nullptr, nullptr);
        return 0;
    }
    const test::LogCapture& log_;
    sqlite3* holder_ = nullptr;
    bool held_ = false;
    HANDLE thread_ = nullptr;
};

}  // namespace

TEST_CASE("the database copy is only ever replaced by a complete new copy")
{
    enum Left { nothing, staleTempBesideCopy, tempWithoutCopy, partialBesideCopy };
    struct Case {
        const char* what;
        Left left;
        bool copyFails;
    } cases[] = {
        {"first pass, copy fails", nothing, true},
        {"stale .temp beside a good copy, copy fails", staleTempBesideCopy, true},
        {"stale .temp beside a good copy, copy works", staleTempBesideCopy, false},
        {".temp without a copy, copy fails", tempWithoutCopy, true},
        {".temp without a copy, copy works", tempWithoutCopy, false},
        {"partial write beside a good copy, copy fails", partialBesideCopy, true},
        {"partial write beside a good copy, copy works", partialBesideCopy, false},
    };
    for (const Case& c : cases) {
        CAPTURE(std::string(c.what));
        CopySetup setup;
        const std::wstring copyPath = setup.CopyPath();
        const std::wstring tempPath = copyPath + L".temp";
        const std::wstring partialPath = copyPath + L".partial";
        setup.MakeMachineFolder();
        std::string good;
        if (c.left == staleTempBesideCopy) {
            good = MakeDatabase(copyPath, "previous");
            REQUIRE(test::WriteFileBytes(tempPath, "stale"));
        } else if (c.left == tempWithoutCopy) {
            // A crash between setting the copy aside and writing the next one.
            good = MakeDatabase(tempPath, "previous");
        } else if (c.left == partialBesideCopy) {
            good = MakeDatabase(copyPath, "previous");
            REQUIRE(test::WriteFileBytes(partialPath, std::string(1000, 'p')));
        }
        if (c.copyFails) {
            SourceHeld held(setup.state.log);
            REQUIRE(held.held());
            setup.Pass();
        } else {
            setup.Pass();
        }
        const std::string log = setup.state.log.text();
        CHECK(Occurrences(log, " Backup API returned error code 0\r\n") == (c.copyFails ? 0u : 1u));
        if (!c.copyFails) {
            CHECK(IsFreshCopy(copyPath));
            CHECK_FALSE(test::FileExists(tempPath));
        } else if (c.left == nothing) {
            CHECK_FALSE(test::FileExists(copyPath));
        } else {
            // The previous complete copy is there under the copy's own name.
            CHECK(test::ReadFileBytes(copyPath) == good);
            // Nothing is thrown away while no newer copy stands.
            if (c.left == staleTempBesideCopy)
                CHECK(test::ReadFileBytes(tempPath) == "stale");
            else
                CHECK_FALSE(test::FileExists(tempPath));
        }
        CHECK_FALSE(test::FileExists(partialPath));
    }
}

TEST_CASE("a copy that cannot take the database copy's name leaves the previous copy in place")
{
    struct Case {
        const char* what;
        DWORD share;       // how another program holds the previous copy open
        const char* line;  // what the log says of it, around its path
        const char* after;
    } cases[] = {
        // It can be read, so it is known to be continued, but not replaced.
        {"held open for reading", FILE_SHARE_READ, " Could not replace the database copy ", ", error("},
        // It cannot even be read: nothing tells what it holds.
        {"held open without sharing", 0, " Catalog::Update() The database copy ", " is in use ("},
    };
    for (const Case& c : cases) {
        CAPTURE(std::string(c.what));
        CopySetup setup;
        setup.MakeMachineFolder();
        const std::string good = MakeDatabase(setup.CopyPath(), "previous");
        // As a viewer or a scanner can hold it.
        HANDLE open = CreateFileW(setup.CopyPath().c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
        REQUIRE(open != INVALID_HANDLE_VALUE);
        setup.Pass();
        CloseHandle(open);
        CHECK(test::ReadFileBytes(setup.CopyPath()) == good);
        CHECK_FALSE(test::FileExists(setup.CopyPath() + L".partial"));
        CHECK_FALSE(test::FileExists(setup.CopyPath() + L".temp"));
        CHECK(test::ListFolder(setup.Machine()).size() == 1);
        CHECK(Occurrences(setup.state.log.text(), c.line + test::Utf8(setup.CopyPath()) + c.after) == 1);
    }
}

TEST_CASE("a copy once written in place and cut off is rolled back, and its journal never meets a new copy")
{
    for (bool copyFails : {false, true}) {
        CAPTURE(copyFails);
        CopySetup setup;
        setup.MakeMachineFolder();
        const std::wstring copyPath = setup.CopyPath();
        const std::wstring journalPath = copyPath + L"-journal";
        MakeDatabase(copyPath, "previous");
        const std::string whole = CutOffWrite(copyPath);
        if (copyFails) {
            SourceHeld held(setup.state.log);
            REQUIRE(held.held());
            setup.Pass();
            CHECK(test::ReadFileBytes(copyPath) == whole);
        } else {
            setup.Pass();
            CHECK(IsFreshCopy(copyPath));
        }
        CHECK_FALSE(test::FileExists(journalPath));
        // Opened again, the copy is what it was after the pass.
        sqlite3* copy = nullptr;
        REQUIRE(sqlite3_open(test::Utf8(copyPath).c_str(), &copy) == SQLITE_OK);
        sqlite3_stmt* check = nullptr;
        sqlite3_prepare_v2(copy, "pragma integrity_check", -1, &check, nullptr);
        CHECK(sqlite3_step(check) == SQLITE_ROW);
        CHECK(std::string(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok");
        sqlite3_finalize(check);
        sqlite3_close(copy);
        CHECK(IsFreshCopy(copyPath) == !copyFails);
    }
}

TEST_CASE("the database paths are logged as the text they are")
{
    CopySetup setup(L"dest \u00e9\u00fc \u65e5\u672c");
    setup.Pass();
    const std::string local = test::Utf8(GetDataFolder() + L"\\SystemState2.trdb");
    CHECK(Occurrences(setup.state.log.text(),
                      " DB paths are " + local + ", " + test::Utf8(setup.CopyPath()) + "\r\n") == 1);
    CHECK(IsFreshCopy(setup.CopyPath()));
}

namespace {

// The default file system of new connections for a scope: writes to a
// database copy being written (its name ends in ".partial") fail with the
// given result, as on a destination that is full or fails.
class CopyWritesFail {
public:
    explicit CopyWritesFail(int result)
    {
        result_ = result;
        real_ = sqlite3_vfs_find(nullptr);
        failing_ = *real_;
        failing_.zName = "copy-writes-fail";
        failing_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        failing_.xOpen = Open;
        methods_ = sqlite3_io_methods();
        methods_.iVersion = 1;
        methods_.xClose = [](sqlite3_file* file) { return Real(file)->pMethods->xClose(Real(file)); };
        methods_.xRead = [](sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
            return Real(file)->pMethods->xRead(Real(file), buffer, amount, offset);
        };
        methods_.xWrite = [](sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
            if (reinterpret_cast<File*>(file)->failing && result_ != SQLITE_OK)
                return result_;
            return Real(file)->pMethods->xWrite(Real(file), buffer, amount, offset);
        };
        methods_.xTruncate = [](sqlite3_file* file, sqlite3_int64 size) {
            return Real(file)->pMethods->xTruncate(Real(file), size);
        };
        methods_.xSync = [](sqlite3_file* file, int flags) { return Real(file)->pMethods->xSync(Real(file), flags); };
        methods_.xFileSize = [](sqlite3_file* file, sqlite3_int64* size) {
            return Real(file)->pMethods->xFileSize(Real(file), size);
        };
        methods_.xLock = [](sqlite3_file* file, int lock) { return Real(file)->pMethods->xLock(Real(file), lock); };
        methods_.xUnlock = [](sqlite3_file* file, int lock) { return Real(file)->pMethods->xUnlock(Real(file), lock); };
        methods_.xCheckReservedLock = [](sqlite3_file* file, int* out) {
            return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
        };
        methods_.xFileControl = [](sqlite3_file* file, int op, void* argument) {
            return Real(file)->pMethods->xFileControl(Real(file), op, argument);
        };
        methods_.xSectorSize = [](sqlite3_file* file) { return Real(file)->pMethods->xSectorSize(Real(file)); };
        methods_.xDeviceCharacteristics = [](sqlite3_file* file) {
            return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
        };
        sqlite3_vfs_register(&failing_, 1);
    }
    ~CopyWritesFail()
    {
        sqlite3_vfs_register(real_, 1);
        sqlite3_vfs_unregister(&failing_);
    }
    CopyWritesFail(const CopyWritesFail&) = delete;
    CopyWritesFail& operator=(const CopyWritesFail&) = delete;

private:
    struct File {
        sqlite3_file base;
        bool failing;
    };  // the real file follows
    static sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(file) + 1); }
    static int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags)
    {
        File* own = reinterpret_cast<File*>(file);
        own->base.pMethods = nullptr;
        const std::string text = name != nullptr ? name : "";
        own->failing = text.size() > 8 && text.compare(text.size() - 8, 8, ".partial") == 0;
        const int result = real_->xOpen(real_, name, Real(file), flags, outFlags);
        if (Real(file)->pMethods != nullptr)
            own->base.pMethods = &methods_;
        return result;
    }
    static int result_;
    static sqlite3_vfs* real_;
    static sqlite3_vfs failing_;
    static sqlite3_io_methods methods_;
};
int CopyWritesFail::result_ = SQLITE_OK;
sqlite3_vfs* CopyWritesFail::real_ = nullptr;
sqlite3_vfs CopyWritesFail::failing_;
sqlite3_io_methods CopyWritesFail::methods_;

}  // namespace

TEST_CASE("a database copy that cannot be written says what the error code means")
{
    struct Case {
        int fault;         // of the copy's writes; SQLITE_OK: none
        const char* code;  // as the pass logs it
        const char* meaning;
    } cases[] = {
        {SQLITE_OK, "0", nullptr},
        {SQLITE_FULL, "13", "the destination is full"},
        {SQLITE_IOERR_WRITE, "10", "disk I/O error"},
        {SQLITE_READONLY, "8", "attempt to write a readonly database"},
    };
    for (const Case& c : cases) {
        CAPTURE(std::string(c.code));
        CopySetup setup;
        setup.MakeMachineFolder();
        const std::string previous = MakeDatabase(setup.CopyPath(), "previous");
        {
            CopyWritesFail writes(c.fault);
            setup.Pass();
        }
        const std::string log = setup.state.log.text();
        CHECK(Occurrences(log, std::string(" Backup API returned error code ") + c.code + "\r\n") == 1);
        const std::string line = " Catalog::Update() The database copy " + test::Utf8(setup.CopyPath()) +
                                 " could not be written: ";
        if (c.meaning == nullptr) {
            CHECK(Occurrences(log, " could not be written: ") == 0);
            CHECK(IsFreshCopy(setup.CopyPath()));
        } else {
            CHECK(Occurrences(log, line + c.meaning + "\r\n") == 1);
            CHECK(test::ReadFileBytes(setup.CopyPath()) == previous);
        }
        CHECK_FALSE(test::FileExists(setup.CopyPath() + L".partial"));
    }
}

TEST_CASE("a database copy kept with a journal that no pass could roll back takes the journal along")
{
    CopySetup setup;
    setup.MakeMachineFolder();
    const std::wstring copyPath = setup.CopyPath();
    MakeDatabase(copyPath, "previous");
    const std::string whole = CutOffWrite(copyPath);
    // Another reader holds the copy's shared lock through the pass (as SQLite
    // takes it, and sharing deletion), so the pass can neither roll the
    // journal back nor read the copy: it keeps the copy under a name of its own.
    HANDLE reader = CreateFileW(copyPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    REQUIRE(reader != INVALID_HANDLE_VALUE);
    OVERLAPPED sharedRange = {};
    sharedRange.Offset = 0x40000000 + 2;
    REQUIRE(LockFileEx(reader, LOCKFILE_FAIL_IMMEDIATELY, 0, 510, 0, &sharedRange));
    setup.Pass();
    UnlockFileEx(reader, 0, 510, 0, &sharedRange);
    CloseHandle(reader);
    std::vector<std::wstring> kept;
    for (const std::wstring& name : test::ListFolder(setup.Machine()))
        if (name.size() > 5 && name.compare(name.size() - 5, 5, L".kept") == 0)
            kept.push_back(setup.Machine() + L"\\" + name);
    REQUIRE(kept.size() == 1);
    CHECK(Occurrences(setup.state.log.text(), " Catalog::Update() The database copy " + test::Utf8(copyPath) +
                                                  " cannot be read (") == 1);
    CHECK(test::FileExists(kept[0] + L"-journal"));
    CHECK_FALSE(test::FileExists(copyPath + L"-journal"));
    CHECK(IsFreshCopy(copyPath));
    // Opened to be taken up, the kept copy rolls its journal back: it is the copy as it was.
    sqlite3* opened = nullptr;
    REQUIRE(sqlite3_open(test::Utf8(kept[0]).c_str(), &opened) == SQLITE_OK);
    sqlite3_exec(opened, "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
    sqlite3_close(opened);
    CHECK_FALSE(test::FileExists(kept[0] + L"-journal"));
    CHECK(test::ReadFileBytes(kept[0]) == whole);
}
