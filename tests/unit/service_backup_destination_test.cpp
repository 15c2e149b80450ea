/*
 * Tests how NetworkDestination connects to local folders and shares, stores versions, deletes
 * mirrored files and removes unrecorded copies, and how RestoreFile brings versions back. Each
 * test builds a ServiceState whose log text is then searched for exact lines. Failures are forced
 * by swapping the global function seams (copyFileFunction, uuidCreateFunction,
 * addConnectionFunction, cancelConnectionFunction) and the copyStopFlag for the fakes defined
 * here. Every seam must be set back to the real call before the test ends, or later tests would
 * run against the fakes; ShareSeams and CopySeam do this in their destructors, and the other tests
 * assign the real call back by hand.
 */
#include <doctest/doctest.h>

#include <algorithm>
#include <cwchar>
#include <ostream>
#include <set>

#include "destination.h"
#include "file_record.h"
#include "folders.h"
#include "service_backup_fixture.h"
#include "text.h"

using test::Occurrences;
using backup_test::IsUuidText;
using backup_test::MachineFolder;
using backup_test::ServiceState;
using backup_test::StoredNames;

namespace {

// Builds a record with only its source path, as UTF-8, and its attributes set; every other field
// keeps its default, so localPath starts empty.
FileRecord FileAt(const std::wstring& path, uint32_t attributes = FILE_ATTRIBUTE_ARCHIVE)
{
    FileRecord record;
    record.path = test::Utf8(path);
    record.attributes = attributes;
    return record;
}

// What a user sees of a file: whether it is there, its bytes, last-write time and attributes.
struct FileState {
    // A missing file compares equal only to another missing file, because StateOf leaves every
    // other field at its default.
    bool exists = false;
    std::string bytes;
    unsigned long long written = 0;
    DWORD attributes = 0;
    bool operator==(const FileState& other) const
    {
        return exists == other.exists && bytes == other.bytes && written == other.written &&
               attributes == other.attributes;
    }
};

// Lets doctest print both sides of a failed FileState comparison. Attributes are printed in hex,
// and the stream is set back to decimal so later output is unaffected.
std::ostream& operator<<(std::ostream& out, const FileState& state)
{
    if (!state.exists)
        return out << "(no file)";
    return out << state.bytes.size() << " bytes, written " << state.written << ", attributes 0x" << std::hex
               << state.attributes << std::dec;
}

// Returns an all-default state when the attributes cannot be read, which is how a missing file
// shows up.
FileState StateOf(const std::wstring& path)
{
    FileState state;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return state;
    state.exists = true;
    state.bytes = test::ReadFileBytes(path);
    // Joins the two 32-bit halves of the FILETIME into one 64-bit count, so equal write times
    // compare equal as plain numbers.
    state.written = (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                    data.ftLastWriteTime.dwLowDateTime;
    state.attributes = data.dwFileAttributes;
    return state;
}

// Gives a file a last-write time in 2001, far from any time a copy would give it.
void SetOldWriteTime(const std::wstring& path)
{
    // The fields are year, month, day of week, day, hour, minute, second and milliseconds.
    // SystemTimeToFileTime ignores the day of week, so the zero there does no harm.
    const SYSTEMTIME old = {2001, 2, 0, 3, 4, 5, 6, 0};
    FILETIME time;
    REQUIRE(SystemTimeToFileTime(&old, &time));
    // FILE_WRITE_ATTRIBUTES is all SetFileTime needs. Only the last-write time is passed, so the
    // creation and access times stay as they are.
    HANDLE file =
        CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    REQUIRE(file != INVALID_HANDLE_VALUE);
    CHECK(SetFileTime(file, nullptr, nullptr, &time));
    CloseHandle(file);
}

// Takes the text after the last backslash. A path with no backslash gives rfind npos, npos + 1
// wraps to 0, and the whole text is returned.
std::wstring LastName(const std::string& localPath)
{
    const std::wstring wide = test::Wide(localPath);
    return wide.substr(wide.rfind(L'\\') + 1);
}

// Records what the share calls were given; the connection "succeeds".
struct ShareCalls {
    // Static state, so the plain function pointers Add and Cancel can record into it without any
    // captured context; Reset must run before each test that reads it.
    static int adds, cancels;
    static DWORD type;
    static bool localNameNull;
    static std::wstring remote, user, password, cancelled;
    static DWORD flags;
    static DWORD addResult;
    static void Reset()
    {
        adds = cancels = 0;
        type = flags = 0;
        localNameNull = false;
        remote = user = password = cancelled = L"";
        // Add returns addResult, so a test can make the faked connection fail with a chosen code.
        addResult = NO_ERROR;
    }
    // Matches WNetAddConnection2W, whose second argument is the password and third the user name.
    // A null pointer is recorded as "<null>", so a test can tell a null argument from an empty
    // string.
    static DWORD WINAPI Add(LPNETRESOURCEW resource, LPCWSTR pass, LPCWSTR name, DWORD connectFlags)
    {
        ++adds;
        type = resource->dwType;
        localNameNull = resource->lpLocalName == nullptr;
        remote = resource->lpRemoteName;
        password = pass ? pass : L"<null>";
        user = name ? name : L"<null>";
        flags = connectFlags;
        return addResult;
    }
    // Always reports success and keeps the last name cancelled, so a test can check which name the
    // final Disconnect gave up.
    static DWORD WINAPI Cancel(LPCWSTR name, DWORD, BOOL)
    {
        ++cancels;
        cancelled = name;
        return NO_ERROR;
    }
};
// Out-of-class definitions of the static members; without them the program would not link.
int ShareCalls::adds, ShareCalls::cancels;
DWORD ShareCalls::type, ShareCalls::flags, ShareCalls::addResult;
bool ShareCalls::localNameNull;
std::wstring ShareCalls::remote, ShareCalls::user, ShareCalls::password, ShareCalls::cancelled;

// Puts the real connection calls back at the end of a test.
struct ShareSeams {
    // With fakeAdd false the add call is left as it is, so the real connection attempt runs, while
    // cancellation is always faked and counted.
    explicit ShareSeams(bool fakeAdd)
    {
        ShareCalls::Reset();
        if (fakeAdd)
            addConnectionFunction = ShareCalls::Add;
        cancelConnectionFunction = ShareCalls::Cancel;
    }
    // Runs on every exit from the test, including a failed REQUIRE, so the real WNet calls are
    // back in place for the tests that follow.
    ~ShareSeams()
    {
        addConnectionFunction = WNetAddConnection2W;
        cancelConnectionFunction = WNetCancelConnection2W;
    }
};

// The connection tests need this share to exist as a path in the test environment; one of them
// REQUIREs that it does before going on.
const std::wstring shareRoot = L"\\\\backupsrv\\bk";

}  // namespace

TEST_CASE("a local destination gets the machine folder below it, in long-path form")
{
    ServiceState state;
    test::TempFolder dest(L"dest");
    // Noted first so the cleanup removes the VarnBack folder at the drive root only if this test
    // made it.
    const bool rootHadFolder = test::FileExists(L"C:\\VarnBack");
    // The same destination written with forward slashes; Connect must give the same backslashed
    // machine folder for it.
    std::wstring slashed = dest.path();
    for (wchar_t& c : slashed)
        if (c == L'\\')
            c = L'/';
    // Longer than MAX_PATH once the machine folder is below it.
    const std::wstring deep = dest.path() + L"\\" + std::wstring(240, L'd');
    REQUIRE(CreateDirectoryW((L"\\\\?\\" + deep).c_str(), nullptr));
    struct Case {
        std::wstring destination;
        std::wstring machine;
    } cases[] = {
        {dest.path(), MachineFolder(dest.path())},
        {dest.path() + L"\\", MachineFolder(dest.path())},
        {L"C:\\", L"C:\\VarnBack\\" + GetComputerNameString()},
        {L"C:", L"C:\\VarnBack\\" + GetComputerNameString()},  // a bare drive is its root
        {deep, MachineFolder(deep)},
        {slashed, MachineFolder(dest.path())},
        {slashed + L"/", MachineFolder(dest.path())},
        {L"C:/", L"C:\\VarnBack\\" + GetComputerNameString()},
    };
    // Eight cases; each one writes one of each of the three log lines counted at the end.
    const size_t count = sizeof cases / sizeof cases[0];
    for (const Case& c : cases) {
        CAPTURE(test::Utf8(c.destination));
        // A local destination makes no network connection, so the shared connection count is the
        // same before Connect, after it and after Disconnect.
        const LONG before = connectionCount;
        NetworkDestination destination;
        CHECK(destination.Connect(c.destination, L"", L""));
        CHECK(destination.destinationPath == L"\\\\?\\" + c.machine);
        CHECK_FALSE(destination.isUnc);
        CHECK(test::FileExists(L"\\\\?\\" + c.machine));
        CHECK(connectionCount == before);
        CHECK(destination.Disconnect());
        CHECK(connectionCount == before);
    }
    if (!rootHadFolder)
        test::RemoveTree(L"C:\\VarnBack");
    RemoveDirectoryW((L"\\\\?\\" + MachineFolder(deep)).c_str());
    RemoveDirectoryW((L"\\\\?\\" + deep + L"\\VarnBack").c_str());
    RemoveDirectoryW((L"\\\\?\\" + deep).c_str());
    const std::string log = state.log.text();
    CHECK(Occurrences(log, " Not a UNC path\r\n") == count);
    CHECK(Occurrences(log, " Destination path is \\\\?\\") == count);
    CHECK(Occurrences(log, " Logging off, not a UNC path\r\n") == count);
}

TEST_CASE("a destination that is not a full path is refused without touching the file system")
{
    ServiceState state;
    // The add call is faked so the test can show that no connection attempt was made for any
    // refused text; ShareCalls::adds stays 0.
    ShareSeams seams(true);
    wchar_t current[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, current);
    // Relative paths, drive-relative paths, paths rooted on no drive, shares with no share name,
    // device and long-path prefixes, and a drive letter that is not a letter. None of them is a
    // full path.
    for (const wchar_t* text : {L"Dest4", L"C:Dest6", L"\\Dest7", L"..\\Dest8", L"\\\\srv", L"\\\\srv\\",
                                L"//srv", L"\\\\?\\C:\\Dest9", L"\\\\.\\C:\\Dest9", L"1:\\Dest"}) {
        CAPTURE(test::Utf8(text));
        const LONG before = connectionCount;
        NetworkDestination destination;
        CHECK_FALSE(destination.Connect(text, L"", L""));
        CHECK_FALSE(destination.HasMachineFolder());
        CHECK(connectionCount == before);
        CHECK(ShareCalls::adds == 0);
        // Each text appears once in the log because every Connect in the loop logs its own refusal
        // line.
        CHECK(Occurrences(state.log.text(), " Connect() The destination " + test::Utf8(text) +
                                                " is not a full path and is not used\r\n") == 1);
        CHECK(destination.Disconnect());
        CHECK(connectionCount == before);
    }
    // Shows the refused texts were not turned into folders relative to the current directory or
    // the current drive root.
    CHECK_FALSE(test::FileExists(std::wstring(current) + L"\\Dest4"));
    CHECK_FALSE(test::FileExists(L"C:\\Dest7"));

    // A share written with forward slashes is connected as \\server\share.
    NetworkDestination share;
    // With the add call faked, Connect succeeds, and the remote name passed on uses backslashes.
    CHECK(share.Connect(L"//backupsrv/bk", L"", L""));
    CHECK(ShareCalls::remote == shareRoot);
    CHECK(share.destinationPath == L"\\\\?\\UNC\\backupsrv\\bk\\VarnBack\\" + GetComputerNameString());
    share.Disconnect();
    // Only this one share connection was counted, so its Disconnect brings the count back to zero.
    CHECK(connectionCount == 0);
    test::RemoveTree(shareRoot + L"\\VarnBack");
}

TEST_CASE("an empty destination is refused without touching the file system")
{
    ServiceState state;
    test::TempFolder source(L"src");
    test::WriteFileBytes(source / L"a.txt", "abc");
    const LONG before = connectionCount;
    NetworkDestination destination;
    // An empty destination fails even with a user name and password, and no connection is counted
    // for it.
    CHECK_FALSE(destination.Connect(L"", L"user", L"pw"));
    CHECK(connectionCount == before);
    CHECK(destination.destinationPath.empty());

    FileRecord record = FileAt(source / L"a.txt");
    // Without a destination path the copy fails before any name is chosen, so localPath stays
    // empty.
    CHECK_FALSE(destination.BackupFile(record));
    CHECK(record.localPath.empty());
    FileRecord gone = FileAt(L"C:\\varntest\\never\\there.txt");
    // No folder above the mirrored path is made when there is no destination.
    CHECK_FALSE(destination.DeleteMirroredFile(gone));
    CHECK_FALSE(test::FileExists(L"C:\\varntest\\never"));
    CHECK(destination.Disconnect());
    CHECK(connectionCount == before);
}

TEST_CASE("BackupFile stores each version as a byte-identical copy under a new UUID name")
{
    ServiceState state;
    test::TempFolder source(L"src");
    test::TempFolder dest(L"dest");
    // The name holds accented letters and a percent sign followed by s, so a path that passed
    // through the log formatting as a format string would show up in the Copied file line.
    const std::wstring sourcePath = source / L"r\u00e9sum\u00e9 100%s.bin";
    // The explicit length of 18 keeps the embedded NUL: "binary" (6), NUL, CR, LF and 0xFF (4) and
    // " content" (8) make 18. A copy that stopped at a NUL or changed line endings would fail the
    // byte check.
    std::string bytes("binary\0\r\n\xff content", 18);
    // Adds 5000 bytes whose values wrap around the whole byte range.
    for (int i = 0; i < 5000; ++i)
        bytes += static_cast<char>(i * 7);
    REQUIRE(test::WriteFileBytes(sourcePath, bytes));

    NetworkDestination destination;
    REQUIRE(destination.Connect(dest.path(), L"", L""));
    const std::wstring machine = MachineFolder(dest.path());

    FileRecord first = FileAt(sourcePath);
    FileRecord second = FileAt(sourcePath);
    // The same source stored twice gives two separate copies, each under a new name, with no check
    // for an identical earlier version.
    REQUIRE(destination.BackupFile(first));
    REQUIRE(destination.BackupFile(second));
    CHECK(first.localPath != second.localPath);
    for (const FileRecord* record : {&first, &second}) {
        const std::wstring name = LastName(record->localPath);
        CHECK(IsUuidText(name));
        // The stored path is the machine folder in long-path form plus the new name; the real path
        // is checked, not only the name.
        CHECK(record->localPath == test::Utf8(L"\\\\?\\" + machine + L"\\" + name));
        CHECK(test::ReadFileBytes(machine + L"\\" + name) == bytes);
    }
    CHECK(StoredNames(machine).size() == 2);
    const std::string log = state.log.text();
    CHECK(log.find(" Copied file \"" + test::Utf8(sourcePath) + "\" to \"" + first.localPath + "\"\r\n") !=
          std::string::npos);

    // doctest runs the whole test case again for each SUBCASE, so each one starts with a fresh
    // source, destination and the two stored copies. That is why the count is still 2 here.
    SUBCASE("a folder gets a name in the machine folder and no file")
    {
        // A folder record gets a name under the machine folder, but no file or folder is made
        // there.
        FileRecord folder = FileAt(source.path(), FILE_ATTRIBUTE_DIRECTORY);
        CHECK(destination.BackupFile(folder));
        CHECK(IsUuidText(LastName(folder.localPath)));
        CHECK_FALSE(test::FileExists(test::Wide(folder.localPath)));
        CHECK(StoredNames(machine).size() == 2);
    }
    SUBCASE("a missing source fails with the system's text and code")
    {
        FileRecord missing = FileAt(source / L"missing.txt");
        CHECK_FALSE(destination.BackupFile(missing));
        // The name is chosen before the copy is tried, so a failed copy still leaves localPath set
        // while no file exists at it.
        CHECK_FALSE(missing.localPath.empty());
        CHECK_FALSE(test::FileExists(test::Wide(missing.localPath)));
        const std::string text = state.log.text();
        CHECK(text.find(" Could not copy file \"" + test::Utf8(source / L"missing.txt") + "\" to \"" +
                        missing.localPath + "\". The error is ") != std::string::npos);
        // Code 2 is the system error for a missing file; the log line ends with the copy's own
        // error number.
        CHECK(text.find(", code 2\r\n") != std::string::npos);
    }
}

// Fills the UUID with zeros and returns an error code, so every call yields the same all-zero
// value.
static RPC_STATUS RPC_ENTRY FailingUuid(UUID* uuid)
{
    memset(uuid, 0, sizeof *uuid);
    return RPC_S_UUID_NO_ADDRESS;
}

TEST_CASE("stored versions get distinct names even when the UUID source fails")
{
    ServiceState state;
    // Checked before the seam is swapped, so the real source gives UUID text.
    CHECK(IsUuidText(NewUuidString()));
    std::set<std::wstring> names;
    names.insert(NewUuidString());
    uuidCreateFunction = FailingUuid;
    // 2000 names made while the source fails, plus the one made earlier: the set must hold 2001
    // distinct names, so none repeat even with a failing source.
    for (int i = 0; i < 2000; ++i) {
        const std::wstring name = NewUuidString();
        REQUIRE(IsUuidText(name));
        names.insert(name);
    }
    test::TempFolder dest(L"dest");
    NetworkDestination destination;
    // The result is not checked; the names given by BackupFile are checked instead.
    destination.Connect(dest.path(), L"", L"");
    // Two folder records with the same path, so only the generated names can tell them apart.
    FileRecord one = FileAt(dest.path(), FILE_ATTRIBUTE_DIRECTORY);
    FileRecord two = one;
    destination.BackupFile(one);
    destination.BackupFile(two);
    // Set back before the CHECKs, so a failed check cannot leave the failing source in place for
    // later tests.
    uuidCreateFunction = UuidCreateSequential;
    CHECK(names.size() == 2001);
    CHECK(one.localPath != two.localPath);
    CHECK(IsUuidText(LastName(one.localPath)));
}

namespace {
// Record what the copy was given, so the test can check that the service passes the address of its
// stop flag both as the progress context and as the cancel flag.
LPVOID seenContext = nullptr;
LPBOOL seenCancelFlag = nullptr;

// Behaves as CopyFileExW does on Windows: the progress routine is asked after
// each chunk, and a cancelled copy removes its partly written target.
BOOL WINAPI ChunkedCopy(LPCWSTR source, LPCWSTR target, LPPROGRESS_ROUTINE progress, LPVOID context, LPBOOL cancel,
                        DWORD)
{
    seenContext = context;
    seenCancelFlag = cancel;
    const std::string bytes = test::ReadFileBytes(source);
    // Writes the first half, then asks the progress routine after that chunk. A cancel from the
    // routine, or a set cancel flag, removes the half-written target and fails with
    // ERROR_REQUEST_ABORTED.
    if (!test::WriteFileBytes(target, bytes.substr(0, bytes.size() / 2))) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    LARGE_INTEGER total, done;
    total.QuadPart = bytes.size();
    done.QuadPart = bytes.size() / 2;
    // The same values go in as total and transferred for both the file and the stream; only the
    // answer and the cancel flag decide what happens next.
    const DWORD answer = progress(total, done, total, done, 1, CALLBACK_CHUNK_FINISHED, nullptr, nullptr, context);
    if (answer == PROGRESS_CANCEL || (cancel != nullptr && *cancel)) {
        DeleteFileW(target);
        SetLastError(ERROR_REQUEST_ABORTED);
        return FALSE;
    }
    return test::WriteFileBytes(target, bytes);
}
}  // namespace

TEST_CASE("the progress routine cancels a copy once the copy stop flag is set")
{
    ServiceState state;
    LARGE_INTEGER zero = {};
    BOOL flag = FALSE;
    struct Case {
        LPVOID context;
        BOOL value;
        DWORD answer;
    } cases[] = {{nullptr, FALSE, PROGRESS_CONTINUE}, {&flag, FALSE, PROGRESS_CONTINUE}, {&flag, TRUE, PROGRESS_CANCEL}};
    for (const Case& c : cases) {
        flag = c.value;
        CHECK(CopyProgressRoutine(zero, zero, zero, zero, 1, CALLBACK_CHUNK_FINISHED, nullptr, nullptr, c.context) ==
              c.answer);
    }
    CHECK(Occurrences(state.log.text(), " Aborting file copy\r\n") == 1);

    test::TempFolder source(L"src");
    test::TempFolder dest(L"dest");
    const std::wstring sourcePath = source / L"big.bin";
    REQUIRE(test::WriteFileBytes(sourcePath, std::string(100000, 'x')));
    NetworkDestination destination;
    destination.Connect(dest.path(), L"", L"");
    copyFileFunction = ChunkedCopy;

    FileRecord record = FileAt(sourcePath);
    CHECK(destination.BackupFile(record));
    // copyStopFlag is cast to a plain BOOL pointer so its address can be compared with the
    // pointers the fake copy recorded.
    BOOL* const stopFlag = const_cast<BOOL*>(&copyStopFlag);
    CHECK(seenContext == stopFlag);
    CHECK(seenCancelFlag == stopFlag);
    CHECK(test::ReadFileBytes(test::Wide(record.localPath)).size() == 100000);

    // With the stop flag set, both the backup and the restore are cancelled by the progress
    // routine. Neither leaves a file at its target.
    copyStopFlag = TRUE;
    FileRecord cancelled = FileAt(sourcePath);
    CHECK_FALSE(destination.BackupFile(cancelled));
    CHECK_FALSE(test::FileExists(test::Wide(cancelled.localPath)));
    // The last argument is the length of the chosen-folder part of the target path.
    CHECK_FALSE(RestoreFile(test::Wide(record.localPath), dest / L"back\\big.bin", FILE_ATTRIBUTE_ARCHIVE, 100000,
                            dest.path().size()));
    CHECK_FALSE(test::FileExists(dest / L"back\\big.bin"));
    // Both the stop flag and the copy seam are set back before the log checks, so a failed check
    // cannot leave them changed.
    copyStopFlag = FALSE;
    copyFileFunction = CopyFileExW;

    const std::string log = state.log.text();
    // Three lines: the direct call with the flag set, plus the cancelled backup and the cancelled
    // restore. Only the two cancelled copies log code 1235.
    CHECK(Occurrences(log, " Aborting file copy\r\n") == 3);
    CHECK(Occurrences(log, ", code 1235\r\n") == 2);
    CHECK(log.find(" Could not copy file \"" + test::Utf8(sourcePath) + "\" to \"" + cancelled.localPath + "\"") !=
          std::string::npos);
}

TEST_CASE("RestoreFile copies a version back or makes a recorded folder")
{
    ServiceState state;
    test::TempFolder store(L"store");
    test::TempFolder target(L"target");
    REQUIRE(test::WriteFileBytes(store / L"v1", "version one"));

    // Missing folders above the target are made; an existing target is overwritten.
    const std::wstring file = target / L"C\\Users\\Ann\\a.txt";
    // The recorded size, 11, equals the length of "version one".
    CHECK(RestoreFile(store / L"v1", file, FILE_ATTRIBUTE_ARCHIVE, 11, target.path().size()));
    CHECK(test::ReadFileBytes(file) == "version one");
    // The restored file carries the stored copy's bytes, time and attributes, and nothing else stays beside it.
    REQUIRE(test::WriteFileBytes(store / L"v2", "two"));
    SetOldWriteTime(store / L"v2");
    REQUIRE(SetFileAttributesW((store / L"v2").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    CHECK(RestoreFile(store / L"v2", L"\\\\?\\" + file, FILE_ATTRIBUTE_ARCHIVE, 3, 4 + target.path().size()));
    // Comparing whole FileStates checks the bytes, the 2001 write time and the read-only attribute
    // of the stored copy.
    CHECK(StateOf(file) == StateOf(store / L"v2"));
    CHECK(test::ListFolder(target / L"C\\Users\\Ann") == std::vector<std::wstring>{L"a.txt"});

    // An empty stored path with the directory attribute makes the folder instead of copying a
    // file.
    CHECK(RestoreFile(L"", target / L"new\\folder", FILE_ATTRIBUTE_DIRECTORY, 0, target.path().size()));
    CHECK(test::FileExists(target / L"new\\folder"));
    const std::string before = state.log.text();
    // Making a folder that already exists returns false but writes nothing to the log.
    CHECK_FALSE(RestoreFile(L"", target / L"new\\folder", FILE_ATTRIBUTE_DIRECTORY, 0, target.path().size()));
    CHECK(state.log.text() == before);
    // A folder that cannot be made says so: a file at its place, or a file where a folder above it belongs.
    REQUIRE(test::WriteFileBytes(target / L"plain", "a file"));
    struct FolderCase {
        std::wstring folder;
        const char* error;
    };
    // A plain file where the folder itself should go, and a plain file where a folder above it
    // should go. Each fails with its own system code in the log.
    const FolderCase folderCases[] = {{target / L"plain", ", code 183\r\n"}, {target / L"plain\\inner", ", code 3\r\n"}};
    for (const FolderCase& c : folderCases) {
        CAPTURE(test::Utf8(c.folder));
        CHECK_FALSE(RestoreFile(L"", c.folder, FILE_ATTRIBUTE_DIRECTORY, 0, target.path().size()));
        CHECK(Occurrences(state.log.text(), " RestoreFile() Could not make the folder \"" + test::Utf8(c.folder) +
                                                "\". The error is ") == 1);
        CHECK(Occurrences(state.log.text(), c.error) == 1);
    }
    // The file that blocked the folder is left with its bytes.
    CHECK(test::ReadFileBytes(target / L"plain") == "a file");

    // A missing stored copy fails with the usual Could not copy file line, naming both paths.
    CHECK_FALSE(RestoreFile(store / L"missing", target / L"m.txt", FILE_ATTRIBUTE_ARCHIVE, 0, target.path().size()));
    CHECK(state.log.text().find(" Could not copy file \"" + test::Utf8(store / L"missing") + "\" to \"" +
                                test::Utf8(target / L"m.txt") + "\". The error is ") != std::string::npos);
}

TEST_CASE("DeleteMirroredFile works only inside the machine folder")
{
    ServiceState state;
    test::TempFolder dest(L"dest");
    NetworkDestination destination;
    destination.Connect(dest.path(), L"", L"");
    const std::wstring machine = MachineFolder(dest.path());

    // The stored copy of a file lives under a UUID name, never at its mirrored path.
    CHECK_FALSE(destination.DeleteMirroredFile(FileAt(L"C:\\Users\\Ann\\a.txt")));
    CHECK(test::FileExists(machine + L"\\Users\\Ann"));
    // The path tried is the source path with its drive letter removed, under the machine folder,
    // in long-path form.
    CHECK(Occurrences(state.log.text(), " Could not delete file \"\\\\?\\" + test::Utf8(machine) +
                                            "\\Users\\Ann\\a.txt\". The error is ") == 1);

    REQUIRE(test::WriteFileBytes(machine + L"\\Users\\Ann\\b.txt", "b"));
    // A file really at the mirrored path is deleted and the deletion logged.
    CHECK(destination.DeleteMirroredFile(FileAt(L"C:\\Users\\Ann\\b.txt")));
    CHECK_FALSE(test::FileExists(machine + L"\\Users\\Ann\\b.txt"));
    CHECK(Occurrences(state.log.text(),
                      " Deleted file \"\\\\?\\" + test::Utf8(machine) + "\\Users\\Ann\\b.txt\"\r\n") == 1);

    // A path without a drive has no mirrored path: nothing is made anywhere.
    const size_t entries = test::ListFolder(machine).size();
    // A UNC source and a relative source both have no drive letter, so no mirrored path exists.
    // Nothing is made in the machine folder or at a drive root.
    CHECK_FALSE(destination.DeleteMirroredFile(FileAt(L"\\\\backupsrv\\bk\\x\\y.txt")));
    CHECK_FALSE(destination.DeleteMirroredFile(FileAt(L"relative\\z.txt")));
    CHECK(test::ListFolder(machine).size() == entries);
    CHECK_FALSE(test::FileExists(L"C:\\backupsrv"));
    CHECK_FALSE(test::FileExists(L"C:\\relative"));

    // A file at a drive root that bears the name of a stored version or of the
    // database copy: what lies in the machine folder stays.
    test::TempFolder source(L"src");
    REQUIRE(test::WriteFileBytes(source / L"c.txt", "c"));
    FileRecord stored = FileAt(source / L"c.txt");
    REQUIRE(destination.BackupFile(stored));
    const std::wstring uuid = LastName(stored.localPath);
    REQUIRE(test::WriteFileBytes(machine + L"\\SystemState2.trdb", "db"));
    for (const std::wstring& root : {L"D:\\" + uuid, L"D:\\\\" + uuid, std::wstring(L"D:\\SystemState2.trdb")})
        CHECK_FALSE(destination.DeleteMirroredFile(FileAt(root)));
    CHECK(test::ReadFileBytes(machine + L"\\" + uuid) == "c");
    CHECK(test::FileExists(machine + L"\\SystemState2.trdb"));
}

TEST_CASE("a share that cannot be connected is worked in at its machine folder while it can be reached")
{
    ServiceState state;
    // The add call is left real, so the connection fails, but the connection is still counted and
    // cancelled, and the cancel call stays faked.
    ShareSeams seams(false);  // the real WNetAddConnection2W: Wine has no network client
    REQUIRE(test::FileExists(shareRoot));
    const LONG before = connectionCount;
    REQUIRE(before == 0);
    const std::wstring machine = MachineFolder(shareRoot);
    NetworkDestination destination;
    // Connect reports failure, but the destination still works in the machine folder, because that
    // folder can be reached by its UNC path.
    CHECK_FALSE(destination.Connect(shareRoot, L"user", L"secret"));
    CHECK(connectionCount == before + 1);
    CHECK(destination.isUnc);
    CHECK(destination.HasMachineFolder());
    CHECK(destination.destinationPath == L"\\\\?\\UNC\\backupsrv\\bk\\VarnBack\\" + GetComputerNameString());
    CHECK(std::wstring(destination.remoteName) == shareRoot);
    CHECK(test::FileExists(machine));
    const std::string log = state.log.text();
    CHECK(log.find(" Could not connect to resource \\\\backupsrv\\bk, error(") != std::string::npos);
    CHECK(Occurrences(log, " Connect() The share could not be connected, but its machine folder can be reached: "
                           "working there\r\n") == 1);

    // Copies go into the machine folder, and nothing is written beside it.
    test::TempFolder source(L"src");
    REQUIRE(test::WriteFileBytes(source / L"s.txt", "to the share"));
    FileRecord record = FileAt(source / L"s.txt");
    CHECK(destination.BackupFile(record));
    const std::wstring name = LastName(record.localPath);
    CHECK(record.localPath == test::Utf8(destination.destinationPath + L"\\" + name));
    CHECK(test::ReadFileBytes(machine + L"\\" + name) == "to the share");
    // Only the VarnBack folder is on the share, so nothing was written beside the machine folder.
    CHECK(test::ListFolder(shareRoot) == std::vector<std::wstring>{L"VarnBack"});

    // A user's own file on the share at a deleted source's path stays.
    REQUIRE(CreateDirectoryW((shareRoot + L"\\Users").c_str(), nullptr));
    REQUIRE(CreateDirectoryW((shareRoot + L"\\Users\\Ann").c_str(), nullptr));
    REQUIRE(test::WriteFileBytes(shareRoot + L"\\Users\\Ann\\a.txt", "the user's own"));
    // The mirrored path is looked up under the machine folder, not at the share root, so a file at
    // the same relative place on the share is never touched.
    CHECK_FALSE(destination.DeleteMirroredFile(FileAt(L"C:\\Users\\Ann\\a.txt")));
    CHECK(test::ReadFileBytes(shareRoot + L"\\Users\\Ann\\a.txt") == "the user's own");

    CHECK(destination.Disconnect());
    CHECK(connectionCount == before);
    // The failed connection was counted, so Disconnect still cancels once and brings the count
    // back.
    CHECK(ShareCalls::cancels == 1);
    CHECK_FALSE(destination.isUnc);
    test::RemoveTree(shareRoot + L"\\VarnBack");
    test::RemoveTree(shareRoot + L"\\Users");
}

TEST_CASE("a share that can be neither connected nor reached gives no machine folder to work in")
{
    ServiceState state;
    ShareSeams seams(false);
    // A host that does not exist, so the share can be neither connected nor reached.
    const std::wstring away = L"\\\\varn-nohost\\bk";
    REQUIRE_FALSE(test::FileExists(away));
    const LONG before = connectionCount;
    NetworkDestination destination;
    CHECK_FALSE(destination.Connect(away, L"", L""));
    // Even this failed attempt is counted, and Disconnect takes it off again.
    CHECK(connectionCount == before + 1);
    CHECK_FALSE(destination.HasMachineFolder());
    CHECK(destination.destinationPath.empty());
    CHECK(Occurrences(state.log.text(), " Connect() The share could not be connected and its machine folder cannot be "
                                        "reached\r\n") == 1);

    test::TempFolder source(L"src");
    REQUIRE(test::WriteFileBytes(source / L"s.txt", "s"));
    FileRecord record = FileAt(source / L"s.txt");
    CHECK_FALSE(destination.BackupFile(record));
    CHECK_FALSE(destination.DeleteMirroredFile(FileAt(L"C:\\Users\\Ann\\a.txt")));
    // The destination path is empty, so no mirrored folders are made on the local drive.
    CHECK_FALSE(test::FileExists(L"C:\\Users\\Ann"));
    CHECK(destination.Disconnect());
    CHECK(connectionCount == before);
}

TEST_CASE("a connected share gets the machine folder and is cancelled by the last Disconnect")
{
    ServiceState state;
    ShareSeams seams(true);
    REQUIRE(connectionCount == 0);
    NetworkDestination first, second;
    // The trailing backslash goes to the add call unchanged, while the machine folder below is
    // still built without a doubled separator.
    CHECK(first.Connect(shareRoot + L"\\", L"", L""));
    CHECK(ShareCalls::type == RESOURCETYPE_DISK);
    CHECK(ShareCalls::localNameNull);
    CHECK(ShareCalls::remote == shareRoot + L"\\");
    // The user name and password are empty strings rather than null pointers, because Add would
    // have recorded null as "<null>".
    CHECK(ShareCalls::user == L"");
    CHECK(ShareCalls::password == L"");
    // CONNECT_TEMPORARY keeps the connection from being remembered across sign-ins.
    CHECK(ShareCalls::flags == CONNECT_TEMPORARY);
    const std::wstring machine = L"\\\\?\\UNC\\backupsrv\\bk\\VarnBack\\" + GetComputerNameString();
    CHECK(first.destinationPath == machine);
    CHECK(test::FileExists(MachineFolder(shareRoot)));

    CHECK(second.Connect(shareRoot, L"ann", L"pw"));
    CHECK(ShareCalls::user == L"ann");
    CHECK(ShareCalls::password == L"pw");
    CHECK(connectionCount == 2);
    const std::string log = state.log.text();
    CHECK(Occurrences(log, " Connected to resource \\\\backupsrv\\bk") == 2);
    // Two Connect calls together write this line four times.
    CHECK(Occurrences(log, " Destination path is " + test::Utf8(machine) + "\r\n") == 4);

    // The count is shared by every destination; the connection is cancelled only when the last one
    // lets go.
    CHECK(first.Disconnect());
    CHECK(ShareCalls::cancels == 0);
    CHECK(second.Disconnect());
    CHECK(ShareCalls::cancels == 1);
    CHECK(ShareCalls::cancelled == shareRoot);
    CHECK(connectionCount == 0);
    test::RemoveTree(shareRoot + L"\\VarnBack");
}

TEST_CASE("a share name too long for the connection is refused like an unreachable share")
{
    ServiceState state;
    ShareSeams seams(true);
    const LONG before = connectionCount;
    // "\\host\" is 7 characters, so each name is exactly the given length. A name of 259 is passed
    // to the add call; 260 and 400 are refused before it, with remoteName left empty.
    for (size_t length : {259u, 260u, 400u}) {
        CAPTURE(length);
        ShareCalls::Reset();
        const std::wstring name = L"\\\\host\\" + std::wstring(length - 7, L's');
        NetworkDestination destination;
        // The faked add fails even for the 259 name, so every case follows the failed-connection
        // path and is still counted.
        ShareCalls::addResult = ERROR_BAD_NET_NAME;
        const bool connected = destination.Connect(name, L"", L"");
        CHECK_FALSE(connected);
        CHECK(connectionCount == before + 1);
        CHECK(destination.isUnc);
        if (length < 260) {
            CHECK(ShareCalls::adds == 1);
            CHECK(ShareCalls::remote == name);
        } else {
            CHECK(ShareCalls::adds == 0);
            CHECK(std::wstring(destination.remoteName).empty());
        }
        destination.Disconnect();
        CHECK(connectionCount == before);
    }
    // Error 206 is logged once for each of the two names of 260 or more characters; the 259 case
    // logs the faked result instead.
    CHECK(Occurrences(state.log.text(), ", error(206) ") == 2);
}

namespace {
// Chosen by each case, so the fake copy fails with that code.
DWORD partialCopyError = 0;

// A copy that writes part of its target and then fails, as a full disk or a
// destination that goes away does; Wine's copy leaves that part behind.
BOOL WINAPI PartialCopy(LPCWSTR source, LPCWSTR target, LPPROGRESS_ROUTINE, LPVOID, LPBOOL, DWORD)
{
    const std::string bytes = test::ReadFileBytes(source);
    // Writes a third of the source before failing, leaving a partial file that BackupFile or
    // RestoreFile must remove.
    test::WriteFileBytes(target, bytes.substr(0, bytes.size() / 3));
    SetLastError(partialCopyError);
    return FALSE;
}

// The same, and the partial file stays open without sharing, so it cannot be removed.
HANDLE keptOpen = INVALID_HANDLE_VALUE;
BOOL WINAPI PartialCopyKeptOpen(LPCWSTR source, LPCWSTR target, LPPROGRESS_ROUTINE, LPVOID, LPBOOL, DWORD)
{
    test::WriteFileBytes(target, test::ReadFileBytes(source).substr(0, 10));
    // Opened with no sharing, so the partial file cannot be deleted until the test closes the
    // handle.
    keptOpen = CreateFileW(target, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
}
}  // namespace

TEST_CASE("a copy that fails removes its partly written target")
{
    ServiceState state;
    test::TempFolder source(L"src");
    test::TempFolder dest(L"dest");
    REQUIRE(test::WriteFileBytes(source / L"big.bin", std::string(300000, 'p')));
    NetworkDestination destination;
    REQUIRE(destination.Connect(dest.path(), L"", L""));
    const std::wstring machine = MachineFolder(dest.path());
    copyFileFunction = PartialCopy;
    // A full disk and a share that goes away both leave a partial target, and both must be cleaned
    // up the same way.
    for (DWORD code : {DWORD(ERROR_DISK_FULL), DWORD(ERROR_NETNAME_DELETED)}) {
        CAPTURE(code);
        partialCopyError = code;
        FileRecord record = FileAt(source / L"big.bin");
        CHECK_FALSE(destination.BackupFile(record));
        CHECK_FALSE(test::FileExists(test::Wide(record.localPath)));
        // The failure line keeps the copy's own error, not that of the removal.
        CHECK(Occurrences(state.log.text(), "\" to \"" + record.localPath + "\". The error is ") == 1);
        CHECK(Occurrences(state.log.text(), FormatString(", code %lu\r\n", code)) == 1);
    }
    copyFileFunction = CopyFileExW;
    // After both failed copies the machine folder holds no stored names.
    CHECK(StoredNames(machine).empty());
    CHECK(test::ReadFileBytes(source / L"big.bin").size() == 300000);
}

TEST_CASE("a restore whose copy fails leaves the target as it was and nothing beside it")
{
    ServiceState state;
    test::TempFolder store(L"store");
    test::TempFolder target(L"target");
    const std::wstring stored = store / L"v";
    REQUIRE(test::WriteFileBytes(stored, std::string(300000, 's')));
    struct Case {
        const wchar_t* folder;
        bool existed;
        DWORD attributes;
    } cases[] = {
        {L"plain", true, FILE_ATTRIBUTE_ARCHIVE},
        {L"readonly", true, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE},
        {L"absent", false, 0},
    };
    // Every restore in the loop fails part-way with ERROR_DISK_FULL, so the three cases log code
    // 112 three times.
    copyFileFunction = PartialCopy;
    partialCopyError = ERROR_DISK_FULL;
    for (const Case& c : cases) {
        CAPTURE(test::Utf8(c.folder));
        const std::wstring folder = target / c.folder;
        const std::wstring file = folder + L"\\big.bin";
        REQUIRE(CreateDirectoryW(folder.c_str(), nullptr));
        if (c.existed) {
            REQUIRE(test::WriteFileBytes(file, "the user's own, smaller than the copy"));
            // An old time and set attributes make any change to the user's file visible in the
            // FileState comparison.
            SetOldWriteTime(file);
            REQUIRE(SetFileAttributesW(file.c_str(), c.attributes));
        }
        const FileState before = StateOf(file);
        // The copy goes to a temporary name beside the target. When it fails the partial copy is
        // removed, and the user's file is never opened for writing.
        CHECK_FALSE(RestoreFile(stored, L"\\\\?\\" + file, FILE_ATTRIBUTE_ARCHIVE, 300000, 4 + target.path().size()));
        CHECK(StateOf(file) == before);
        // An absent target stays absent, and no temporary file is left in any case.
        CHECK(test::ListFolder(folder) ==
              (c.existed ? std::vector<std::wstring>{L"big.bin"} : std::vector<std::wstring>{}));
        // The line names the file the user asked for and the copy's own error.
        CHECK(Occurrences(state.log.text(), " Could not copy file \"" + test::Utf8(stored) + "\" to \"\\\\?\\" +
                                                test::Utf8(file) + "\". The error is ") == 1);
    }
    CHECK(Occurrences(state.log.text(), ", code 112\r\n") == 3);

    // A partial copy that cannot be removed is named in the log; the user's file still stays.
    const std::wstring file = target / L"plain\\big.bin";
    const FileState before = StateOf(file);
    // The partial copy stays open without sharing, so its removal fails and is logged, while the
    // user's file still stays as it was.
    copyFileFunction = PartialCopyKeptOpen;
    CHECK_FALSE(RestoreFile(stored, file, FILE_ATTRIBUTE_ARCHIVE, 300000, target.path().size()));
    // Closed only after RestoreFile returns, so the removal attempt inside it meets the open
    // handle.
    CloseHandle(keptOpen);
    CHECK(StateOf(file) == before);
    // The temporary name starts with ~VarnBack-restore- in the target's folder; only that prefix
    // is checked.
    CHECK(Occurrences(state.log.text(), " RestoreFile() Could not remove the partial copy \"" +
                                            test::Utf8(target / L"plain\\~VarnBack-restore-")) == 1);
    copyFileFunction = CopyFileExW;
}

TEST_CASE("a restore whose copy cannot take the target's name leaves the target as it was and nothing beside it")
{
    ServiceState state;
    test::TempFolder store(L"store");
    test::TempFolder target(L"target");
    // A read-only stored copy gives a read-only copy beside the target, which must still go.
    const std::wstring stored = store / L"v";
    REQUIRE(test::WriteFileBytes(stored, "the stored version"));
    REQUIRE(SetFileAttributesW(stored.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    const std::wstring file = target / L"doc.txt";
    REQUIRE(test::WriteFileBytes(file, "the user's own"));
    SetOldWriteTime(file);
    const FileState before = StateOf(file);
    // A file in use cannot be replaced (nor, on Windows, a read-only one).
    HANDLE inUse = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    REQUIRE(inUse != INVALID_HANDLE_VALUE);
    CHECK_FALSE(RestoreFile(stored, L"\\\\?\\" + file, FILE_ATTRIBUTE_ARCHIVE, 18, 4 + target.path().size()));
    CloseHandle(inUse);
    CHECK(StateOf(file) == before);
    // The read-only copy beside the target was still removed, and only the user's file is left.
    CHECK(test::ListFolder(target.path()) == std::vector<std::wstring>{L"doc.txt"});
    CHECK(Occurrences(state.log.text(), " Could not copy file \"" + test::Utf8(stored) + "\" to \"\\\\?\\" +
                                            test::Utf8(file) + "\". The error is ") == 1);
}

namespace {
// As the restore command calls it: the chosen folder in long-path form, the stored path's part below it.
bool RestoreInto(const std::wstring& chosen, const std::wstring& below, const std::wstring& stored,
                 uint64_t recordedSize, uint64_t attributes = FILE_ATTRIBUTE_ARCHIVE)
{
    // The chosen folder in long-path form; its length is the chosen-folder part passed to
    // RestoreFile.
    const std::wstring root = MakeLongPath(chosen);
    return RestoreFile(stored, root + below, attributes, recordedSize, root.size());
}

uint64_t IndexOf(const std::wstring& path)
{
    uint64_t volume = 0;
    // The volume number is filled but not used; an equal file index before and after shows the
    // restore wrote into the same file instead of replacing it.
    return GetFileId(test::Utf8(path), volume);
}

std::vector<std::wstring> SortedNames(const std::wstring& folder)
{
    std::vector<std::wstring> names = test::ListFolder(folder);
    std::sort(names.begin(), names.end());
    return names;
}

// A stored copy with its own bytes, an old last-write time and the given attributes.
std::wstring StoredCopy(const test::TempFolder& store, const std::wstring& name, const std::string& bytes,
                        DWORD attributes = FILE_ATTRIBUTE_ARCHIVE)
{
    // An old write time and chosen attributes, so a restore that does not carry them over fails
    // the FileState comparison.
    const std::wstring path = store / name;
    REQUIRE(test::WriteFileBytes(path, bytes));
    SetOldWriteTime(path);
    REQUIRE(SetFileAttributesW(path.c_str(), attributes));
    return path;
}
}  // namespace

TEST_CASE("a file restored over an existing one stays that file, with the version's content and time")
{
    ServiceState state;
    test::TempFolder store(L"store");
    test::TempFolder target(L"target");
    struct Case {
        const wchar_t* name;
        bool exists;
        std::string version;
        DWORD attributes;
    } cases[] = {
        {L"longer.txt", true, "version", FILE_ATTRIBUTE_ARCHIVE},
        {L"shorter.txt", true, "a version longer than the user's own file", FILE_ATTRIBUTE_ARCHIVE},
        {L"readonly.txt", true, "a read-only version", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE},
        {L"empty.txt", true, "", FILE_ATTRIBUTE_ARCHIVE},
        {L"absent.txt", false, "made as a new file", FILE_ATTRIBUTE_ARCHIVE},
    };
    std::vector<std::wstring> names;
    for (const Case& c : cases) {
        CAPTURE(test::Utf8(c.name));
        const std::wstring stored = StoredCopy(store, c.name, c.version, c.attributes);
        const std::wstring file = target / c.name;
        if (c.exists)
            REQUIRE(test::WriteFileBytes(file, "the user's own, as it is now"));
        const uint64_t before = c.exists ? IndexOf(file) : 0;
        // The recorded size is the version's own length, so no case counts as a damaged copy.
        CHECK(RestoreInto(target.path(), std::wstring(L"\\") + c.name, stored, c.version.size()));
        CHECK(StateOf(file) == StateOf(stored));
        // The file keeps its index: the content was written into the existing file, not into a new
        // one given its name.
        if (c.exists)
            CHECK(IndexOf(file) == before);
        names.push_back(c.name);
    }
    std::sort(names.begin(), names.end());
    // No temporary copies are left: the folder holds exactly one file per case.
    CHECK(SortedNames(target.path()) == names);
    CHECK(Occurrences(state.log.text(), " RestoreFile() ") == 0);
    CHECK(Occurrences(state.log.text(), " Could not copy file ") == 0);

    // A file with another name outside the chosen folder (a hard link a user may
    // make to a file only the service can write) is replaced by name: the other stays.
    test::TempFolder elsewhere(L"elsewhere");
    const std::wstring other = elsewhere / L"system.dll";
    REQUIRE(test::WriteFileBytes(other, "not the user's to change"));
    const std::wstring linked = target / L"linked.txt";
    // The restored name and the file elsewhere share one file index through the hard link.
    REQUIRE(CreateHardLinkW(linked.c_str(), other.c_str(), nullptr));
    const std::wstring stored = StoredCopy(store, L"linked", "restored by name");
    CHECK(RestoreInto(target.path(), L"\\linked.txt", stored, 16));
    CHECK(StateOf(linked) == StateOf(stored));
    // The other name keeps its bytes, so the link was replaced by name rather than written
    // through.
    CHECK(test::ReadFileBytes(other) == "not the user's to change");
}

namespace {
// Which way the in-place copy fails: part-written, target removed, nothing written, or
// part-written with the target then held open.
enum InPlaceFault { partWritten, removed, untouched, partWrittenAndHeld };
InPlaceFault inPlaceFault = untouched;
int inPlaceCalls = 0;
HANDLE heldTarget = INVALID_HANDLE_VALUE;

// The copy beside the target is made; the copy of it into the existing target
// fails as the case says: part-way (a full disk), after removing the target (as
// a cancelled CopyFileExW does), or before writing anything.
BOOL WINAPI FailingInPlaceCopy(LPCWSTR source, LPCWSTR target, LPPROGRESS_ROUTINE progress, LPVOID context,
                               LPBOOL cancel, DWORD flags)
{
    // The copy to the temporary name beside the target is passed to the real copy; only the copy
    // into the existing target fails.
    if (wcsstr(target, L"~VarnBack-restore-") != nullptr)
        return CopyFileExW(source, target, progress, context, cancel, flags);
    ++inPlaceCalls;
    DWORD code = ERROR_DISK_FULL;
    if (inPlaceFault == partWritten || inPlaceFault == partWrittenAndHeld) {
        test::WriteFileBytes(target, test::ReadFileBytes(source).substr(0, 4));
        if (inPlaceFault == partWrittenAndHeld)
            heldTarget = CreateFileW(target, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    } else if (inPlaceFault == removed) {
        DeleteFileW(target);
        code = ERROR_REQUEST_ABORTED;
    } else {
        code = ERROR_SHARING_VIOLATION;
    }
    SetLastError(code);
    return FALSE;
}

// Puts the real copy back when the test ends, however it ends.
struct CopySeam {
    // Holds the fake for the test's whole scope; the destructor puts CopyFileExW back even when a
    // REQUIRE ends the test early.
    explicit CopySeam(CopyFileFunction function) { copyFileFunction = function; }
    ~CopySeam() { copyFileFunction = CopyFileExW; }
};
}  // namespace

TEST_CASE("a restore whose content cannot be written into the existing file gives the whole copy its name")
{
    ServiceState state;
    test::TempFolder store(L"store");
    test::TempFolder target(L"target");
    const std::string version = "the whole stored version";
    const std::wstring stored = StoredCopy(store, L"v", version);
    struct Case {
        const wchar_t* name;
        InPlaceFault fault;
        DWORD code;
    } cases[] = {
        {L"part.txt", partWritten, ERROR_DISK_FULL},
        {L"removed.txt", removed, ERROR_REQUEST_ABORTED},
        {L"untouched.txt", untouched, ERROR_SHARING_VIOLATION},
    };
    CopySeam seam(FailingInPlaceCopy);
    for (const Case& c : cases) {
        CAPTURE(test::Utf8(c.name));
        const std::wstring folder = target / c.name;
        REQUIRE(CreateDirectoryW(folder.c_str(), nullptr));
        const std::wstring file = folder + L"\\f.txt";
        REQUIRE(test::WriteFileBytes(file, "the user's own, as it is now"));
        inPlaceFault = c.fault;
        inPlaceCalls = 0;
        // The restore still succeeds after each failed in-place write, because the whole copy
        // beside the target then takes the target's name.
        CHECK(RestoreInto(target.path(), std::wstring(L"\\") + c.name + L"\\f.txt", stored, version.size()));
        // Exactly one attempt at the in-place write, with no retry.
        CHECK(inPlaceCalls == 1);
        CHECK(StateOf(file) == StateOf(stored));
        // The whole copy took the name, so no temporary file is left beside the target.
        CHECK(test::ListFolder(folder) == std::vector<std::wstring>{L"f.txt"});
        CHECK(Occurrences(state.log.text(), " RestoreFile() Could not write the restored version into \"" +
                                                test::Utf8(MakeLongPath(file)) +
                                                FormatString("\". The error is %s, code %lu. The whole copy has "
                                                             "taken its name as a new file\r\n",
                                                             test::Utf8(Win32ErrorTextW(c.code)).c_str(),
                                                             c.code)) == 1);
    }
    CHECK(Occurrences(state.log.text(), " Could not copy file ") == 0);

    // Nor can the copy take the name: the whole copy stays beside the part-written file, and the log names both.
    const std::wstring file = target / L"held.txt";
    REQUIRE(test::WriteFileBytes(file, "the user's own, as it is now"));
    inPlaceFault = partWrittenAndHeld;
    // The held target can be neither written whole nor replaced, so the restore fails and keeps
    // the whole copy under its temporary name.
    CHECK_FALSE(RestoreInto(target.path(), L"\\held.txt", stored, version.size()));
    REQUIRE(heldTarget != INVALID_HANDLE_VALUE);
    CloseHandle(heldTarget);
    std::wstring partial;
    // 18 is the length of "~VarnBack-restore-": 1 + 8 + 1 + 7 + 1.
    for (const std::wstring& name : test::ListFolder(target.path()))
        if (name.compare(0, 18, L"~VarnBack-restore-") == 0)
            partial = target / name;
    REQUIRE_FALSE(partial.empty());
    CHECK(test::ReadFileBytes(partial) == version);
    const std::string log = state.log.text();
    CHECK(Occurrences(log, " RestoreFile() \"" + test::Utf8(MakeLongPath(file)) +
                               "\" may be left part-written; the whole restored version stays in \"" +
                               test::Utf8(MakeLongPath(partial)) + "\"\r\n") == 1);
    CHECK(Occurrences(log, " Could not copy file \"" + test::Utf8(stored) + "\" to \"" +
                               test::Utf8(MakeLongPath(file)) + "\". The error is ") == 1);
    // The whole copy is kept on purpose here, so no removal is attempted or logged.
    CHECK(Occurrences(log, " RestoreFile() Could not remove the partial copy ") == 0);
}

TEST_CASE("a stored copy shorter than its row records replaces no existing file")
{
    ServiceState state;
    test::TempFolder store(L"store");
    test::TempFolder target(L"target");
    struct Case {
        const wchar_t* name;
        bool exists;
        size_t storedBytes;
        uint64_t recorded;
        bool restored;
    } cases[] = {
        {L"cut.txt", true, 5, 30, false},
        {L"cut-to-nothing.txt", true, 0, 30, false},
        {L"cut-absent.txt", false, 5, 30, true},  // nothing of the user's is replaced; part of a file is all there is
        {L"whole.txt", true, 30, 30, true},
        {L"longer.txt", true, 40, 30, true},
        {L"nothing-recorded.txt", true, 5, 0, true},
    };
    for (const Case& c : cases) {
        CAPTURE(test::Utf8(c.name));
        const std::wstring stored = StoredCopy(store, c.name, std::string(c.storedBytes, 's'));
        const std::wstring file = target / c.name;
        if (c.exists) {
            // 39 bytes, longer than every stored copy but the 40-byte one, so a replaced file
            // shows in its size.
            REQUIRE(test::WriteFileBytes(file, "the user's own good file, all 39 bytes"));
            SetOldWriteTime(file);
        }
        const FileState before = StateOf(file);
        CHECK(RestoreInto(target.path(), std::wstring(L"\\") + c.name, stored, c.recorded) == c.restored);
        CHECK(StateOf(file) == (c.restored ? StateOf(stored) : before));
        // Nothing beside it: one file per case so far.
        CHECK(test::ListFolder(target.path()).size() == static_cast<size_t>(&c - cases) + 1);
        const std::string line = " RestoreFile() The stored copy \"" + test::Utf8(stored) + "\" for \"" +
                                 test::Utf8(MakeLongPath(file)) +
                                 FormatString("\" is damaged: it holds %u bytes where its row records %u. It "
                                              "replaces no existing file\r\n",
                                              static_cast<unsigned>(c.storedBytes), static_cast<unsigned>(c.recorded));
        // The damaged line is expected exactly when the stored size is below the recorded one.
        CHECK(Occurrences(state.log.text(), line) == (c.storedBytes < c.recorded ? 1u : 0u));
    }
    // Three cases are damaged: 5 of 30, 0 of 30 and 5 of 30 bytes.
    CHECK(Occurrences(state.log.text(), " is damaged: ") == 3);
    CHECK(Occurrences(state.log.text(), " Could not copy file ") == 0);
}

TEST_CASE("a restore that fails before any partial copy exists logs nothing about removing one")
{
    ServiceState state;
    test::TempFolder store(L"store");
    test::TempFolder target(L"target");
    const std::wstring stored = StoredCopy(store, L"v", "version");
    REQUIRE(test::WriteFileBytes(target / L"a-file", "a file, not a folder"));
    std::wstring slashed = target.path() + L"\\fwd";
    for (wchar_t& c : slashed)
        if (c == L'\\')
            c = L'/';
    // A file where the chosen folder should be, an empty text, a relative folder and a path with
    // forward slashes. Every restore into these fails.
    const std::wstring chosen[] = {target / L"a-file", L"", L"relative-folder", slashed};
    for (const std::wstring& folder : chosen) {
        for (const wchar_t* below : {L"\\a.txt", L"\\Docs\\a.txt"}) {
            CAPTURE(test::Utf8(folder + below));
            CHECK_FALSE(RestoreInto(folder, below, stored, 7));
        }
    }
    CHECK(SortedNames(target.path()) == std::vector<std::wstring>{L"a-file"});
    // Four chosen folders times two paths below each make eight failed copies, and none of them
    // made a partial copy to remove.
    CHECK(Occurrences(state.log.text(), " Could not copy file ") == 8);
    CHECK(Occurrences(state.log.text(), "Could not remove the partial copy") == 0);
}

TEST_CASE("RemoveUnrecordedCopy removes a stored version and nothing outside the machine folder")
{
    ServiceState state;
    test::TempFolder source(L"src");
    test::TempFolder dest(L"dest");
    REQUIRE(test::WriteFileBytes(source / L"a.txt", "a"));
    NetworkDestination destination;
    REQUIRE(destination.Connect(dest.path(), L"", L""));
    const std::wstring machine = MachineFolder(dest.path());

    FileRecord stored = FileAt(source / L"a.txt");
    REQUIRE(destination.BackupFile(stored));
    // A copy inside the machine folder is removed, and the log line says its row could not be
    // added.
    CHECK(destination.RemoveUnrecordedCopy(stored));
    CHECK(StoredNames(machine).empty());
    CHECK(Occurrences(state.log.text(),
                      " Removed the stored copy \"" + stored.localPath + "\": its row could not be added\r\n") == 1);

    // Names beside or below the machine folder are not its stored versions.
    REQUIRE(CreateDirectoryW((machine + L"\\Users").c_str(), nullptr));
    // A file beside the machine folder, one in a folder below it and the source itself. None of
    // them is a stored version, so each stays.
    const std::wstring outside[] = {dest / L"beside.txt", machine + L"\\Users\\below.txt", source / L"a.txt"};
    for (const std::wstring& path : outside) {
        CAPTURE(test::Utf8(path));
        REQUIRE(test::WriteFileBytes(path, "keep"));
        FileRecord record = FileAt(path);
        record.localPath = test::Utf8(L"\\\\?\\" + path);
        CHECK_FALSE(destination.RemoveUnrecordedCopy(record));
        CHECK(test::ReadFileBytes(path) == "keep");
        // The line users know from earlier versions, name and all.
        CHECK(Occurrences(state.log.text(), " RemoveStoredCopy() \"" + record.localPath +
                                                "\" is not in the machine folder and stays\r\n") == 1);
    }
    // One line for each of the three paths outside the machine folder.
    CHECK(Occurrences(state.log.text(), "\" is not in the machine folder and stays\r\n") == 3);

    // A folder record has a name but no file; removing it still reports success.
    FileRecord folder = FileAt(source.path(), FILE_ATTRIBUTE_DIRECTORY);
    REQUIRE(destination.BackupFile(folder));
    CHECK(destination.RemoveUnrecordedCopy(folder));
}
