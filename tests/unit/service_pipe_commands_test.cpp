// The pipe commands, served by ClientControl in this process and sent by the
// client program from another one over the real pipe name.
#include <doctest/doctest.h>

#include <algorithm>

#include "destination.h"
#include "folders.h"
#include "globals.h"
#include "log.h"
#include "pipe_commands.h"
#include "service_pipe_fixture.h"
#include "service_pipe_script.h"
#include "service_state.h"

using pipetest::HasLine;
using pipetest::Joined;
using pipetest::Occurrences;
using pipetest::Replies;
using pipetest::RunClient;
using pipetest::Send;
using Lines = std::vector<std::string>;

namespace {

// ADD FOLDER and REMOVE FOLDER never log this line; LIST FOLDERS, a finished restore and each
// unmatched message log it once.
const char* const finishedLine = "Finished processing client message from pipe";

// One connection: open, the messages, as many reads as replies are expected,
// then wait for the server to close it ("closed 0 N" counts the bytes left over).
std::string Connection(const std::vector<std::string>& messages, int reads)
{
    // For example, Connection({"REMOVE FOLDER", "C:\a"}, 1) opens slot 0, sends both messages,
    // reads one reply, then drains and closes.
    std::string script = "open 0\n";
    for (const std::string& message : messages)
        script += Send(message);
    for (int i = 0; i < reads; ++i)
        script += "read 0\n";
    return script + "drain 0\nclose 0\n";
}

}  // namespace

TEST_CASE("REMOVE FOLDER deletes exactly the rows of that folder and replies OK")
{
    test::LogCapture log;
    pipetest::ServiceDatabase db;
    // Rows that differ from C:\a by user, by an added letter or by letter case, to show which of
    // them REMOVE FOLDER matches.
    db.AddWatchRow("C:\\a", "ann");
    db.AddWatchRow("C:\\ab", "ann");
    db.AddWatchRow("C:\\a", "bob");
    db.AddWatchRow("c:\\A", "ann");
    pipetest::PipeServer server;

    const Lines output = RunClient(Connection({"REMOVE FOLDER", "C:\\a"}, 1) +
                                   Connection({"REMOVE FOLDER", "C:\\nowhere"}, 1));
    INFO(Joined(output));
    CHECK(Replies(output) == Lines{"OK", "OK"});
    // Each connection ends with nothing left unread, so the server wrote exactly the replies that
    // were read.
    CHECK(Occurrences(Joined(output), "closed 0 0") == 2);
    // Both rows of C:\a go, whatever their user; C:\ab and c:\A stay, so the match is exact and
    // case-sensitive.
    CHECK(db.WatchRows() == Lines{"C:\\ab|ann", "c:\\A|ann"});
    CHECK(Occurrences(log.text(), "Remove Folder command issued") == 2);
    CHECK(Occurrences(log.text(), finishedLine) == 0);
}

TEST_CASE("ADD FOLDER inserts the folder and the user and replies OK twice")
{
    test::LogCapture log;
    pipetest::ServiceDatabase db;
    pipetest::PipeServer server;
    // The argument is folder, a tab, then user. The second holds UTF-8 and a % sign, and the third
    // repeats the first.
    const std::string arguments[] = {"C:\\Data\\Fotos\tann", "D:\\J\xc3\xb6rg 100%s\tj\xc3\xb6rg",
                                     "C:\\Data\\Fotos\tann"};
    std::string script;
    for (const std::string& argument : arguments)
        script += Connection({"ADD FOLDER", argument}, 2);
    const Lines output = RunClient(script);
    INFO(Joined(output));
    CHECK(Replies(output) == Lines(6, "OK"));
    CHECK(Occurrences(Joined(output), "closed 0 0") == 3);
    // The repeat is inserted as a second row, not refused, and % is stored as a plain character.
    CHECK(db.WatchRows() ==
          Lines{"C:\\Data\\Fotos|ann", "D:\\J\xc3\xb6rg 100%s|j\xc3\xb6rg", "C:\\Data\\Fotos|ann"});
    CHECK(Occurrences(log.text(), finishedLine) == 0);
}

TEST_CASE("ADD FOLDER and REMOVE FOLDER refuse a missing or malformed argument with one ERROR")
{
    struct Case {
        const char* command;
        std::string argument;
    };
    // Each case lacks the tab, has a second tab, has an empty user or has an empty folder. REMOVE
    // FOLDER with an empty folder is refused too.
    const Case cases[] = {
        {"ADD FOLDER", ""},        {"ADD FOLDER", "C:\\x"},     {"ADD FOLDER", "C:\\x\tann\tbob"},
        {"ADD FOLDER", "C:\\x\t"}, {"REMOVE FOLDER", ""},
        // No folder: a row that "REMOVE FOLDER" could never take away again.
        {"ADD FOLDER", "\tann"},
    };
    test::LogCapture log;
    pipetest::ServiceDatabase db;
    db.AddWatchRow("C:\\x", "ann");
    pipetest::PipeServer server;
    std::string script;
    for (const Case& c : cases)
        script += Connection({c.command, c.argument}, 1);
    const Lines output = RunClient(script);
    INFO(Joined(output));
    // One ERROR per connection, and the stored row is left as it was.
    CHECK(Replies(output) == Lines(6, "ERROR"));
    CHECK(Occurrences(Joined(output), "closed 0 0") == 6);
    CHECK(db.WatchRows() == Lines{"C:\\x|ann"});
}

TEST_CASE("ADD FOLDER refuses a folder the walk could never list with one ERROR and a line saying why")
{
    struct Case {
        std::string folder;
        const char* fault;  // null: accepted
    };
    // Accepted forms are a drive with or without a root backslash, a full path, a share with or
    // without a subfolder, and names with UTF-8 or %. Each refused one carries the reason text the
    // log must show.
    const Case cases[] = {
        {"\\\\?\\C:\\docs2", "it has a long-path or device prefix (\\\\?\\ or \\\\.\\)"},
        {"C:\\Data", nullptr},
        {"C:/docs2", "it holds a forward slash"},
        {"D:", nullptr},
        {"docs2", "it is not a full path (a drive letter, a colon and a backslash, or a share \\\\server\\share)"},
        {"D:\\", nullptr},
        {"C:\\docs2 100%s\\", "it ends in a backslash and is not a drive root"},
        {"\\\\srv\\share", nullptr},
        {"\\\\srv\\share\\", "it ends in a backslash and is not a drive root"},
        {"\\\\srv\\share\\sub", nullptr},
        {"C:\\a\\\\b", "it has an empty piece (two backslashes in a row)"},
        {"C:\\J\xc3\xb6rg 100%s.d", nullptr},
    };
    test::LogCapture log;
    pipetest::ServiceDatabase db;
    db.AddWatchRow("C:\\x", "ann");
    pipetest::PipeServer server;
    std::string script;
    Lines replies, rows{"C:\\x|ann"};
    for (const Case& c : cases) {
        // A refused folder gets one ERROR, while an accepted one gets two OK replies and a row.
        script += Connection({"ADD FOLDER", c.folder + "\tann"}, c.fault != nullptr ? 1 : 2);
        if (c.fault != nullptr) {
            replies.push_back("ERROR");
        } else {
            replies.insert(replies.end(), 2, "OK");
            rows.push_back(c.folder + "|ann");
        }
    }
    const Lines output = RunClient(script);
    INFO(Joined(output));
    CHECK(Replies(output) == replies);
    CHECK(Occurrences(Joined(output), "closed 0 0") == 12);
    CHECK(db.WatchRows() == rows);
    for (const Case& c : cases) {
        CAPTURE(c.folder);
        const std::string line = "Add Folder refused " + c.folder + ", which could never be scanned: ";
        // For an accepted folder the refusal prefix must not appear at all.
        CHECK(Occurrences(log.text(), line + (c.fault != nullptr ? c.fault : "")) == (c.fault != nullptr ? 1 : 0));
    }
    CHECK(Occurrences(log.text(), finishedLine) == 0);
}

TEST_CASE("folder texts with quotes, SQL, wildcards and UTF-8 are only ever values")
{
    struct Case {
        const char* command;
        std::string argument;
    };
    // Full paths, so that the folder rule lets them through to the database.
    const std::string injected = "C:\\'); drop table watchdirectories; --";
    const std::string quoted = "C:\\O'Brien \"quoted\" \\'";
    const std::string unusual = "C:\\100%_x \xc3\xa9\xe6\x97\xa5";
    const Case cases[] = {
        {"ADD FOLDER", injected + "\tann"},
        {"ADD FOLDER", quoted + "\tO'Brien"},
        {"ADD FOLDER", unusual + "\tj\xc3\xb6rg"},
        // Each would remove other rows if the text were matched as a pattern or pasted into the SQL.
        {"REMOVE FOLDER", "C:\\a%"},
        {"REMOVE FOLDER", "C:\\_b"},
        {"REMOVE FOLDER", "x' or '1'='1"},
        {"REMOVE FOLDER", "C:\\a' or directory like '%"},
        {"REMOVE FOLDER", quoted},
    };
    test::LogCapture log;
    pipetest::ServiceDatabase db;
    db.AddWatchRow("C:\\a", "ann");
    db.AddWatchRow("C:\\ab", "ann");
    db.AddFileRow("C:\\a\\x.txt", 0, 1, "20240101 120000", 2, "C:\\dest\\1111");
    // The dump is split at "\n--\n"; what follows is compared so the file rows stay untouched.
    const auto fileRows = [&db] {
        const std::string dump = db.Dump();
        return dump.substr(dump.find("\n--\n"));
    };
    const std::string files = fileRows();
    pipetest::PipeServer server;
    std::string script;
    for (const Case& c : cases)
        script += Connection({c.command, c.argument}, std::string(c.command) == "ADD FOLDER" ? 2 : 1);
    const Lines output = RunClient(script);
    INFO(Joined(output));
    CHECK(Replies(output) == Lines(11, "OK"));
    // The quoted folder is added and then removed by the last case, and none of the pattern or SQL
    // texts removed any other row.
    CHECK(db.WatchRows() ==
          Lines{"C:\\a|ann", "C:\\ab|ann", injected + "|ann", unusual + "|j\xc3\xb6rg"});
    CHECK(fileRows() == files);
}

TEST_CASE("a folder text that reaches the pipe in pieces is acted on whole")
{
    test::LogCapture log;
    test::SettingsScope settings;
    pipetest::ServiceDatabase db;
    // The argument's count, its first piece, and a second later the rest.
    const auto inPieces = [](const std::string& first, const std::string& rest) {
        // Sends the full length first, then the first piece, waits a second and sends the rest, so
        // the server must keep reading until the count is met.
        return "count 0 " + std::to_string(first.size() + rest.size()) + "\nraw 0 " + pipescript::Escape(first) +
               "\nsleep 1000\nraw 0 " + pipescript::Escape(rest) + "\n";
    };
    SUBCASE("REMOVE FOLDER")
    {
        db.AddWatchRow("C:\\Data", "ann");
        db.AddWatchRow("C:\\Data\\Fotos", "ann");
        pipetest::PipeServer server;
        const Lines output = RunClient("open 0\n" + Send("REMOVE FOLDER") + inPieces("C:\\Data", "\\Fotos") +
                                       "read 0\ndrain 0\nclose 0\n");
        INFO(Joined(output));
        CHECK(Replies(output) == Lines{"OK"});
        // The whole text C:\Data\Fotos is removed, not the first piece C:\Data.
        CHECK(db.WatchRows() == Lines{"C:\\Data|ann"});
    }
    SUBCASE("RESTORE FILES")
    {
        test::TempFolder store(L"store");
        test::TempFolder target(L"target");
        test::TempFolder destination(L"dest");
        settings.Set(destinationValueName, destination.path());
        REQUIRE(test::WriteFileBytes(store / L"7777", "seven"));
        // The stored copy is recorded in long-path form; the volume is the number sent as the
        // third entry message below.
        db.AddFileRow("E:\\a.txt", 0, 7, "20240101 120000", 0x43000000, test::Utf8(L"\\\\?\\" + (store / L"7777")));
        REQUIRE(CreateDirectoryW((target / L"inner").c_str(), nullptr));
        pipetest::PipeServer server;
        const Lines output =
            RunClient("open 0\n" + Send("RESTORE FILES") + inPieces(test::Utf8(target.path()), "\\inner") +
                      Send("1") + Send("7") + Send(std::to_string(0x43000000)) + Send("20240101 120000") +
                      "drain 0\nclose 0\n");
        INFO(Joined(output));
        // The target folder is the joined text, so the file lands in inner and neither at the
        // target root nor under a name glued to its last piece.
        CHECK(test::ReadFileBytes(target / L"inner\\a.txt") == "seven");
        CHECK_FALSE(test::FileExists(target / L"a.txt"));
        CHECK_FALSE(test::FileExists(target.path() + L"\\innera.txt"));
    }
}

TEST_CASE("REMOVE FOLDER without its arguments record is refused; ADD FOLDER needs none")
{
    test::LogCapture log;
    pipetest::ServiceDatabase db;
    db.AddWatchRow("C:\\x", "ann");
    // Started with false; with it REMOVE FOLDER gets ERROR and logs the null-parameter line once,
    // while ADD FOLDER is served as usual.
    pipetest::PipeServer server(false);
    const Lines output =
        RunClient(Connection({"REMOVE FOLDER", "C:\\x"}, 1) + Connection({"ADD FOLDER", "C:\\y\tbob"}, 2));
    INFO(Joined(output));
    CHECK(Replies(output) == Lines{"ERROR", "OK", "OK"});
    CHECK(db.WatchRows() == Lines{"C:\\x|ann", "C:\\y|bob"});
    CHECK(Occurrences(log.text(), "ProcessPipeMessage() NULL parameter has been passed") == 1);
}

TEST_CASE("a failed statement of ADD FOLDER or REMOVE FOLDER replies ERROR and logs the database's text")
{
    struct Case {
        const char* name;
        // A table that no longer exists gives one error text, and a write lock held elsewhere
        // gives "database is locked".
        bool dropTable;  // else another connection holds the write lock
        const char* command;
        const char* argument;
        const char* logLine;
    };
    const Case cases[] = {
        {"remove, no table", true, "REMOVE FOLDER", "C:\\x",
         "Could not update database: no such table: watchdirectories"},
        {"add, no table", true, "ADD FOLDER", "C:\\y\tbob",
         "Could not write to watch directories database: no such table: watchdirectories"},
        {"remove, locked", false, "REMOVE FOLDER", "C:\\x", "Could not update database: database is locked"},
        {"add, locked", false, "ADD FOLDER", "C:\\y\tbob",
         "Could not write to watch directories database: database is locked"},
    };
    for (const Case& c : cases) {
        CAPTURE(std::string(c.name));
        test::LogCapture log;
        pipetest::ServiceDatabase db;
        db.AddWatchRow("C:\\x", "ann");
        sqlite3* other = nullptr;
        if (c.dropTable) {
            REQUIRE(db.Exec("drop table watchdirectories"));
        } else {
            REQUIRE(sqlite3_open(test::Utf8(db.fileName()).c_str(), &other) == SQLITE_OK);
            // "begin immediate" takes the write lock at once, so the server's statement finds the
            // database locked.
            REQUIRE(sqlite3_exec(other, "begin immediate", nullptr, nullptr, nullptr) == SQLITE_OK);
        }
        {
            // The server is stopped at the end of this block, before the log is read.
            pipetest::PipeServer server;
            const Lines output = RunClient(Connection({c.command, c.argument}, 1));
            INFO(Joined(output));
            CHECK(Replies(output) == Lines{"ERROR"});
            CHECK(HasLine(output, "closed 0 0"));
        }
        CHECK(Occurrences(log.text(), c.logLine) == 1);
        if (other != nullptr) {
            // After the lock is released the row is still there, so the failed statement changed
            // nothing.
            sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);
            sqlite3_close(other);
            CHECK(db.WatchRows() == Lines{"C:\\x|ann"});
        }
    }
}

TEST_CASE("LIST FOLDERS replies the loaded list, one path per GET FOLDER slot")
{
    test::LogCapture log;
    pipetest::ServiceDatabase db;
    // The reply comes from watchDirectories, set next, not from this row.
    db.AddWatchRow("C:\\only-in-table", "ann");  // the reply is the list loaded at start, not the table
    watchDirectories = {"C:\\a", "D:\\J\xc3\xb6rg", "C:\\100%s"};
    pipetest::PipeServer server;

    // The second request is not "GET FOLDER": it uses up the second path unanswered.
    const Lines output =
        RunClient("open 0\n" + Send("LIST FOLDERS") + "read 0\n" + Send("GET FOLDER") + "read 0\n" +
                  Send("get folder") + Send("GET FOLDER") + "read 0\ndrain 0\nclose 0\n");
    INFO(Joined(output));
    CHECK(Replies(output) == Lines{"3", "C:\\a", "C:\\100%s"});
    CHECK(HasLine(output, "closed 0 0"));
    CHECK(Occurrences(log.text(), "Listing folder for client") == 1);
    CHECK(Occurrences(log.text(), finishedLine) == 1);
}

TEST_CASE("LIST FOLDERS with no folders replies 0 and reads nothing more")
{
    test::LogCapture log;
    pipetest::ServiceDatabase db;
    pipetest::PipeServer server;
    // With zero folders only the count is sent; the GET FOLDER that follows gets no reply.
    const Lines output = RunClient(Connection({"LIST FOLDERS", "GET FOLDER"}, 1));
    INFO(Joined(output));
    CHECK(Replies(output) == Lines{"0"});
    CHECK(HasLine(output, "closed 0 0"));
}

TEST_CASE("a message that is not exactly one of the commands gets no reply")
{
    // Each differs from a command by case, a trailing space or tab, or is a reply-only or empty
    // text.
    const std::string texts[] = {"GET FOLDER",    "remove folder",   "list folders", "LIST FOLDERS ",
                                 "Add Folder",    "Restore Files",   "RESTORE FILES\t", ""};
    test::LogCapture log;
    pipetest::ServiceDatabase db;
    db.AddWatchRow("C:\\x", "ann");
    watchDirectories = {"C:\\x"};
    pipetest::PipeServer server;
    std::string script;
    for (const std::string& text : texts)
        script += Connection({text, "C:\\x\tann"}, 0);
    const Lines output = RunClient(script);
    INFO(Joined(output));
    CHECK(Occurrences(Joined(output), "closed 0 0") == 8);
    CHECK(Replies(output).empty());
    CHECK(db.WatchRows() == Lines{"C:\\x|ann"});
    // Each unmatched message still ends with the finished line, and none lists folders.
    CHECK(Occurrences(log.text(), finishedLine) == 8);
    CHECK(Occurrences(log.text(), "Listing folder") == 0);
}

// ---------------------------------------------------------------- RESTORE FILES

namespace {

const uint64_t bigSelfId = 9223372036854775813ull;  // 2^63 + 5: stored as a negative integer
// Logged in decimal as 1124073472.
const uint64_t volume = 0x43000000;

// Temporary folders for the stored copies, the restore target and the configured destination.
struct RestoreScene {
    test::TempFolder store{L"store"};
    test::TempFolder target{L"target"};
    test::TempFolder destination{L"dest"};

    // A stored copy under the store folder in long-path form, as localpath holds it.
    std::string Stored(const std::string& name, const std::string& bytes)
    {
        REQUIRE(test::WriteFileBytes(store / test::Wide(name), bytes));
        return test::Utf8(L"\\\\?\\" + (store / test::Wide(name)));
    }
    // The relative part starts with a backslash, for example L"\a.txt".
    std::wstring Restored(const std::wstring& relative) const { return target.path() + relative; }
};

using Entries = std::vector<std::vector<std::string>>;

// A restore with a configured destination: the log, the settings, the database and the folders.
struct RestoreSetUp {
    test::LogCapture log;
    test::SettingsScope settings;
    pipetest::ServiceDatabase db;
    RestoreScene scene;
    RestoreSetUp() { settings.Set(destinationValueName, scene.destination.path()); }

    // E:\f1.txt to E:\fN.txt, self ids 1 to N, each stored copy holding its own name;
    // the entries that name them, in order.
    Entries StoredFiles(int count, Lines* names = nullptr)
    {
        Entries entries;
        for (int i = 1; i <= count; ++i) {
            const std::string name = "f" + std::to_string(i) + ".txt";
            db.AddFileRow("E:\\" + name, 0, i, "20240101 120000", volume, scene.Stored(name, name));
            entries.push_back({std::to_string(i), std::to_string(volume), "20240101 120000"});
            if (names != nullptr)
                names->push_back(name);
        }
        return entries;
    }
    // The target folder as the text a client sends.
    std::string Chosen() const { return test::Utf8(scene.target.path()); }
};

std::string RestoreScript(const std::string& targetFolder, const std::string& count,
                          const std::vector<std::vector<std::string>>& entries, bool waitForClose = true)
{
    // Messages go in the order the request reads them: command, target folder, count, then each
    // entry's messages.
    std::string script = "open 0\n" + Send("RESTORE FILES") + Send(targetFolder) + Send(count);
    for (const std::vector<std::string>& entry : entries)
        for (const std::string& message : entry)
            script += Send(message);
    // Without the drain the client closes at once, before the server has finished.
    return script + (waitForClose ? "drain 0\n" : "") + "close 0\n";
}

// Every file under a folder, as paths relative to it.
Lines FilesUnder(const std::wstring& folder, const std::string& prefix = "")
{
    Lines files;
    for (const std::wstring& name : test::ListFolder(folder)) {
        const std::wstring path = folder + L"\\" + name;
        // Recurses into folders and lists only files, so an empty folder adds nothing; the result
        // is sorted for comparison.
        if (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) {
            const Lines inner = FilesUnder(path, prefix + test::Utf8(name) + "\\");
            files.insert(files.end(), inner.begin(), inner.end());
        } else {
            files.push_back(prefix + test::Utf8(name));
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

TEST_CASE("RESTORE FILES copies the matching versions under the target root and never replies")
{
    test::LogCapture log;
    test::SettingsScope settings;
    pipetest::ServiceDatabase db;
    RestoreScene scene;
    settings.Set(destinationValueName, scene.destination.path());

    // Holds a NUL, CR LF and a 0xff byte, so the copy must move bytes unchanged; the explicit
    // length keeps the NUL.
    const std::string content("stored\0bytes\r\n\xff", 15);
    db.AddFileRow("E:\\Users\\Ann\\a.txt", FILE_ATTRIBUTE_ARCHIVE, bigSelfId, "20240101 120000", volume,
                  scene.Stored("1111", content));
    // A folder row: the restore makes the folder, and its localpath is never read.
    db.AddFileRow("E:\\Users\\Ann\\Empty", FILE_ATTRIBUTE_DIRECTORY, 20, "20240101 120000", volume,
                  test::Utf8(scene.store / L"never-made"));
    // Its localpath names no file, so its copy fails and logs once.
    db.AddFileRow("E:\\gone.txt", 0, 30, "20240101 120000", volume, test::Utf8(scene.store / L"missing"));
    db.AddFileRow("E:\\Users\\Bob\\b.txt", 0, 40, "20240101 120000", volume, scene.Stored("4444", "bob"));
    // Two rows of one version: the last one wins.
    db.AddFileRow("E:\\first.txt", 0, 50, "20240101 120000", volume, scene.Stored("5551", "first"));
    db.AddFileRow("E:\\second.txt", 0, 50, "20240101 120000", volume, scene.Stored("5552", "second"));
    const std::string before = db.Dump();

    pipetest::PipeServer server;
    const std::string vol = std::to_string(volume);
    const Lines output = RunClient(RestoreScript(test::Utf8(scene.target.path()), "6",
                                                 {
                                                     {"999", vol, "20240101 120000"},  // no row
                                                     {std::to_string(bigSelfId), vol, "20240101 120000"},
                                                     {"20", vol, "20240101 120000"},
                                                     {"30", vol, "20240101 120000"},  // copy fails
                                                     {"40", vol, "20240101 120000"},
                                                     {"50", vol, "20240101 120000"},
                                                 }));
    INFO(Joined(output));
    // The server closes the connection and sends no reply.
    CHECK(HasLine(output, "closed 0 0"));
    CHECK(test::ReadFileBytes(scene.Restored(L"\\Users\\Ann\\a.txt")) == content);
    // The restored tree keeps the stored path without its drive: E:\Users\Ann\a.txt lands at
    // target\Users\Ann\a.txt.
    CHECK((GetFileAttributesW(scene.Restored(L"\\Users\\Ann\\Empty").c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0);
    CHECK(test::ReadFileBytes(scene.Restored(L"\\Users\\Bob\\b.txt")) == "bob");
    CHECK(test::ReadFileBytes(scene.Restored(L"\\second.txt")) == "second");
    CHECK_FALSE(test::FileExists(scene.Restored(L"\\first.txt")));
    CHECK_FALSE(test::FileExists(scene.Restored(L"\\gone.txt")));
    // Restoring reads the table but never writes it.
    CHECK(db.Dump() == before);

    const std::string text = log.text();
    // The self id above 2^63 is logged as an unsigned number.
    CHECK(text.find("Self id 9223372036854775813, volume id 1124073472, modificationtime 20240101 120000\r\n") !=
          std::string::npos);
    // The entry without a row says so, and names no path.
    CHECK(Occurrences(text, "No stored version matches self id 999, volume id 1124073472, modificationtime 20240101 "
                            "120000. It is not restored.\r\n") == 1);
    CHECK(text.find("Original path is \r\n") == std::string::npos);
    CHECK(text.find("Original path is E:\\Users\\Ann\\a.txt\r\n") != std::string::npos);
    // One "Self id" line per entry, found or not.
    CHECK(Occurrences(text, "Self id ") == 6);
    CHECK(Occurrences(text, "Could not copy file") == 1);
    CHECK(Occurrences(text, finishedLine) == 1);
}

TEST_CASE("RESTORE FILES ends at the first entry that does not arrive, whatever count was sent")
{
    const std::string vol = std::to_string(volume);
    const std::string time = "20240101 120000";
    struct Case {
        const char* count;
        // Empty means the client only closes after the first entry.
        std::string after;  // what the client sends after the first entry, before it leaves
        size_t entriesHandled;
        const char* dropped;  // the count of the line that says so, if any
    };
    // A count that is no number is 0: the entry that follows is not read at all.
    const Case cases[] = {
        {"1000000000", "", 1, "999999999"},
        // A negative count reads as no count at all: the client's leaving ends the request, and nothing is missing.
        {"-1", "", 1, nullptr},
        {"3", "", 1, "2"},
        {"many", "", 0, nullptr},
        {"1", "", 1, nullptr},
        // A volume id message over the pipe's bound ends the request: it and the valid entry after it are dropped.
        {"3", Send("9") + "fill 0 40000 7\n" + Send(time) + Send("9") + Send(vol) + Send(time), 1, "2"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.count);
        CAPTURE(c.after.size());
        test::LogCapture log;
        test::SettingsScope settings;
        pipetest::ServiceDatabase db;
        RestoreScene scene;
        settings.Set(destinationValueName, scene.destination.path());
        db.AddFileRow("E:\\a.txt", 0, 7, time, volume, scene.Stored("7777", "seven"));
        db.AddFileRow("E:\\c.txt", 0, 9, time, volume, scene.Stored("9999", "nine"));
        pipetest::PipeServer server;
        // The client leaves after the first entry; the second connection waits until the first is done.
        std::string script = RestoreScript(test::Utf8(scene.target.path()), c.count, {{"7", vol, time}}, false);
        // The extra messages go just before the close, after the first entry.
        script.insert(script.rfind("close 0\n"), c.after);
        // A second connection served after the first proves the server went on.
        const Lines output = RunClient(script + "open 1\nclose 1\n");
        INFO(Joined(output));
        CHECK(HasLine(output, "open 1 ok"));
        const std::string text = log.text();
        CHECK(Occurrences(text, "Self id ") == c.entriesHandled);
        // The first entry is restored unless the count was no number.
        CHECK(test::FileExists(scene.Restored(L"\\a.txt")) == (c.entriesHandled == 1));
        CHECK_FALSE(test::FileExists(scene.Restored(L"\\c.txt")));
        const std::string droppedLine = std::string("The restore request ended before all its entries were read. ") +
                                        "Restore aborted, " + (c.dropped ? c.dropped : "") + " entries dropped.\r\n";
        CHECK(Occurrences(text, "The restore request ended before all its entries were read.") == (c.dropped ? 1u : 0u));
        // Only the -1 case writes the negative-count line.
        const bool negative = c.count[0] == '-';
        CHECK(Occurrences(text, std::string("The restore request gave a negative count, ") + c.count +
                                    ": its entries were taken until the client stopped sending them.\r\n") ==
              (negative ? 1u : 0u));
        if (c.dropped != nullptr) {
            // Said after the entry that did come, before the request's end.
            const size_t at = text.find(droppedLine);
            REQUIRE(at != std::string::npos);
            // The drop line follows the first entry's path line and comes before the finished
            // line.
            CHECK(text.find("Original path is E:\\a.txt\r\n") < at);
            CHECK(text.find(finishedLine, at) != std::string::npos);
        }
        CHECK(server.Running());
    }
}

TEST_CASE("RESTORE FILES without a configured destination restores nothing and the server goes on")
{
    struct Case {
        const char* name;
        bool present;
    };
    // The destination value is either missing or present but empty; both mean no destination.
    const Case cases[] = {{"absent", false}, {"empty", true}};
    for (const Case& c : cases) {
        CAPTURE(std::string(c.name));
        test::LogCapture log;
        test::SettingsScope settings;
        if (c.present)
            settings.Set(destinationValueName, L"");
        pipetest::ServiceDatabase db;
        RestoreScene scene;
        db.AddFileRow("E:\\a.txt", 0, 7, "20240101 120000", volume, scene.Stored("7777", "seven"));
        pipetest::PipeServer server;
        const Lines output = RunClient(RestoreScript(test::Utf8(scene.target.path()), "1",
                                                     {{"7", std::to_string(volume), "20240101 120000"}}) +
                                       Connection({"LIST FOLDERS"}, 1));
        INFO(Joined(output));
        CHECK(Replies(output) == Lines{"0"});
        CHECK_FALSE(test::FileExists(scene.Restored(L"\\a.txt")));
        CHECK(Occurrences(log.text(), "Service not configured. Restore aborted.") == 1);
        CHECK(server.Running());
    }
}

TEST_CASE("a 32767-byte text from the pipe stays within the log line's bounds")
{
    test::LogCapture log;
    test::SettingsScope settings;
    pipetest::ServiceDatabase db;
    RestoreScene scene;
    settings.Set(destinationValueName, scene.destination.path());
    pipetest::PipeServer server;
    const std::string script = "open 0\n" + Send("RESTORE FILES") + Send(test::Utf8(scene.target.path())) +
                               Send("1") + Send("1") + Send("2") + "fill 0 32767 %\ndrain 0\nclose 0\n" +
                               Connection({"LIST FOLDERS"}, 1);
    const Lines output = RunClient(script);
    INFO(Joined(output));
    CHECK(Replies(output) == Lines{"0"});
    const std::string text = log.text();
    const size_t line = text.find("Self id 1, volume id 2, modificationtime %%%%");
    REQUIRE(line != std::string::npos);
    const size_t end = text.find("\r\n", line);
    REQUIRE(end != std::string::npos);
    // The logged line is cut to the log's narrow limit, and its '%' characters appear as text.
    CHECK(end - line <= logNarrowMessageLimit);
    const size_t noMatch = text.find("No stored version matches self id 1, volume id 2, modificationtime %%%%", end);
    REQUIRE(noMatch != std::string::npos);
    // The no-match line that repeats the time is bounded too.
    CHECK(text.find("\r\n", noMatch) - noMatch <= logNarrowMessageLimit);
    CHECK(text.find("Original path is ") == std::string::npos);
}

TEST_CASE("RESTORE FILES puts drive and share paths inside the chosen folder")
{
    RestoreSetUp restore;
    const std::string chosen = restore.Chosen();
    // Assumes the target lies on drive C: and drops its first three characters, so "C:\T\target"
    // gives "T\target".
    const std::string belowRoot = chosen.substr(3);  // the chosen folder without "C:\"
    struct Case {
        std::string folder;  // as the control centre sends it
        std::string stored;
        std::string lands;  // below the chosen folder
    };
    // A drive path loses its letter and a share path keeps server and share as folders. For the
    // "C:\" case, E:\T\target\d.txt becomes C:\T\target\d.txt, which is the chosen folder's own
    // d.txt.
    const Case cases[] = {
        {chosen, "E:\\a\\b.txt", "a\\b.txt"},
        {chosen + "\\", "E:\\a\\c.txt", "a\\c.txt"},
        {"C:\\", "E:\\" + belowRoot + "\\d.txt", "d.txt"},  // a drive root, as the folder browser gives it
        {chosen, "\\\\backupsrv\\bk\\docs\\s.txt", "backupsrv\\bk\\docs\\s.txt"},
        {chosen + "\\", "\\\\backupsrv\\bk\\docs\\t.txt", "backupsrv\\bk\\docs\\t.txt"},
        {"C:\\", "\\\\" + belowRoot + "\\u.txt", "u.txt"},
    };
    std::string script;
    Lines expected;
    uint64_t selfId = 100;
    for (const Case& c : cases) {
        ++selfId;
        restore.db.AddFileRow(c.stored, FILE_ATTRIBUTE_ARCHIVE, selfId, "20240101 120000", volume,
                      restore.scene.Stored(std::to_string(selfId), c.stored));
        script += RestoreScript(c.folder, "1", {{std::to_string(selfId), std::to_string(volume), "20240101 120000"}});
        expected.push_back(c.lands);
    }
    pipetest::PipeServer server;
    const Lines output = RunClient(script);
    INFO(Joined(output));
    std::sort(expected.begin(), expected.end());
    CHECK(FilesUnder(restore.scene.target.path()) == expected);
    for (const Case& c : cases)
        CHECK(test::ReadFileBytes(restore.scene.target / test::Wide(c.lands)) == c.stored);
    // No sibling named by gluing the target to "backupsrv": the chosen folder and the stored path
    // are joined with a backslash.
    CHECK_FALSE(test::FileExists(restore.scene.target.path() + L"backupsrv"));
    CHECK(Occurrences(restore.log.text(), "Could not copy file") == 0);
}

TEST_CASE("RESTORE FILES weighs each stored copy against the size its row records")
{
    RestoreSetUp restore;
    struct Case {
        const char* name;
        bool exists;
        std::string stored;
        uint64_t recorded;
        bool replaced;
    };
    // A copy shorter than its recorded size replaces no existing file, but fills the place when
    // nothing is there. A copy as long as, or longer than, its recorded size always replaces.
    const Case cases[] = {
        {"cut.txt", true, "short", 30, false},
        {"cut-absent.txt", false, "short", 30, true},  // there is nothing of the user's to keep
        {"whole.txt", true, std::string(30, 'w'), 30, true},
        {"longer.txt", true, std::string(40, 'l'), 30, true},
    };
    const std::string own = "the user's own good file";
    Entries entries;
    uint64_t selfId = 200;
    for (const Case& c : cases) {
        ++selfId;
        // The last argument is the size the row records: 30 bytes for every case.
        restore.db.AddFileRow(std::string("E:\\") + c.name, FILE_ATTRIBUTE_ARCHIVE, selfId, "20240101 120000",
                              volume, restore.scene.Stored(std::to_string(selfId), c.stored), c.recorded);
        entries.push_back({std::to_string(selfId), std::to_string(volume), "20240101 120000"});
        if (c.exists)
            REQUIRE(test::WriteFileBytes(restore.scene.target / test::Wide(c.name), own));
    }
    pipetest::PipeServer server;
    const Lines output = RunClient(RestoreScript(restore.Chosen(), "4", entries));
    INFO(Joined(output));
    Lines files;
    selfId = 200;
    for (const Case& c : cases) {
        CAPTURE(c.name);
        ++selfId;
        const std::wstring file = restore.scene.target / test::Wide(c.name);
        CHECK(test::ReadFileBytes(file) == (c.replaced ? c.stored : own));
        const std::string line = "RestoreFile() The stored copy \"\\\\?\\" +
                                 test::Utf8(restore.scene.store / test::Wide(std::to_string(selfId))) + "\" for \"" +
                                 test::Utf8(MakeLongPath(file)) + "\" is damaged: it holds 5 bytes where its row " +
                                 "records 30. It replaces no existing file\r\n";
        // The damaged line is written for both short copies, also for the one that is restored
        // because nothing was there.
        CHECK(Occurrences(restore.log.text(), line) == (c.stored.size() < c.recorded ? 1u : 0u));
        files.push_back(c.name);
    }
    std::sort(files.begin(), files.end());
    CHECK(FilesUnder(restore.scene.target.path()) == files);
    CHECK(Occurrences(restore.log.text(), " is damaged: ") == 2);
}

TEST_CASE("a request larger than the most held at once is restored whole, part by part")
{
    struct Case {
        const char* count;
        bool clientWaits;  // else it leaves at once, before the server is done
    };
    // Four entries with a waiting client, and a negative count with a client that leaves at once.
    const Case cases[] = {{"4", true}, {"-1", false}};
    for (const Case& c : cases) {
        CAPTURE(c.count);
        RestoreSetUp restore;
        Lines names;
        const Entries entries = restore.StoredFiles(4, &names);
        const size_t saved = restoreBatchBytes;
        // One byte makes every entry a part of its own, so four entries take four parts.
        restoreBatchBytes = 1;  // one entry per part
        pipetest::PipeServer server;
        // The second connection is served once the first is done.
        const Lines output =
            RunClient(RestoreScript(restore.Chosen(), c.count, entries, c.clientWaits) + "open 1\nclose 1\n");
        // Restored before any check, so a failing check does not leave the size changed for later
        // tests.
        restoreBatchBytes = saved;
        INFO(Joined(output));
        CHECK(HasLine(output, "open 1 ok"));
        CHECK(FilesUnder(restore.scene.target.path()) == names);
        CHECK(Occurrences(restore.log.text(), "Self id ") == 4);
    }
}

namespace {
// Shared with CopyThenStop: copies made so far and the copy after which the stop is set.
int copiesMade = 0;
int stopAtCopy = 0;

// A copy that sets the stop byte once it has made the given number of copies.
BOOL WINAPI CopyThenStop(LPCWSTR source, LPCWSTR target, LPPROGRESS_ROUTINE progress, LPVOID context, LPBOOL cancel,
                         DWORD flags)
{
    // The real copy runs first, so the stopping copy still lands.
    const BOOL copied = CopyFileExW(source, target, progress, context, cancel, flags);
    // Writes through serviceStopFlag, which must point at a byte while the server runs.
    if (++copiesMade == stopAtCopy)
        *serviceStopFlag = 1;
    return copied;
}
}  // namespace

TEST_CASE("a stop during RESTORE FILES ends it before the next entry and counts every entry it drops")
{
    struct Case {
        const char* count;
        size_t batchBytes;
        int stopAtCopy;
        const char* dropped;
    };
    // Each entry holds about 1 KB (its time text), so 1,500 bytes hold two of them.
    const Case cases[] = {
        {"5", restoreBatchBytes, 2, "3"},  // one batch
        {"5", 1, 2, "3"},                  // one entry a batch: the stop is seen before the next is read
        {"5", 1500, 1, "4"},               // seen in a batch, with entries not yet read
        {"5", 1500, 2, "3"},
        // A negative count announces no entries: only those read and not copied are counted.
        {"-1", 1500, 1, "1"},
        {"-1", 1, 2, "0"},
    };
    // About 1 KB per entry, so 1500 bytes hold two entries, as the cases assume.
    const std::string time = "20240101 120000" + std::string(1000, '0');
    for (const Case& c : cases) {
        CAPTURE(c.count);
        CAPTURE(c.batchBytes);
        CAPTURE(c.stopAtCopy);
        RestoreSetUp restore;
        Entries entries;
        Lines restored;
        for (int i = 1; i <= 5; ++i) {
            const std::string name = "f" + std::to_string(i) + ".txt";
            restore.db.AddFileRow("E:\\" + name, 0, i, time, volume, restore.scene.Stored(name, name));
            entries.push_back({std::to_string(i), std::to_string(volume), time});
            // Only the files copied before the stop land.
            if (i <= c.stopAtCopy)
                restored.push_back(name);
        }
        copiesMade = 0;
        stopAtCopy = c.stopAtCopy;
        copyFileFunction = CopyThenStop;
        const size_t saved = restoreBatchBytes;
        restoreBatchBytes = c.batchBytes;
        pipetest::PipeServer server;
        const Lines output = RunClient(RestoreScript(restore.Chosen(), c.count, entries));
        restoreBatchBytes = saved;
        // The real copy is put back so later tests copy normally.
        copyFileFunction = CopyFileExW;
        INFO(Joined(output));
        CHECK(FilesUnder(restore.scene.target.path()) == restored);
        CHECK(Occurrences(restore.log.text(), "Self id ") == static_cast<size_t>(c.stopAtCopy));
        CHECK(Occurrences(restore.log.text(), "Restore aborted") == 1);
        CHECK(Occurrences(restore.log.text(), std::string("Stop requested. Restore aborted, ") + c.dropped +
                                                  " entries dropped.\r\n") == 1);
        // The stop also ends the server itself within five seconds.
        CHECK(test::WaitFor(5000, [&server] { return !server.Running(); }));
    }
}

namespace {
// A manual-reset event, so once set it releases every waiting copy.
HANDLE copyGate = nullptr;

// A copy that waits until the test opens the gate, as a copy of a large file does.
BOOL WINAPI GatedCopy(LPCWSTR source, LPCWSTR target, LPPROGRESS_ROUTINE progress, LPVOID context, LPBOOL cancel,
                      DWORD flags)
{
    // Waits at most 60 seconds, so a test that never opens the gate cannot hang.
    WaitForSingleObject(copyGate, 60000);
    return CopyFileExW(source, target, progress, context, cancel, flags);
}
}  // namespace

TEST_CASE("RESTORE FILES takes the whole request off the pipe before it copies, so the client never waits for a copy")
{
    RestoreSetUp restore;
    Entries stored = restore.StoredFiles(2);
    // About 120 KB of entries, twice what the pipe's 64 KB buffer holds: the
    // first and the last name stored versions, the others no row at all.
    const int entryCount = 3000;
    // Every entry except the first and the last asks for self id 999, which has no row.
    Entries entries(entryCount, {"999", std::to_string(volume), "20240101 120000"});
    entries.front() = stored[0];
    entries.back() = stored[1];
    std::string script = RestoreScript(restore.Chosen(), std::to_string(entryCount), entries);
    // The client prints this mark once all its writes are done, before it waits for the close.
    script.insert(script.rfind("drain 0\n"), "mark written\n");

    copyGate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    REQUIRE(copyGate != nullptr);
    copyFileFunction = GatedCopy;
    pipetest::PipeServer server;
    const DWORD start = GetTickCount();
    pipetest::Client client(script);
    // No copy can end before the gate opens, so the writes must end without one.
    const bool written = test::WaitFor(30000, [&client] { return HasLine(client.Output(), "mark written"); });
    // The time is captured for the failure report only; no check depends on it.
    const DWORD writeMilliseconds = GetTickCount() - start;
    SetEvent(copyGate);
    const Lines output = client.Finish();
    copyFileFunction = CopyFileExW;
    CloseHandle(copyGate);
    INFO(Joined(output));
    CAPTURE(writeMilliseconds);
    CHECK(written);
    CHECK(HasLine(output, "closed 0 0"));
    CHECK(FilesUnder(restore.scene.target.path()) == Lines{"f1.txt", "f2.txt"});
    // All 3000 entries are logged, the 2998 without a row among them.
    CHECK(Occurrences(restore.log.text(), "Self id ") == static_cast<size_t>(entryCount));
}

TEST_CASE("RESTORE FILES restores the stored copy an entry names; the older form restores the last matching row")
{
    RestoreSetUp restore;
    const std::string vol = std::to_string(volume);
    const std::string time = "20240101 120000";
    // Two versions of kb.bin that share a time (content changed, time set back),
    // and axb.txt renamed between two passes (a move keeps the time).
    const std::string kbFirst = restore.scene.Stored("kb1", std::string(1536, 'a'));
    const std::string kbSecond = restore.scene.Stored("kb2", std::string(2048, 'b'));
    const std::string axbOld = restore.scene.Stored("axb1", "axb");
    const std::string axbRenamed = restore.scene.Stored("axb2", "axb renamed");
    restore.db.AddFileRow("E:\\kb.bin", 0, 60, time, volume, kbFirst);
    restore.db.AddFileRow("E:\\kb.bin", 0, 60, time, volume, kbSecond);
    restore.db.AddFileRow("E:\\axb.txt", 0, 61, time, volume, axbOld);
    restore.db.AddFileRow("E:\\axb-renamed.txt", 0, 61, time, volume, axbRenamed);
    // A row whose path names nothing to restore to.
    restore.db.AddFileRow("E", 0, 62, time, volume, restore.scene.Stored("short", "no path"));
    // The appended "x" gives a copy path that no row holds.
    const std::string pruned = restore.scene.Stored("gone", "pruned") + "x";
    const std::string before = restore.db.Dump();

    struct Case {
        std::string selfId;
        std::string volumeMessage;
        Lines files;          // what lands in the case's folder
        std::string content;  // of its one file
        std::string notRestored;  // the line that says why nothing lands
    };
    const std::string none = ". It is not restored.";
    // The exact form is the volume id, a tab, then the copy; the older form is the volume alone
    // and takes the last matching row. An empty text after the tab acts as the older form, and a
    // copy that belongs to another self id or to no row restores nothing.
    const Case cases[] = {
        {"60", vol + "\t" + kbFirst, {"kb.bin"}, std::string(1536, 'a'), ""},
        {"60", vol + "\t" + kbSecond, {"kb.bin"}, std::string(2048, 'b'), ""},
        {"60", vol, {"kb.bin"}, std::string(2048, 'b'), ""},  // the older form, as before
        {"61", vol + "\t" + axbOld, {"axb.txt"}, "axb", ""},
        {"61", vol, {"axb-renamed.txt"}, "axb renamed", ""},
        {"61", vol + "\t", {"axb-renamed.txt"}, "axb renamed", ""},  // no copy named after the tab
        // No such row any more.
        {"61", vol + "\t" + pruned, {}, "", "No stored version matches self id 61, volume id " + vol +
                                                ", modificationtime " + time + ", stored copy " + pruned + none},
        // A copy of another file.
        {"60", vol + "\t" + axbOld, {}, "", "No stored version matches self id 60, volume id " + vol +
                                                ", modificationtime " + time + ", stored copy " + axbOld + none},
        // A second tab: the copy named is all that follows the first.
        {"61", vol + "\t" + axbOld + "\t", {}, "", "No stored version matches self id 61, volume id " + vol +
                                                       ", modificationtime " + time + ", stored copy " + axbOld +
                                                       "\t" + none},
        {"999", vol, {}, "", "No stored version matches self id 999, volume id " + vol + ", modificationtime " +
                                 time + none},
        {"62", vol, {}, "", "The stored version of self id 62, volume id " + vol + ", modificationtime " + time +
                                " has no path to restore to" + none},
    };
    std::string script;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        script += RestoreScript(restore.Chosen() + "\\case" + std::to_string(i), "1",
                                {{cases[i].selfId, cases[i].volumeMessage, time}});
    pipetest::PipeServer server;
    const Lines output = RunClient(script);
    INFO(Joined(output));
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        CAPTURE(i);
        const std::wstring folder = restore.scene.target / (L"case" + test::Wide(std::to_string(i)));
        CHECK(FilesUnder(folder) == cases[i].files);
        if (!cases[i].files.empty())
            CHECK(test::ReadFileBytes(folder + L"\\" + test::Wide(cases[i].files[0])) == cases[i].content);
    }
    CHECK(restore.db.Dump() == before);
    const std::string text = restore.log.text();
    // The exact form logs the copy it names.
    CHECK(Occurrences(text, "Stored copy named is " + kbFirst + "\r\n") == 1);
    size_t found = 0;
    for (const Case& c : cases) {
        CAPTURE(c.notRestored);
        found += c.files.size();
        if (!c.notRestored.empty())
            CHECK(Occurrences(text, c.notRestored + "\r\n") == 1);
    }
    // A path line for each entry that found its row ("E" among them), for no other.
    CHECK(Occurrences(text, "Original path is ") == found + 1);
    CHECK(Occurrences(text, "Original path is E\r\n") == 1);
    // Five entries are not restored: the pruned copy, another file's copy, the trailing tab, 999
    // and "E".
    CHECK(Occurrences(text, " It is not restored.") == 5);
}

namespace {

// The "Original path is " lines of a log, in order.
Lines OriginalPaths(const std::string& text)
{
    const std::string prefix = "Original path is ";
    Lines paths;
    // Collects the text from each prefix to its CR LF, in log order.
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        const size_t start = at + prefix.size();
        paths.push_back(text.substr(start, text.find("\r\n", start) - start));
    }
    return paths;
}

}  // namespace

TEST_CASE("among many rows of other files, each form of an entry restores the version it always did")
{
    RestoreSetUp restore;
    const std::string vol = std::to_string(volume);
    const std::string time = "20240101 120000";
    // Rows of other files, and rows that share all but one piece of a key.
    const auto others = [&restore, &time](int from) {
        for (int i = from; i < from + 300; ++i)
            restore.db.AddFileRow("E:\\other\\o" + std::to_string(i) + ".txt", 0, 1000 + i, time, volume,
                                  "\\\\?\\C:\\nowhere\\" + std::to_string(i));
    };
    const std::string first = restore.scene.Stored("c1", "first");
    const std::string second = restore.scene.Stored("c2", "second");
    const std::string third = restore.scene.Stored("c3", "third");
    // The 1200 rows go in as one transaction.
    REQUIRE(restore.db.Exec("begin"));
    others(0);
    restore.db.AddFileRow("E:\\v\\first.txt", 0, 70, time, volume, first);
    restore.db.AddFileRow("E:\\v\\big.txt", 0, bigSelfId, time, volume, restore.scene.Stored("big", "big"));
    // These rows differ from self id 70's key in only one piece: volume, time or self id.
    restore.db.AddFileRow("E:\\v\\other-volume.txt", 0, 70, time, volume + 1, restore.scene.Stored("n1", "n1"));
    others(300);
    restore.db.AddFileRow("E:\\v\\second.txt", 0, 70, time, volume, second);
    // A second row of the same stored copy: the later one wins, as it always did.
    restore.db.AddFileRow("E:\\v\\second-again.txt", 0, 70, time, volume, second);
    others(600);
    restore.db.AddFileRow("E:\\v\\third.txt", 0, 70, time, volume, third);
    restore.db.AddFileRow("E:\\v\\other-time.txt", 0, 70, "20240101 120001", volume, restore.scene.Stored("n2", "n2"));
    restore.db.AddFileRow("E:\\v\\other-self.txt", 0, 71, time, volume, first);
    others(900);
    REQUIRE(restore.db.Exec("commit"));

    const Entries entries = {
        {"70", vol, time},                // the older form: the last matching row
        {"70", vol + "\t" + first, time},  // the exact form: the row of that copy
        {"70", vol + "\t" + second, time},
        {"70", vol + "\t" + third, time},
        {std::to_string(bigSelfId), vol, time},
        {"71", vol + "\t" + second, time},  // another file's copy: nothing
    };
    pipetest::PipeServer server;
    const Lines output = RunClient(RestoreScript(restore.Chosen(), std::to_string(entries.size()), entries));
    INFO(Joined(output));
    // Older form: the last row with self id 70 on that volume and time is third.txt. The exact
    // form with the second copy takes second-again.txt, its later row. Self id 71 with that copy
    // matches nothing and writes no path line.
    CHECK(OriginalPaths(restore.log.text()) == Lines{"E:\\v\\third.txt", "E:\\v\\first.txt",
                                                     "E:\\v\\second-again.txt", "E:\\v\\third.txt",
                                                     "E:\\v\\big.txt"});
    CHECK(FilesUnder(restore.scene.target.path()) ==
          Lines{"v\\big.txt", "v\\first.txt", "v\\second-again.txt", "v\\third.txt"});
    CHECK(test::ReadFileBytes(restore.scene.Restored(L"\\v\\first.txt")) == "first");
    CHECK(test::ReadFileBytes(restore.scene.Restored(L"\\v\\second-again.txt")) == "second");
    CHECK(Occurrences(restore.log.text(), "No stored version matches self id 71, ") == 1);
}

TEST_CASE("RESTORE FILES finds a stored copy under the destination reached now when its recorded path holds none")
{
    RestoreSetUp restore;
    const std::string vol = std::to_string(volume);
    const std::string time = "20240101 120000";
    // The backup folder as the current destination reaches it: VarnBack, the
    // folder of the computer that stored the copies, the copies.
    const std::wstring machine = restore.scene.destination / L"VarnBack\\OLDPC";
    // The folder under the destination: the fixed backup folder name, then a folder named for the
    // computer.
    REQUIRE(CreateDirectoryPath(machine + L"\\"));
    const auto placed = [&machine](const std::string& name, const std::string& bytes) {
        REQUIRE(test::WriteFileBytes(machine + L"\\" + test::Wide(name), bytes));
    };
    // Recorded on a drive that no longer has that letter, or in a folder since renamed.
    const std::string gone = "\\\\?\\Q:\\backups\\VarnBack\\OLDPC\\";
    const std::string renamed = test::Utf8(L"\\\\?\\" + restore.scene.store.path()) + "\\before\\VarnBack\\OLDPC\\";
    placed("c1", "moved drive");
    placed("c2", "renamed folder");
    placed("c4", "at the destination");
    // Where the recorded path still holds the copy, that copy is taken.
    REQUIRE(CreateDirectoryPath(restore.scene.store.path() + L"\\still\\VarnBack\\OLDPC\\"));
    const std::string still = test::Utf8(L"\\\\?\\" + restore.scene.store.path()) + "\\still\\VarnBack\\OLDPC\\";
    REQUIRE(test::WriteFileBytes(test::Wide(still + "c4"), "at the recorded path"));
    struct Case {
        uint64_t selfId;
        std::string localPath;
        std::string content;  // what is restored; empty: nothing
    } cases[] = {
        {81, gone + "c1", "moved drive"},
        {82, renamed + "c2", "renamed folder"},
        {83, gone + "c3", ""},                   // at neither place
        {84, still + "c4", "at the recorded path"},
        {85, "\\\\?\\Q:\\backups\\c1", ""},     // no VarnBack folder in the recorded path
        {86, "\\\\?\\Q:\\backups\\VarnBack\\c1", ""},  // no machine folder either
        // A foreign path whose last pieces name a copy the destination holds, without its VarnBack folder.
        {87, "\\\\?\\Q:\\backups\\OLDPC\\c1", ""},
        {88, "\\\\?\\Q:\\VarnBackup\\OLDPC\\c1", ""},
    };
    Entries entries;
    for (const Case& c : cases) {
        const std::string name = "f" + std::to_string(c.selfId) + ".txt";
        restore.db.AddFileRow("E:\\" + name, 0, c.selfId, time, volume, c.localPath);
        entries.push_back({std::to_string(c.selfId), vol, time});
        // Each row gets an older-form entry and an exact-form entry; the loop below sends the two
        // forms as separate restores.
        entries.push_back({std::to_string(c.selfId), vol + "\t" + c.localPath, time});
    }
    const std::string before = restore.db.Dump();
    for (int form = 0; form < 2; ++form) {
        CAPTURE(form);
        Entries ofForm;
        // Every second entry starting at form: 0 takes the older forms, 1 the exact ones.
        for (size_t i = form; i < entries.size(); i += 2)
            ofForm.push_back(entries[i]);
        const std::string chosen = restore.Chosen() + "\\form" + std::to_string(form);
        pipetest::PipeServer server;
        const Lines output = RunClient(RestoreScript(chosen, std::to_string(ofForm.size()), ofForm));
        INFO(Joined(output));
        for (const Case& c : cases) {
            CAPTURE(c.selfId);
            const std::wstring restored = test::Wide(chosen) + L"\\f" + test::Wide(std::to_string(c.selfId)) + L".txt";
            CHECK(test::FileExists(restored) == !c.content.empty());
            if (!c.content.empty())
                CHECK(test::ReadFileBytes(restored) == c.content);
        }
    }
    CHECK(restore.db.Dump() == before);
    // Where neither place holds it, the copy of the recorded path fails, as it always did.
    CHECK(Occurrences(restore.log.text(), "Could not copy file \"" + gone + "c3\"") == 2);
}

namespace {
// Run by CopyAfterRowsChange at the first copy, then cleared so no later copy runs them again.
std::string rowsChange;  // statements run once, at the first copy of a restore
int rowsChangeResult = SQLITE_OK;

BOOL WINAPI CopyAfterRowsChange(LPCWSTR source, LPCWSTR target, LPPROGRESS_ROUTINE progress, LPVOID context,
                                LPBOOL cancel, DWORD flags)
{
    if (!rowsChange.empty()) {
        // Runs on the service's own connection, between the batch's read and its copies.
        rowsChangeResult = sqlite3_exec(databaseConnection, rowsChange.c_str(), nullptr, nullptr, nullptr);
        rowsChange.clear();
    }
    return CopyFileExW(source, target, progress, context, cancel, flags);
}

// The rowid of the first row with that self id, or -1 when none has it.
sqlite3_int64 RowIdOf(uint64_t selfId)
{
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(databaseConnection, "select rowid from filelist where self_id = ?1", -1, &statement, nullptr);
    sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(selfId));
    const sqlite3_int64 rowId = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    return rowId;
}
}  // namespace

TEST_CASE("rows stored or pruned while a batch restores: none pruned is restored, and an older-form entry whose rows "
          "all went takes the row the table then holds")
{
    RestoreSetUp restore;
    const std::string vol = std::to_string(volume);
    const std::string time = "20240101 120000";
    const std::string firstCopy = restore.scene.Stored("c80", "eighty");
    const std::string olderCopy = restore.scene.Stored("c83a", "older");
    const std::string prunedCopy = restore.scene.Stored("c83b", "pruned");
    const std::string movedFrom = restore.scene.Stored("c86", "86 before its move");
    const std::string lastCopy = restore.scene.Stored("c84", "last");
    const std::string c87 = restore.scene.Stored("c87", "87 before its move");
    restore.db.AddFileRow("E:\\c\\f80.txt", 0, 80, time, volume, firstCopy);
    restore.db.AddFileRow("E:\\c\\k81.txt", 0, 81, time, volume, restore.scene.Stored("c81", "81"));
    restore.db.AddFileRow("E:\\c\\k82.txt", 0, 82, time, volume, restore.scene.Stored("c82", "82"));
    restore.db.AddFileRow("E:\\c\\k83-older.txt", 0, 83, time, volume, olderCopy);
    restore.db.AddFileRow("E:\\c\\k83.txt", 0, 83, time, volume, prunedCopy);
    restore.db.AddFileRow("E:\\c\\k86.txt", 0, 86, time, volume, movedFrom);
    // The table's last three rows.
    restore.db.AddFileRow("E:\\c\\k84.txt", 0, 84, time, volume, lastCopy);
    restore.db.AddFileRow("E:\\c\\k85.txt", 0, 85, time, volume, restore.scene.Stored("c85", "85"));
    restore.db.AddFileRow("E:\\c\\k87.txt", 0, 87, time, volume, c87);
    // The rowids of the last three rows; once those rows are deleted, the next inserts take these
    // ids again in turn.
    const sqlite3_int64 rows[] = {RowIdOf(84), RowIdOf(85), RowIdOf(87)};
    // At the first copy, as passes and their pruning would: the last three rows
    // go, and their row ids are taken in turn by two rows of other files and by
    // k87 moved (its own key, another stored copy); a later version of k81 is
    // stored; k86 is moved (a row of its key, a new stored copy) and its row the
    // batch read is pruned; k82 is pruned, and the later of k83's two versions.
    const auto row = [&vol, &time](const std::string& path, int selfId, const std::string& copy) {
        // Column order as the inserts give it: path, a one-space value, 0, 7, self id, time, 0,
        // volume and copy.
        return "insert into filelist values('" + path + "', ' ', 0, 7, " + std::to_string(selfId) + ", '" + time +
               "', 0, " + vol + ", '" + copy + "');";
    };
    rowsChange = "delete from filelist where self_id in (84, 85, 87);" +
                 row("E:\\c\\other.txt", 90, restore.scene.Stored("c90", "other")) +
                 row("E:\\c\\other2.txt", 91, restore.scene.Stored("c91", "other 2")) +
                 row("E:\\c\\k87-moved.txt", 87, restore.scene.Stored("c87moved", "87 moved")) +
                 row("E:\\c\\k81-later.txt", 81, restore.scene.Stored("c81later", "later")) +
                 row("E:\\c\\k86-moved.txt", 86, restore.scene.Stored("c86moved", "86 moved")) +
                 "delete from filelist where localpath = '" + movedFrom + "';" +
                 "delete from filelist where self_id = 82; delete from filelist where localpath = '" + prunedCopy +
                 "';";
    rowsChangeResult = SQLITE_OK;
    copyFileFunction = CopyAfterRowsChange;
    pipetest::PipeServer server;
    // Restored: 80 by its copy; 81 from its row read by the batch, not the later one; 83 from its
    // older row; 86 from the row the table holds after the move. Not restored: 82, pruned; 84 and
    // 85, whose rowids now hold other files; 87, whose rowid now holds another copy.
    const Lines output = RunClient(RestoreScript(restore.Chosen(), "8",
                                                 {{"80", vol + "\t" + firstCopy, time},
                                                  {"81", vol, time},
                                                  {"82", vol, time},
                                                  {"83", vol, time},
                                                  {"84", vol + "\t" + lastCopy, time},
                                                  {"85", vol, time},
                                                  {"86", vol, time},
                                                  {"87", vol + "\t" + c87, time}}));
    copyFileFunction = CopyFileExW;
    INFO(Joined(output));
    // The change ran once, and without error.
    CHECK(rowsChange.empty());
    CHECK(rowsChangeResult == SQLITE_OK);
    // The rowids were reused as planned, so an entry cannot be matched by rowid alone.
    CHECK(RowIdOf(90) == rows[0]);
    CHECK(RowIdOf(91) == rows[1]);
    CHECK(RowIdOf(87) == rows[2]);
    CHECK(FilesUnder(restore.scene.target.path()) ==
          Lines{"c\\f80.txt", "c\\k81.txt", "c\\k83-older.txt", "c\\k86-moved.txt"});
    CHECK(test::ReadFileBytes(restore.scene.Restored(L"\\c\\k83-older.txt")) == "older");
    CHECK(test::ReadFileBytes(restore.scene.Restored(L"\\c\\k86-moved.txt")) == "86 moved");
    const std::string text = restore.log.text();
    CHECK(OriginalPaths(text) ==
          Lines{"E:\\c\\f80.txt", "E:\\c\\k81.txt", "E:\\c\\k83-older.txt", "E:\\c\\k86-moved.txt"});
    const std::string key = ", volume id " + vol + ", modificationtime " + time;
    for (const std::string& entry : {"82" + key, "84" + key + ", stored copy " + lastCopy, "85" + key,
                                     "87" + key + ", stored copy " + c87}) {
        CAPTURE(entry);
        CHECK(Occurrences(text, "No stored version matches self id " + entry + ". It is not restored.\r\n") == 1);
    }
}

namespace {
int progressCalls = 0;
std::string interruptedStatement;

// Interrupts the statement under way at the first call, as a failed read would end it.
int InterruptFirstStatement(void*)
{
    // Only the first call interrupts; every later statement runs.
    if (progressCalls++ > 0)
        return 0;
    // Records the SQL of the statement that is running when the interrupt comes.
    for (sqlite3_stmt* statement = sqlite3_next_stmt(databaseConnection, nullptr); statement != nullptr;
         statement = sqlite3_next_stmt(databaseConnection, statement))
        if (sqlite3_stmt_busy(statement))
            interruptedStatement = sqlite3_sql(statement);
    // A nonzero return from a progress handler interrupts the statement under way.
    return 1;
}

// Interrupts every select by row id, as a failed read would end it; every other statement runs.
int InterruptRowSelects(void*)
{
    // Interrupts only while a statement whose SQL holds "rowid= ?5" is running.
    for (sqlite3_stmt* statement = sqlite3_next_stmt(databaseConnection, nullptr); statement != nullptr;
         statement = sqlite3_next_stmt(databaseConnection, statement))
        if (sqlite3_stmt_busy(statement) && std::string(sqlite3_sql(statement)).find("rowid= ?5") != std::string::npos)
            return 1;
    return 0;
}
}  // namespace

TEST_CASE("a table that cannot be read for a batch is read for each entry, and a lookup that fails says so")
{
    RestoreSetUp restore;
    const Entries entries = restore.StoredFiles(2);
    const std::string vol = std::to_string(volume);
    SUBCASE("the batch's read fails once: each entry is looked up on its own and restored")
    {
        progressCalls = 0;
        interruptedStatement.clear();
        // A handler called every virtual machine step, so it fires on the first statement the
        // server runs.
        sqlite3_progress_handler(databaseConnection, 1, InterruptFirstStatement, nullptr);
        pipetest::PipeServer server;
        const Lines output = RunClient(RestoreScript(restore.Chosen(), "2", entries));
        sqlite3_progress_handler(databaseConnection, 0, nullptr, nullptr);
        INFO(Joined(output));
        // The statement interrupted is the batch's full read of the table.
        CHECK(interruptedStatement == "select rowid, self_id, volume_id, modificationtime, localpath from filelist");
        CHECK(FilesUnder(restore.scene.target.path()) == Lines{"f1.txt", "f2.txt"});
        // The lookups by entry all succeed, so no failure line appears.
        CHECK(Occurrences(restore.log.text(), "Could not look up") == 0);
    }
    SUBCASE("another connection holds the table throughout: each entry says it was not looked up")
    {
        sqlite3* other = nullptr;
        REQUIRE(sqlite3_open(test::Utf8(restore.db.fileName()).c_str(), &other) == SQLITE_OK);
        // "begin exclusive" blocks even reads from other connections.
        REQUIRE(sqlite3_exec(other, "begin exclusive", nullptr, nullptr, nullptr) == SQLITE_OK);
        {
            pipetest::PipeServer server;
            const Lines output = RunClient(RestoreScript(restore.Chosen(), "2", entries));
            INFO(Joined(output));
        }
        sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        CHECK(FilesUnder(restore.scene.target.path()).empty());
        for (int i = 1; i <= 2; ++i)
            CHECK(Occurrences(restore.log.text(), "Could not look up the stored version of self id " +
                                                      std::to_string(i) + ", volume id " + vol +
                                                      ", modificationtime 20240101 120000: database is locked. It "
                                                      "is not restored.\r\n") == 1);
        // A failed lookup writes no path line.
        CHECK(Occurrences(restore.log.text(), "Original path is ") == 0);
    }
    SUBCASE("the batch's read finds the rows and each select by row id fails: each entry says it was not looked up")
    {
        // Either form: the second entry names its stored copy.
        const std::string copy = test::Utf8(L"\\\\?\\" + (restore.scene.store / L"f2.txt"));
        Entries named = entries;
        // The second entry takes the exact form, naming its copy.
        named[1][1] += "\t" + copy;
        sqlite3_progress_handler(databaseConnection, 1, InterruptRowSelects, nullptr);
        {
            pipetest::PipeServer server;
            const Lines output = RunClient(RestoreScript(restore.Chosen(), "2", named));
            INFO(Joined(output));
        }
        sqlite3_progress_handler(databaseConnection, 0, nullptr, nullptr);
        CHECK(FilesUnder(restore.scene.target.path()).empty());
        const std::string key = ", volume id " + vol + ", modificationtime 20240101 120000";
        for (const std::string& entry : {"1" + key, "2" + key + ", stored copy " + copy}) {
            CAPTURE(entry);
            CHECK(Occurrences(restore.log.text(), "Could not look up the stored version of self id " + entry +
                                                      ": interrupted. It is not restored.\r\n") == 1);
        }
        // A failed lookup is not reported as a missing match.
        CHECK(Occurrences(restore.log.text(), "No stored version matches") == 0);
        CHECK(Occurrences(restore.log.text(), "Original path is ") == 0);
    }
}

namespace {

// A stored copy's name as the destination gives it: a UUID text (in capitals as another tool may write it).
std::string CopyUuid(unsigned n, bool capitals = false)
{
    char text[40];
    // The first group is n in eight hex digits, lower case unless capitals is set; the rest is
    // fixed.
    snprintf(text, sizeof text, capitals ? "%08X-7E57-11EF-9A5B-0A1B2C3D4E5F" : "%08x-7e57-11ef-9a5b-0a1b2c3d4e5f", n);
    return text;
}

}  // namespace

TEST_CASE("an exact-form entry finds its version by the stored copy's own name, wherever either path reaches it")
{
    RestoreSetUp restore;
    const std::string vol = std::to_string(volume);
    const std::string time = "20240101 120000";
    // The copies where the destination is reached now, as the last pass recorded them.
    const std::wstring machine = restore.scene.destination / L"VarnBack\\NEWPC";
    REQUIRE(CreateDirectoryPath(machine + L"\\"));
    const std::string here = test::Utf8(L"\\\\?\\" + machine) + "\\";
    // The same backup folder as a listing read earlier names it.
    const std::string oldLetter = "\\\\?\\Q:\\backups\\VarnBack\\NEWPC\\";
    const std::string oldName = test::Utf8(L"\\\\?\\" + restore.scene.destination.path()) + "\\VarnBack\\OLDPC\\";
    const std::string share = "\\\\srv\\bk\\VarnBack\\NEWPC\\";

    // The entry's stored copy: * stands for the copy's name, # for it in capitals; empty: the older form.
    struct Case {
        const char* what;
        bool takenOver;  // the file's rows went to a new self id after the listing
        std::string named;
        std::string entryTime;
        uint64_t entryVolume;
        bool restored;
    };
    const std::string otherTime = "20240101 120001";
    // A copy is found by its own name under another drive letter, computer folder, share path or
    // letter case, and also after a take-over. Mismatched time or volume, a path without the
    // backup or computer folder, and a name that is short, extended or not hex all fail.
    const Case cases[] = {
        {"the old drive letter", false, oldLetter + "*", time, volume, true},
        {"the old computer name", false, oldName + "*", time, volume, true},
        {"a share path without the long-path prefix", false, share + "*", time, volume, true},
        {"other capitals", false, "\\\\?\\Q:\\BACKUPS\\varnBACK\\newpc\\#", time, volume, true},
        {"listed before a take-over", true, here + "*", time, volume, true},
        {"listed before a take-over, under the old letter", true, oldLetter + "*", time, volume, true},
        // As before:
        {"the row's own path", false, here + "*", time, volume, true},
        {"the older form", false, "", time, volume, true},
        {"the older form, listed before a take-over", true, "", time, volume, false},
        {"another time", false, oldLetter + "*", otherTime, volume, false},
        {"another volume", false, oldLetter + "*", time, volume + 1, false},
        {"no VarnBack folder", false, "\\\\?\\Q:\\backups\\NEWPC\\*", time, volume, false},
        {"a VarnBack folder of another name", false, "\\\\?\\Q:\\VarnBackup\\NEWPC\\*", time, volume, false},
        {"no machine folder", false, "\\\\?\\Q:\\VarnBack\\*", time, volume, false},
        {"a name alone", false, "*", time, volume, false},
        {"a trailing backslash", false, oldLetter + "*\\", time, volume, false},
        {"more after the name", false, oldLetter + "*0", time, volume, false},
        {"a name one character short", false, oldLetter + "*", time, volume, false},  // shortened below
        {"a name that is no UUID", false, oldLetter + "*", time, volume, false},      // changed below
    };
    const size_t count = sizeof cases / sizeof cases[0];
    Entries entries;
    Lines restored;
    std::vector<std::string> notRestored;
    for (size_t i = 0; i < count; ++i) {
        const Case& c = cases[i];
        // The copy's name is numbered by its case, from 1.
        const std::string uuid = CopyUuid(static_cast<unsigned>(i + 1));
        const std::string file = "f" + std::to_string(i + 1) + ".txt";
        REQUIRE(test::WriteFileBytes(machine + L"\\" + test::Wide(uuid), "copy " + std::to_string(i + 1)));
        const uint64_t listedSelf = 100 + i;
        // A take-over stores the row under a self id 1000 higher than the one the entry sends.
        restore.db.AddFileRow("E:\\n\\" + file, 0, c.takenOver ? listedSelf + 1000 : listedSelf, time, volume,
                              here + uuid);
        std::string name = uuid;
        // The next-to-last case loses its last character; the last gets a 'g', which is not a hex
        // digit.
        if (i + 2 == count)
            name.pop_back();
        if (i + 1 == count)
            name[3] = 'g';
        std::string named = c.named;
        if (named.find('*') != std::string::npos)
            named.replace(named.find('*'), 1, name);
        if (named.find('#') != std::string::npos)
            named.replace(named.find('#'), 1, CopyUuid(static_cast<unsigned>(i + 1), true));
        std::string volumeMessage = std::to_string(c.entryVolume);
        if (!named.empty())
            volumeMessage += "\t" + named;
        // The entry always sends the listed self id, and the row holds it only when there was no
        // take-over.
        entries.push_back({std::to_string(listedSelf), volumeMessage, c.entryTime});
        if (c.restored)
            restored.push_back("n\\" + file);
        else
            notRestored.push_back("No stored version matches self id " + std::to_string(listedSelf) + ", volume id " +
                                  std::to_string(c.entryVolume) + ", modificationtime " + c.entryTime +
                                  (named.empty() ? "" : ", stored copy " + named) + ". It is not restored.\r\n");
    }
    // A copy whose row is gone: pruned between the listing and the restore.
    REQUIRE(test::WriteFileBytes(machine + L"\\" + test::Wide(CopyUuid(999)), "pruned"));
    entries.push_back({"999", vol + "\t" + oldLetter + CopyUuid(999), time});
    notRestored.push_back("No stored version matches self id 999, volume id " + vol + ", modificationtime " + time +
                          ", stored copy " + oldLetter + CopyUuid(999) + ". It is not restored.\r\n");
    std::sort(restored.begin(), restored.end());
    const std::string before = restore.db.Dump();

    // The batch's one read of the table, and the lookup of each entry on its own when that read fails.
    for (bool batch : {true, false}) {
        CAPTURE(batch);
        // Only lines from this run are counted, as the log holds both runs.
        const size_t logStart = restore.log.text().size();
        const std::string chosen = restore.Chosen() + (batch ? "\\batch" : "\\single");
        progressCalls = 0;
        interruptedStatement.clear();
        if (!batch)
            sqlite3_progress_handler(databaseConnection, 1, InterruptFirstStatement, nullptr);
        {
            pipetest::PipeServer server;
            const Lines output = RunClient(RestoreScript(chosen, std::to_string(entries.size()), entries));
            INFO(Joined(output));
            CHECK(HasLine(output, "closed 0 0"));
        }
        sqlite3_progress_handler(databaseConnection, 0, nullptr, nullptr);
        CHECK(interruptedStatement == (batch ? "" : "select rowid, self_id, volume_id, modificationtime, localpath from filelist"));
        CHECK(FilesUnder(test::Wide(chosen)) == restored);
        for (size_t i = 0; i < count; ++i) {
            if (!cases[i].restored)
                continue;
            CAPTURE(std::string(cases[i].what));
            CHECK(test::ReadFileBytes(test::Wide(chosen) + L"\\n\\f" + test::Wide(std::to_string(i + 1)) + L".txt") ==
                  "copy " + std::to_string(i + 1));
        }
        const std::string text = restore.log.text().substr(logStart);
        for (const std::string& line : notRestored) {
            CAPTURE(line);
            CHECK(Occurrences(text, line) == 1);
        }
        CHECK(Occurrences(text, " It is not restored.") == notRestored.size());
    }
    // Neither run changed the table.
    CHECK(restore.db.Dump() == before);
}

TEST_CASE("a stop while a request is being taken off the pipe drops it at once")
{
    RestoreSetUp restore;
    const Entries stored = restore.StoredFiles(1);
    // The whole request waits in the pipe, as from a client that writes faster
    // than the service reads: no read ever has to wait for the stop to be seen.
    const int entryCount = 2000;
    std::string request;
    const auto message = [&request](const std::string& text) {
        // Each message is its length prefix followed by its bytes.
        request += pipetest::CountBytes(static_cast<uint32_t>(text.size())) + text;
    };
    message("RESTORE FILES");
    message(restore.Chosen());
    message(std::to_string(entryCount));
    for (int i = 0; i < entryCount; ++i)
        for (const std::string& text : stored[0])
            message(text);
    // The buffer holds the whole request plus room, so ClientWrite never waits for a reader.
    pipetest::PipePair pair(static_cast<DWORD>(request.size() + 4096));
    REQUIRE(pair.ClientWrite(request));

    // The stop is already set when the request starts.
    volatile uint8_t stop = 1;
    serviceStopFlag = &stop;
    // Called directly on the server end; it takes the command, folder and count, then sees the
    // stop.
    ProcessPipeMessage(nullptr, pair.server, &pair.overlapped);
    serviceStopFlag = nullptr;

    DWORD unread = 0;
    REQUIRE(PeekNamedPipe(pair.server, nullptr, 0, nullptr, &unread, nullptr));
    // The unread bytes are more than half the request, so the entries stayed in the pipe.
    CHECK(unread > request.size() / 2);  // the entries were never read
    const std::string text = restore.log.text();
    // The whole announced count is reported as dropped.
    CHECK(Occurrences(text, "Stop requested. Restore aborted, 2000 entries dropped.\r\n") == 1);
    CHECK(Occurrences(text, "Self id ") == 0);
    CHECK(FilesUnder(restore.scene.target.path()).empty());
}

TEST_CASE("a stop while a batch's entries are being read counts every entry it drops")
{
    struct Case {
        const char* count;
        bool arrives;         // the entry waited for arrives with the stop; else the stop cuts its read off
        const char* dropped;  // a negative count announces no entries: only those read count
    } cases[] = {
        {"5", true, "5"},
        {"5", false, "5"},
        {"-1", true, "2"},
        {"-1", false, "1"},
    };
    for (const Case& c : cases) {
        CAPTURE(std::string(c.count));
        CAPTURE(c.arrives);
        RestoreSetUp restore;
        const Entries stored = restore.StoredFiles(2);
        std::string request;
        const auto message = [](const std::string& text) {
            return pipetest::CountBytes(static_cast<uint32_t>(text.size())) + text;
        };
        // The second entry's time message is held back.
        for (const std::string& text : {std::string("RESTORE FILES"), restore.Chosen(), std::string(c.count),
                                        stored[0][0], stored[0][1], stored[0][2], stored[1][0], stored[1][1]})
            request += message(text);
        // The second entry's last message is still to come when the service has read all the rest.
        pipetest::PipePair pair;
        REQUIRE(pair.ClientWrite(request));
        volatile uint8_t stop = 0;
        serviceStopFlag = &stop;
        bool arrived = false;
        {
            // Acts only when the stop is not yet set and the pipe is empty, meaning the service
            // has read all it was sent and waits for more.
            pipetest::PollRecorder polls([&](size_t, const pipetest::Poll&) {
                DWORD waiting = 0;
                if (stop != 0 || !PeekNamedPipe(pair.server, nullptr, 0, nullptr, &waiting, nullptr) || waiting != 0)
                    return;
                if (c.arrives)
                    arrived = pair.ClientWrite(message(stored[1][2]));
                stop = 1;
            });
            // The recorder's scope covers this call only.
            ProcessPipeMessage(nullptr, pair.server, &pair.overlapped);
        }
        serviceStopFlag = nullptr;
        CHECK(stop == 1);
        CHECK(arrived == c.arrives);
        const std::string text = restore.log.text();
        CHECK(Occurrences(text, "Restore aborted") == 1);
        CHECK(Occurrences(text, std::string("Stop requested. Restore aborted, ") + c.dropped +
                                    " entries dropped.\r\n") == 1);
        // A negative count stopped this way writes no negative-count line.
        CHECK(Occurrences(text, "negative count") == 0);
        CHECK(Occurrences(text, "Self id ") == 0);
        CHECK(FilesUnder(restore.scene.target.path()).empty());
    }
}
