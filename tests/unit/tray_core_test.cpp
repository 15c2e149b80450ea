/*
 * Unit tests for the control centre's core: the first group builds a state database laid out as
 * the service writes it, attaches an AppState to it, and checks folder listings, searches, version
 * lists, time text and the behaviour on missing or locked data. The second group runs
 * SendPipeCommand and the pipe helpers against a test::ScriptedPipeServer and checks the framing
 * of command, argument and reply, refusals, the pipe's open parameters, the owner check and write
 * failures. The last cases cover the add-folder request's user name, the folder-row callback and
 * narrow error texts. Each StoredRows keeps its own connection, and the AppState opens a second
 * one to the same file, so a lock taken through StoredRows::Exec is met by the state's reads.
 */
#include <doctest/doctest.h>

#include "app_state.h"
#include "folder_list.h"
#include "pipe_client.h"
#include "service_control.h"
#include "stored_files.h"
#include "test_support.h"
#include "text.h"
#include "tray_core_pipe_server.h"
#include "tray_pipe_open.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A state database laid out and filled the way the service writes it.
class StoredRows {
public:
    // path_ is built from folder_, which works only because folder_ is declared before path_ and
    // members are initialised in declaration order; reordering the fields would use folder_ before
    // it exists.
    StoredRows() : path_(folder_ / L"SystemState2.trdb")
    {
        // REQUIRE ends the test case if the open fails, so no later call runs with a null db_.
        REQUIRE(sqlite3_open(test::Utf8(path_).c_str(), &db_) == SQLITE_OK);
        // Each StoredRows has a folder of its own, so both tables start empty here.
        Exec("create table if not exists watchdirectories( directory text, user text );");
        // The nine columns are in the order Add binds them; the type name sqlite3_uint64 contains
        // "INT", which gives those columns integer affinity in SQLite, and the tabs are plain
        // whitespace to the parser.
        Exec("create table if not exists filelist( path text, user text, attributes sqlite3_uint64, parentid "
             "sqlite3_uint64,\t\t\tself_id sqlite3_uint64, modificationtime text, size sqlite3_uint64, volume_id "
             "sqlite3_uint64, localpath text);");
    }
    // The body runs before the members are destroyed, so the connection is closed before folder_
    // goes; the state's own connection from Attach is closed by AppState.
    ~StoredRows() { sqlite3_close(db_); }

    // Also used to take and release an exclusive lock on the file, which the state's connection
    // then meets.
    void Exec(const char* sql) { REQUIRE(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK); }

    // Each row gets a stored copy's path of its own, as the service gives
    // each version; returns it.
    std::string Add(const std::string& path, uint64_t selfId, const std::string& stamp, uint64_t size = 10,
                    uint64_t attributes = FILE_ATTRIBUTE_ARCHIVE, uint64_t volumeId = 0x43000000)
    {
        // added_ is increased before formatting, so the first row of a fixture gets ...\PC\0001,
        // the second ...\0002, each padded to four digits; the test of version order relies on
        // these differing per row.
        const std::string localPath = FormatString("\\\\srv\\bk\\VarnBack\\PC\\%04u", ++added_);
        sqlite3_stmt* statement = nullptr;
        // The placeholders map to path, user, attributes, parentid, self_id, modificationtime,
        // size, volume_id and localpath.
        REQUIRE(sqlite3_prepare_v2(db_, "insert into filelist values( ?1, ?2, ?3, ?4, ?5, ?6,?7, ?8, ?9);", -1,
                                   &statement, nullptr) == SQLITE_OK);
        // SQLITE_STATIC tells SQLite not to copy the text; path, stamp and localPath all outlive
        // the step, which happens before the statement is finalized.
        sqlite3_bind_text(statement, 1, path.c_str(), -1, SQLITE_STATIC);
        // The user column is always a single space and parentid (bound below) is always 7 in rows
        // from Add.
        sqlite3_bind_text(statement, 2, " ", -1, SQLITE_STATIC);
        sqlite3_bind_int64(statement, 3, static_cast<sqlite3_int64>(attributes));
        sqlite3_bind_int64(statement, 4, 7);
        // A self id above the signed 64-bit range, such as bigId, is stored as a negative integer;
        // the reading side has to turn it back into the same unsigned value.
        sqlite3_bind_int64(statement, 5, static_cast<sqlite3_int64>(selfId));
        sqlite3_bind_text(statement, 6, stamp.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(statement, 7, static_cast<sqlite3_int64>(size));
        sqlite3_bind_int64(statement, 8, static_cast<sqlite3_int64>(volumeId));
        sqlite3_bind_text(statement, 9, localPath.c_str(), -1, SQLITE_STATIC);
        // CHECK rather than REQUIRE, so a failed insert is reported while the statement is still
        // finalized below.
        CHECK(sqlite3_step(statement) == SQLITE_DONE);
        sqlite3_finalize(statement);
        return localPath;
    }

    // A state of its own, as the control centre has after loading the folders.
    void Attach(AppState& state) { REQUIRE(sqlite3_open(test::Utf8(path_).c_str(), &state.database) == SQLITE_OK); }
    sqlite3* db() { return db_; }

private:
    test::TempFolder folder_{L"rows"};
    std::wstring path_;
    sqlite3* db_ = nullptr;
    // Counts only rows inserted through Add; rows inserted with Exec do not advance it.
    unsigned added_ = 0;
};

// The names in order, joined with "|", so that a failure shows them.
std::string Names(const std::vector<FileListEntry>& entries)
{
    // An empty list gives "", and {"a", "b"} gives "a|b"; because the test is names.empty(), an
    // empty first name adds no separator, so {"", "b"} gives "b".
    std::string names;
    for (const FileListEntry& entry : entries)
        names += (names.empty() ? "" : "|") + test::Utf8(entry.name);
    return names;
}

// 0x8000000000000005 is 2^63 + 5, that is 9223372036854775813 as an unsigned value, the number the
// version query's log line shows.
const uint64_t bigId = 0x8000000000000005ull;  // stored as a negative integer

}  // namespace

TEST_CASE("a folder lists its own row and the entries below it, its text compared literally")
{
    // Rows of one self id are versions of one entry; rows are shown under their newest path only.
    StoredRows rows;
    // Two rows of the folder itself, self id 1, which the listing folds into one entry with a
    // version count of 2 and the later stamp.
    rows.Add("D:\\Data", 1, "20240101 100000.000", 0, FILE_ATTRIBUTE_DIRECTORY);
    rows.Add("D:\\Data", 1, "20240102 100000.000", 0, FILE_ATTRIBUTE_DIRECTORY);
    rows.Add("D:\\Data\\b.txt", 2, "20240101 100000.000");
    // Lower-case "data" still lies under D:\Data, while Data2 and Database.txt share only a text
    // prefix and lie outside it.
    rows.Add("D:\\data\\sub\\a.txt", 3, "20240101 100000.000");
    rows.Add("D:\\Data2\\c.txt", 4, "20240101 100000.000");
    rows.Add("D:\\Database.txt", 5, "20240101 100000.000");
    rows.Add("D:\\Other\\d.txt", 6, "20240101 100000.000");
    // Moved out of the folder: its newest path decides.
    rows.Add("D:\\Data\\moved.txt", 7, "20240101 100000.000");
    rows.Add("D:\\Other\\moved.txt", 7, "20240103 100000.000");
    // '_' and '%' in a folder's name are its own characters.
    rows.Add("C:\\al_ha\\x.txt", 8, "20240101 100000.000");
    // If '_' acted as a wildcard, C:\al_ha would also list y.txt; likewise C:\500 would match
    // C:\50%, so the expected single names prove a literal match.
    rows.Add("C:\\alpha\\y.txt", 9, "20240101 100000.000");
    rows.Add("C:\\50%\\p.txt", 10, "20240101 100000.000");
    rows.Add("C:\\500\\q.txt", 11, "20240101 100000.000");
    rows.Add("C:\\up^\\r.txt", 12, "20240101 100000.000");  // '^' escapes the patterns
    AppState state;
    rows.Attach(state);

    // Worked order for D:\Data: "D:\Data" sorts first, then "D:\Data\b.txt" before
    // "D:\data\sub\a.txt" because 'D' (0x44) is below 'd' (0x64); a trailing backslash drops the
    // folder's own row, and "D:\Dat" lists nothing because a prefix that ends mid-name does not
    // count.
    const std::pair<const char*, const char*> cases[] = {
        // Sorted by the bytes of the path: upper case before lower case.
        {"D:\\Data", "Data|b.txt|a.txt"},
        {"d:\\DATA", "Data|b.txt|a.txt"},  // ASCII letters in any case, as Windows compares names
        {"D:\\Data\\", "b.txt|a.txt"},
        {"D:\\Other", "d.txt|moved.txt"},
        {"C:\\al_ha", "x.txt"},
        {"C:\\50%", "p.txt"},
        {"C:\\up^", "r.txt"},
        // A drive root: everything on the drive; '2' sorts before '\\', and '\\' before 'b'.
        {"D:\\", "Data|c.txt|b.txt|Database.txt|d.txt|moved.txt|a.txt"},
        {"D:\\Dat", ""},
    };
    for (const auto& c : cases) {
        CAPTURE(std::string(c.first));
        // Each call must replace state.fileListing, not append to it, for every case to see only
        // its own names.
        REQUIRE(QueryFolderFiles(state, c.first, state.fileListing));
        CHECK(Names(state.fileListing) == c.second);
    }

    // The capture begins here, so the lines checked come from the query below and later calls.
    test::LogCapture log;
    REQUIRE(QueryFolderFiles(state, "D:\\Data", state.fileListing));
    const FileListEntry& folder = state.fileListing[0];
    CHECK(folder.attributes == FILE_ATTRIBUTE_DIRECTORY);
    // Two rows of self id 1 give a count of 2, with the time of the second.
    CHECK(folder.versionCount == 2);
    CHECK(folder.modificationTime == "20240102 100000.000");
    const std::string text = log.text();
    CHECK(text.find(" Attempting to query files for D:\\Data\r\n") != std::string::npos);
    // Three entries for D:\Data: the folder itself, b.txt and a.txt; a folder query logs a self_id
    // of 0.
    CHECK(text.find(" Got 3 files from DB for folder D:\\Data, self_id 0\r\n") != std::string::npos);

    SUBCASE("a search pattern still matches as LIKE does, and an empty one lists every entry")
    {
        // As a pattern, "D:\Data" matches every path beginning with it in any ASCII case: the
        // folder, Data2\c.txt, Data\b.txt, Database.txt and data\sub\a.txt, five entries, but not
        // D:\Other.
        REQUIRE(state.QueryFiles("D:\\Data", state.fileListing, 0, 0));
        CHECK(Names(state.fileListing) == "Data|c.txt|b.txt|Database.txt|a.txt");
        CHECK(log.text().find(" Got 5 files from DB for folder D:\\Data%%, self_id 0\r\n") != std::string::npos);
        REQUIRE(state.QueryFiles("", state.fileListing, 0, 0));
        // Fourteen rows carry twelve distinct self ids: id 1 has two rows and id 7 has two, so an
        // empty pattern lists twelve entries.
        CHECK(state.fileListing.size() == 12);
    }
}

TEST_CASE("a search text matches any path containing it, ASCII letters in any case")
{
    StoredRows rows;
    rows.Add("C:\\Work\\Report.TXT", 1, "20240101 100000.000");
    rows.Add("C:\\reports\\x.doc", 2, "20240101 100000.000");
    rows.Add("C:\\Work\\rep_ort.txt", 3, "20240101 100000.000");
    rows.Add("C:\\Work\\repXort.txt", 4, "20240101 100000.000");
    // The name holds non-ASCII letters in UTF-8, for the cases that check that case folding
    // reaches ASCII letters only.
    rows.Add("C:\\Work\\\xC3\x89t\xC3\xA9.txt", 5, "20240101 100000.000");  // Été.txt
    AppState state;
    rows.Attach(state);

    // Worked order for "REPORT": C:\Work\Report.TXT and C:\reports\x.doc both contain it, and
    // "C:\W" sorts before "C:\r" since 'W' is 0x57 and 'r' is 0x72; for "rep_ort", 'X' (0x58)
    // sorts before '_' (0x5F).
    const std::pair<const char*, const char*> cases[] = {
        {"REPORT", "Report.TXT|x.doc"},
        {"rep_ort", "repXort.txt|rep_ort.txt"},  // '_' stands for any one character
        {"\xC3\xA9t\xC3\xA9", ""},                 // é does not match É
        {"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9.txt"},  // but t matches T
        {"nothing", ""},
    };
    for (const auto& c : cases) {
        CAPTURE(std::string(c.first));
        // The search text is wrapped in "%%" on both sides, as the callers of QueryFiles do for a
        // search.
        REQUIRE(state.QueryFiles(std::string("%%") + c.first + "%%", state.fileListing, 0, 0));
        CHECK(Names(state.fileListing) == c.second);
    }
}

TEST_CASE("a renamed file is one row under its newest path, counting every version")
{
    StoredRows rows;
    // One self id under three paths, each stored later than the one before, as a file renamed
    // twice.
    rows.Add("D:\\Data\\draft.txt", bigId, "20240101 080000.000", 100);
    rows.Add("D:\\Data\\second.txt", bigId, "20240201 080000.000", 200);
    rows.Add("D:\\Data\\final.txt", bigId, "20240301 080000.000", 300, FILE_ATTRIBUTE_READONLY);
    AppState state;
    rows.Attach(state);

    // A trailing backslash matches only the rows below D:\Data, so the three rows collapse into
    // one entry.
    REQUIRE(state.QueryFiles("D:\\Data\\", state.fileListing, 0, 0));
    REQUIRE(state.fileListing.size() == 1);
    const FileListEntry& row = state.fileListing[0];
    CHECK(row.name == L"final.txt");
    CHECK(row.versionCount == 3);
    // The unsigned id survives its trip through the negative stored integer.
    CHECK(row.selfId == bigId);
    CHECK(row.modificationTime == "20240301 080000.000");
    CHECK(row.size == 300);
    // Name, time, size and attributes all come from the newest row, not just the path.
    CHECK(row.attributes == FILE_ATTRIBUTE_READONLY);
    CHECK(row.volumeId == 0x43000000);

    SUBCASE("its versions come newest first, one each, with their own columns")
    {
        test::LogCapture log;
        // Versions are asked for by self id and volume together.
        REQUIRE(state.QueryFileVersions(state.fileVersions, bigId, 0x43000000));
        REQUIRE(state.fileVersions.size() == 3);
        CHECK(Names(state.fileVersions) == "final.txt|second.txt|draft.txt");
        const uint64_t sizes[] = {300, 200, 100};
        for (size_t i = 0; i < 3; ++i) {
            // Each version is one row, so its count is 1 whatever the entry's count is.
            CHECK(state.fileVersions[i].versionCount == 1);
            CHECK(state.fileVersions[i].size == sizes[i]);
            CHECK(state.fileVersions[i].selfId == bigId);
            CHECK(state.fileVersions[i].volumeId == 0x43000000);
        }
        CHECK(state.fileVersions[2].modificationTime == "20240101 080000.000");
        // A version query logs an empty folder and the unsigned decimal form of the id.
        CHECK(log.text().find(" Got 3 files from DB for folder , self_id 9223372036854775813\r\n") !=
              std::string::npos);
    }
}

TEST_CASE("a moved file keeps its time: the row added last gives the path shown, searched and listed")
{
    StoredRows rows;
    // b.txt moved to sub\bee.txt: a new row, same time. The later row's other
    // columns differ here only to show that the whole row is taken from it.
    rows.Add("C:\\data\\alpha\\b.txt", 2, "20240301 100000.000", 4, FILE_ATTRIBUTE_ARCHIVE);
    rows.Add("C:\\data\\alpha\\sub\\bee.txt", 2, "20240301 100000.000", 5, FILE_ATTRIBUTE_READONLY);
    // Among different times too the row added last decides: the content came
    // back with an older time (an archive unpacked over the file, and renamed).
    rows.Add("C:\\data\\alpha\\new.txt", 3, "20240302 100000.000");
    // Added last but with an older time than new.txt: the listing must still show older.txt.
    rows.Add("C:\\data\\alpha\\older.txt", 3, "20240201 100000.000");
    AppState state;
    rows.Attach(state);

    // Only bee.txt lies under sub; no row names the sub folder itself, so no folder row comes
    // first.
    REQUIRE(QueryFolderFiles(state, "C:\\data\\alpha\\sub", state.fileListing));
    REQUIRE(state.fileListing.size() == 1);
    const FileListEntry& moved = state.fileListing[0];
    CHECK(moved.name == L"bee.txt");
    CHECK(moved.versionCount == 2);
    CHECK(moved.modificationTime == "20240301 100000.000");
    CHECK(moved.size == 5);
    CHECK(moved.attributes == FILE_ATTRIBUTE_READONLY);
    CHECK(moved.volumeId == 0x43000000);  // a move stays on its volume: one file

    REQUIRE(QueryFolderFiles(state, "C:\\data\\alpha", state.fileListing));
    // bee.txt is also below alpha and is listed there; "alpha\older.txt" sorts before
    // "alpha\sub\bee.txt" because 'o' is below 's'.
    CHECK(Names(state.fileListing) == "older.txt|bee.txt");
    REQUIRE(state.QueryFiles("%%bee%%", state.fileListing, 0, 0));
    CHECK(Names(state.fileListing) == "bee.txt");
    REQUIRE(state.QueryFiles("%%b.txt%%", state.fileListing, 0, 0));
    // The old path b.txt is no longer searched, since only each entry's chosen row is matched.
    CHECK(Names(state.fileListing) == "");

    // Versions in the order of storing, the one added last first, whatever their times.
    REQUIRE(state.QueryFileVersions(state.fileVersions, 2, 0x43000000));
    // Order follows storing, so for id 3 older.txt comes before new.txt though its time is
    // earlier.
    CHECK(Names(state.fileVersions) == "bee.txt|b.txt");
    REQUIRE(state.QueryFileVersions(state.fileVersions, 3, 0x43000000));
    CHECK(Names(state.fileVersions) == "older.txt|new.txt");
}

TEST_CASE("a file is one self id on one volume, and its newest row is the one stored last")
{
    // C:\W reaches two volumes whose files b.txt and c.txt both have index 3;
    // their versions were stored in turn. c.txt's content last came back with
    // an older time (an archive unpacked over it); d.txt was simply edited.
    const uint64_t volumeB = 0x11112222, volumeC = 0x33334444;
    StoredRows rows;
    // Rows of the two files alternate, so an order taken across both files would mix their
    // versions.
    rows.Add("C:\\W\\v1\\b.txt", 3, "20240301 100000.000", 11, FILE_ATTRIBUTE_ARCHIVE, volumeB);
    rows.Add("C:\\W\\v2\\c.txt", 3, "20240301 110000.000", 21, FILE_ATTRIBUTE_ARCHIVE, volumeC);
    rows.Add("C:\\W\\v1\\b.txt", 3, "20240302 100000.000", 12, FILE_ATTRIBUTE_ARCHIVE, volumeB);
    rows.Add("C:\\W\\v2\\c.txt", 3, "20240302 110000.000", 22, FILE_ATTRIBUTE_ARCHIVE, volumeC);
    rows.Add("C:\\W\\v1\\b.txt", 3, "20240303 100000.000", 13, FILE_ATTRIBUTE_ARCHIVE, volumeB);
    rows.Add("C:\\W\\v2\\c.txt", 3, "20240201 110000.000", 23, FILE_ATTRIBUTE_READONLY, volumeC);
    rows.Add("C:\\W\\v1\\d.txt", 4, "20240301 100000.000", 31, FILE_ATTRIBUTE_ARCHIVE, volumeB);
    rows.Add("C:\\W\\v1\\d.txt", 4, "20240304 100000.000", 32, FILE_ATTRIBUTE_ARCHIVE, volumeB);
    AppState state;
    rows.Attach(state);

    // name, self id, volume, count, time (what a restore of several entries
    // asks for), size and attributes of each listed entry
    const auto listed = [&] {
        std::string text;
        for (const FileListEntry& entry : state.fileListing)
            text += FormatString("%s%s %I64u %I64X %I64u %s %I64u %I64u", text.empty() ? "" : "|",
                                 test::Utf8(entry.name).c_str(), entry.selfId, entry.volumeId, entry.versionCount,
                                 entry.modificationTime.c_str(), entry.size, entry.attributes);
        return text;
    };
    const std::string b = "b.txt 3 11112222 3 20240303 100000.000 13 32";
    // c.txt's newest time is the older 20240201 stamp, and size 23 and attributes 1 come from the
    // same last row.
    const std::string c = "c.txt 3 33334444 3 20240201 110000.000 23 1";  // the whole row stored last
    const std::string d = "d.txt 4 11112222 2 20240304 100000.000 32 32";

    REQUIRE(QueryFolderFiles(state, "C:\\W", state.fileListing));
    // Sorted by path: C:\W\v1\b.txt, C:\W\v1\d.txt, then C:\W\v2\c.txt.
    CHECK(listed() == b + "|" + d + "|" + c);
    // A search row must carry the same chosen row as the folder listing does.
    const std::pair<const char*, std::string> searches[] = {{"%%c.txt%%", c}, {"%%b.txt%%", b}, {"%%d.txt%%", d}};
    for (const auto& search : searches) {
        REQUIRE(state.QueryFiles(search.first, state.fileListing, 0, 0));
        CHECK(listed() == search.second);
    }

    // Each file's own versions, the one stored last first, as the listing has it.
    const std::pair<uint64_t, std::string> versions[] = {
        {volumeB, "b.txt 11112222 20240303 100000.000|b.txt 11112222 20240302 100000.000|"
                  "b.txt 11112222 20240301 100000.000"},
        {volumeC, "c.txt 33334444 20240201 110000.000|c.txt 33334444 20240302 110000.000|"
                  "c.txt 33334444 20240301 110000.000"},
        {0x43000000, ""},
    };
    for (const auto& v : versions) {
        // Self id 3 on volume 0x43000000 names no file here, so that case expects no versions.
        REQUIRE(state.QueryFileVersions(state.fileVersions, 3, v.first));
        std::string shown;
        for (const FileListEntry& version : state.fileVersions)
            shown += FormatString("%s%s %I64X %s", shown.empty() ? "" : "|", test::Utf8(version.name).c_str(),
                                  version.volumeId, version.modificationTime.c_str());
        CHECK(shown == v.second);
    }
}

TEST_CASE("a file's versions come in the order of storing, each naming its own stored copy")
{
    // One stored row of a case: its path, time text and size.
    struct Version {
        const char* path;
        const char* stamp;
        uint64_t size;
    };
    struct Case {
        const char* label;
        std::vector<Version> stored;  // in the order of storing
    };
    const Case cases[] = {
        {"times agree with storing",
         {{"D:\\v\\a.txt", "20240101 100000.000", 1},
          {"D:\\v\\a.txt", "20240201 100000.000", 2},
          {"D:\\v\\a.txt", "20240301 100000.000", 3}}},
        // New content under the same second, and a rename, which keeps the time.
        {"content changed, time kept",
         {{"D:\\v\\kb.bin", "20240501 120000.000", 1536}, {"D:\\v\\kb.bin", "20240501 120000.000", 2048}}},
        {"renamed",
         {{"D:\\v\\axb.txt", "20240502 080000.000", 7}, {"D:\\v\\axb-renamed.txt", "20240502 080000.000", 7}}},
        {"time set back",
         {{"D:\\v\\Beta.txt", "20261210 090000.000", 5}, {"D:\\v\\Beta.txt", "20200304 090000.000", 23}}},
        {"back, then forward",
         {{"D:\\v\\c.txt", "20240301 100000.000", 1},
          {"D:\\v\\c.txt", "20240101 100000.000", 2},
          {"D:\\v\\c.txt", "20240201 100000.000", 3}}},
        {"forward, then back",
         {{"D:\\v\\d.txt", "20240101 100000.000", 1},
          {"D:\\v\\d.txt", "20240301 100000.000", 2},
          {"D:\\v\\d.txt", "20240201 100000.000", 3}}},
    };
    // Name, time, size and stored copy of each entry.
    const auto describe = [](const std::string& name, const std::string& stamp, uint64_t size,
                             const std::string& localPath) {
        return FormatString("%s %s %I64u %s|", name.c_str(), stamp.c_str(), size, localPath.c_str());
    };
    const auto shown = [&](const FileListEntry& entry) {
        return describe(test::Utf8(entry.name), entry.modificationTime, entry.size, entry.localPath);
    };
    StoredRows rows;
    // Built below so that the version stored last comes first, matching the order
    // QueryFileVersions returns.
    std::vector<std::string> expected(std::size(cases));  // the version stored last first
    std::vector<std::string> storedLast(std::size(cases));
    // Case i uses self id 100 + i; one StoredRows serves all cases, so stored copies are numbered
    // across cases, 0001 to 0003 for the first case, 0004 and 0005 for the second.
    for (size_t i = 0; i < std::size(cases); ++i) {
        for (const Version& v : cases[i].stored) {
            const std::string localPath = rows.Add(v.path, 100 + i, v.stamp, v.size);
            const std::string path = v.path;
            // The name is the text after the last backslash; a path without one gives npos, and
            // npos + 1 wraps to 0, so the whole path.
            storedLast[i] = describe(path.substr(path.rfind('\\') + 1), v.stamp, v.size, localPath);
            // Prepending each newer description gives, for the first case, the descriptions of
            // copies 0003, 0002 and 0001 in that order.
            expected[i] = storedLast[i] + expected[i];
        }
    }
    AppState state;
    rows.Attach(state);
    REQUIRE(QueryFolderFiles(state, "D:\\v", state.fileListing));
    // A copy, so the checks below do not depend on state.fileListing staying as it is while
    // versions are queried.
    const std::vector<FileListEntry> listing = state.fileListing;
    // Six cases, six self ids, six entries; the renamed case's two paths fold into one.
    REQUIRE(listing.size() == std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        CAPTURE(std::string(cases[i].label));
        REQUIRE(state.QueryFileVersions(state.fileVersions, 100 + i, 0x43000000));
        std::string versions;
        for (const FileListEntry& version : state.fileVersions)
            versions += shown(version);
        CHECK(versions == expected[i]);
        // The first version is the file's listing row, stored copy and all.
        for (const FileListEntry& entry : listing)
            if (entry.selfId == 100 + i)
                CHECK(shown(entry) == storedLast[i]);
    }
    // A search's row carries the stored copy of the version stored last too.
    REQUIRE(state.QueryFiles("%%kb.bin%%", state.fileListing, 0, 0));
    REQUIRE(state.fileListing.size() == 1);
    CHECK(shown(state.fileListing[0]) == storedLast[1]);
}

TEST_CASE("an entry's name is the last piece of its stored path")
{
    // "D:\" gives "D:" and "D:\Data\" gives "Data": a trailing backslash is not a piece of its
    // own; a path without a backslash is its own name, and UTF-8 bytes become the same characters
    // as UTF-16.
    const std::pair<const char*, const wchar_t*> cases[] = {
        {"D:\\", L"D:"},
        {"D:\\Data\\", L"Data"},
        {"D:\\Data\\report.txt", L"report.txt"},
        {"plain", L"plain"},
        {"C:\\\xE6\x97\xA5\xE6\x9C\xAC", L"\u65e5\u672c"},
    };
    StoredRows rows;
    uint64_t id = 1;
    // Each path gets a self id of its own, 1 to 5 in the order of the cases.
    for (const auto& c : cases)
        rows.Add(c.first, id++, "20240101 100000.000");
    AppState state;
    rows.Attach(state);
    // Reset so the second loop asks for the same ids the first loop stored.
    id = 1;
    for (const auto& c : cases) {
        CAPTURE(std::string(c.first));
        REQUIRE(state.QueryFileVersions(state.fileVersions, id++, 0x43000000));
        REQUIRE(state.fileVersions.size() == 1);
        CHECK(state.fileVersions[0].name == c.second);
    }
}

TEST_CASE("stored times are shown in local time now, long date and 24-hour time")
{
    // The test runs one hour ahead of UTC, in the en-GB locale.
    CHECK(StampToDisplayText("20240131 235959.000") == L"Thursday, 1 February 2024 00:59:59");
    CHECK(StampToDisplayText("20230701 120000.000") == L"Saturday, 1 July 2023 13:00:00");

    StoredRows rows;
    rows.Add("D:\\a.txt", 1, "20240131 235959.000");
    AppState state;
    rows.Attach(state);
    REQUIRE(state.QueryFiles("D:\\", state.fileListing, 0, 0));
    REQUIRE(state.fileListing.size() == 1);
    // The listing carries both the shown text and the stored stamp.
    CHECK(state.fileListing[0].timeText == L"Thursday, 1 February 2024 00:59:59");
    CHECK(state.fileListing[0].modificationTime == "20240131 235959.000");

    // SYSTEMTIME fields are year, month, day of week, day, hour, minute, second, milliseconds; the
    // day of week is not used by SystemTimeToFileTime.
    SYSTEMTIME calendar = {2024, 2, 0, 29, 7, 5, 9, 0};
    FILETIME local;
    REQUIRE(SystemTimeToFileTime(&calendar, &local));
    // The time is shown as given, 07:05:09, with no hour added, unlike StampToDisplayText above.
    CHECK(FileTimeToDisplayText(local) == L"Thursday, 29 February 2024 07:05:09");
    // All bits set is beyond the range FileTimeToSystemTime converts, so the text is empty.
    FILETIME beyond = {0xFFFFFFFF, 0xFFFFFFFF};  // no calendar date
    CHECK(FileTimeToDisplayText(beyond) == L"");
}

TEST_CASE("rows the service never writes still give whole entries")
{
    StoredRows rows;
    // None of these matches the "yyyymmdd hhmmss.mmm" form: an empty text, month 13, a seven-digit
    // date, a 'T' in place of the space, and four fractional digits.
    const char* const malformed[] = {"", "garbage", "20241301 000000.000", "2024013 235959.000",
                                     "20240131T235959.000", "20240131 235959.0001"};
    uint64_t id = 1;
    for (const char* stamp : malformed)
        rows.Add("D:\\m\\x.txt", id++, stamp);
    // A NULL path on volume 2, self id 50; the second row has a NULL time, self id 51, also on
    // volume 2.
    rows.Exec("insert into filelist values( NULL, ' ', 32, 7, 50, '20240101 100000.000', 1, 2, '' );");
    rows.Exec("insert into filelist values( 'D:\\n\\y.txt', ' ', 32, 7, 51, NULL, 1, 2, '' );");
    AppState state;
    rows.Attach(state);

    id = 1;
    for (const char* stamp : malformed) {
        CAPTURE(stamp);
        REQUIRE(state.QueryFileVersions(state.fileVersions, id++, 0x43000000));
        REQUIRE(state.fileVersions.size() == 1);
        // The stored text is kept as it stands even when it cannot be shown as a time.
        CHECK(state.fileVersions[0].modificationTime == stamp);
        CHECK(state.fileVersions[0].timeText == L"");
    }

    REQUIRE(state.QueryFileVersions(state.fileVersions, 50, 2));
    REQUIRE(state.fileVersions.size() == 1);
    // A NULL path gives an empty name while the valid time is still shown.
    CHECK(state.fileVersions[0].name == L"");
    CHECK(state.fileVersions[0].timeText != L"");

    REQUIRE(state.QueryFiles("D:\\n", state.fileListing, 0, 0));
    REQUIRE(state.fileListing.size() == 1);
    CHECK(state.fileListing[0].name == L"y.txt");
    // A NULL time gives an empty stamp and empty text rather than a failure.
    CHECK(state.fileListing[0].modificationTime == "");
    CHECK(state.fileListing[0].timeText == L"");
}

TEST_CASE("queries without rows to read")
{
    SUBCASE("no database connection, or no filelist table: empty and true")
    {
        // No database at all: the query succeeds with nothing listed.
        AppState none;
        CHECK(none.QueryFiles("D:\\", none.fileListing, 0, 0));
        CHECK(none.fileListing.empty());

        test::TempFolder folder(L"empty");
        AppState fresh;
        REQUIRE(sqlite3_open(test::Utf8(folder / L"new.trdb").c_str(), &fresh.database) == SQLITE_OK);
        // Filled first, so the check below proves that a query without the table clears an earlier
        // list.
        fresh.fileVersions.resize(2);
        CHECK(fresh.QueryFileVersions(fresh.fileVersions, 4, 0x43000000));
        CHECK(fresh.fileVersions.empty());
    }
    SUBCASE("a database locked before the connection first read it: false and the code logged")
    {
        StoredRows rows;
        rows.Add("D:\\a.txt", 1, "20240101 100000.000");
        AppState state;
        rows.Attach(state);
        // The statements cannot compile without the schema, which cannot be read under the lock.
        rows.Exec("begin exclusive;");
        test::LogCapture log;
        CHECK_FALSE(state.QueryFiles("D:\\", state.fileListing, 0, 0));
        // All three query paths return false under the lock.
        CHECK_FALSE(QueryFolderFiles(state, "D:\\", state.fileListing));
        CHECK_FALSE(state.QueryFileVersions(state.fileVersions, 1, 0x43000000));
        CHECK(log.text().find(" Could not read from the database: 5\r\n") != std::string::npos);
        rows.Exec("commit;");
        // Once the lock is released the same state reads normally, so a failure leaves the
        // connection usable.
        CHECK(QueryFolderFiles(state, "D:\\", state.fileListing));
        CHECK(state.fileListing.size() == 1);
    }
    SUBCASE("a database locked by the service's connection: false and the code logged")
    {
        StoredRows rows;
        rows.Add("D:\\a.txt", 1, "20240101 100000.000");
        AppState state;
        rows.Attach(state);
        // Read once first, as the control centre has, so that only the step meets the lock.
        REQUIRE(state.QueryFiles("D:\\", state.fileListing, 0, 0));
        REQUIRE(state.fileListing.size() == 1);
        rows.Exec("begin exclusive;");
        test::LogCapture log;
        CHECK_FALSE(state.QueryFiles("D:\\", state.fileListing, 0, 0));
        // A step that fails empties the listing rather than leaving the previous rows.
        CHECK(state.fileListing.empty());
        CHECK(log.text().find(" Could not read from the database: 5\r\n") != std::string::npos);
        rows.Exec("commit;");
        CHECK(state.QueryFiles("D:\\", state.fileListing, 0, 0));
        CHECK(state.fileListing.size() == 1);
    }
}

TEST_CASE("the state closes its own connection")
{
    test::TempFolder folder(L"close");
    const std::wstring path = folder / L"s.trdb";
    {
        AppState state;
        REQUIRE(sqlite3_open(test::Utf8(path).c_str(), &state.database) == SQLITE_OK);
        REQUIRE(sqlite3_exec(state.database, "create table t(x);", nullptr, nullptr, nullptr) == SQLITE_OK);
        // The handle value is only stored and compared here.
        state.AttachMainWindow(reinterpret_cast<HWND>(0x1234));
        CHECK(state.mainWindow == reinterpret_cast<HWND>(0x1234));
    }
    // Deletable only once no connection holds it.
    CHECK(DeleteFileW(path.c_str()));

    // The defaults of a new state.
    AppState initial;
    CHECK(initial.mainWindow == nullptr);
    CHECK(initial.database == nullptr);
    CHECK(initial.errorText == nullptr);
    CHECK(initial.lastResult == 0);
    CHECK(initial.scmAccess == 1);
    CHECK(initial.serviceAccess == 0xB4);
}

TEST_CASE("a request is one connection: command, argument when there is one, one reply")
{
    struct Case {
        const char* label;
        std::string command;
        std::string argument;
        std::string replyBytes;  // what the server writes back
        std::string reply;       // what SendPipeCommand returns
        std::vector<std::string> received;
    };
    // The largest reply accepted whole; one byte more is refused.
    const std::string longest(32767, 'x');
    const Case cases[] = {
        {"add", "ADD FOLDER", "C:\\w\tann", test::PipeFrame("OK") + test::PipeFrame("OK"), "OK",
         {"ADD FOLDER", "C:\\w\tann"}},
        {"empty argument not sent", "LIST FOLDERS", "", test::PipeFrame("3"), "3", {"LIST FOLDERS"}},
        {"32767 bytes whole", "LIST FOLDERS", "", test::PipeFrame(longest), longest, {"LIST FOLDERS"}},
        {"32768 refused", "LIST FOLDERS", "", test::PipeCount(32768) + std::string(32768, 'y'), "",
         {"LIST FOLDERS"}},
        {"no reply", "GET FOLDER", "", "", "", {"GET FOLDER"}},
        {"short body", "LIST FOLDERS", "", test::PipeCount(10) + "abcd", "abcd", {"LIST FOLDERS"}},
        {"zero byte ends the text", "LIST FOLDERS", "", test::PipeFrame(std::string("ab\0cd", 5)), "ab",
         {"LIST FOLDERS"}},
        {"empty reply", "LIST FOLDERS", "", test::PipeFrame(""), "", {"LIST FOLDERS"}},
    };
    // Each case builds its own server, so one case's leftovers cannot reach the next.
    for (const Case& c : cases) {
        CAPTURE(std::string(c.label));
        bool closedAfter = false;
        // The script reads exactly as many messages as the case expects before replying.
        test::ScriptedPipeServer server([&](test::ScriptedPipeServer& s) {
            std::string text;
            for (size_t i = 0; i < c.received.size(); ++i)
                s.ReadMessage(text);
            if (c.replyBytes.empty()) {
                // Anything more the client sent would show in received(); the
                // server's close then ends the client's wait for a reply.
                s.ReadMessage(text, 500);
                return;
            }
            s.WriteBytes(c.replyBytes);
            // True only if the client closed its end after the reply without sending more.
            closedAfter = s.WaitForClientClose();
        });
        REQUIRE(server.created());
        CHECK(SendPipeCommand(c.command, c.argument) == c.reply);
        // Finish must succeed before received() and closedAfter, which the script fills, are read.
        REQUIRE(server.Finish());
        CHECK(server.received() == c.received);
        if (!c.replyBytes.empty())
            CHECK(closedAfter);  // nothing more was sent, and the handle was closed
    }
}

TEST_CASE("a command that needs an argument is not sent without one")
{
    // Both commands need an argument; without one SendPipeCommand returns "" before opening the
    // pipe.
    for (const char* command : {"ADD FOLDER", "REMOVE FOLDER"}) {
        CAPTURE(std::string(command));
        test::ScriptedPipeServer server(nullptr);
        REQUIRE(server.created());
        CHECK(SendPipeCommand(command, "") == "");
        // The server's one instance is still free for a client of our own only
        // when SendPipeCommand never connected: no wait for a connection.
        HANDLE probe = OpenControlPipe();
        CHECK(probe != INVALID_HANDLE_VALUE);
        if (probe != INVALID_HANDLE_VALUE)
            CloseHandle(probe);
        REQUIRE(server.Finish());
    }
}

TEST_CASE("no server, or a server busy with another client: an empty reply at once")
{
    // No server exists yet, so the reply is empty without waiting.
    CHECK(SendPipeCommand("LIST FOLDERS", "") == "");

    test::ScriptedPipeServer server([](test::ScriptedPipeServer& s) { s.WaitForClientClose(); });
    REQUIRE(server.created());
    // holder takes the server's only instance, so the request below finds it busy.
    HANDLE holder = OpenControlPipe();
    REQUIRE(holder != INVALID_HANDLE_VALUE);
    // A busy pipe gives an empty reply at once instead of a wait.
    CHECK(SendPipeCommand("LIST FOLDERS", "") == "");
    // Closing holder lets the script's wait for a client close return, so Finish can succeed.
    CloseHandle(holder);
    CHECK(server.Finish());
}

TEST_CASE("the control centre opens the pipe so that a server can at most identify it")
{
    // Windows lets the server act as the client at full level unless the open
    // asks otherwise; Wine takes the flags and applies no level, so the open's
    // parameters are what can be seen here.
    test::PipeOpenRecorder recorder;
    SUBCASE("a request that is answered")
    {
        test::ScriptedPipeServer server([](test::ScriptedPipeServer& s) {
            std::string text;
            s.ReadMessage(text);
            s.WriteMessage("3");
            s.WaitForClientClose();
        });
        REQUIRE(server.created());
        CHECK(SendPipeCommand("LIST FOLDERS", "") == "3");
        REQUIRE(server.Finish());
        CHECK(server.received() == std::vector<std::string>{"LIST FOLDERS"});
    }
    // Even with no server the attempt to open is recorded with the same parameters.
    SUBCASE("no server") { CHECK(SendPipeCommand("LIST FOLDERS", "") == ""); }
    SUBCASE("an open of its own")
    {
        test::ScriptedPipeServer server(nullptr);
        REQUIRE(server.created());
        HANDLE pipe = OpenControlPipe();
        CHECK(pipe != INVALID_HANDLE_VALUE);
        if (pipe != INVALID_HANDLE_VALUE)
            CloseHandle(pipe);
        REQUIRE(server.Finish());
    }
    REQUIRE(recorder.opens().size() == 1);
    // Every branch, answered, unanswered or a direct OpenControlPipe, must use the same open
    // parameters.
    CHECK(test::PipeOpenText(recorder.opens()[0]) == test::ControlCentrePipeOpen());
}

namespace {

// The control centre's open without READ_CONTROL for the scope, so that the owner cannot be read.
struct OpenWithoutReadControl {
    // Replaces the global open function for the life of the object; the destructor sets
    // CreateFileW back, so the block around it limits the change.
    OpenWithoutReadControl() { openControlPipeFile = Open; }
    ~OpenWithoutReadControl() { openControlPipeFile = CreateFileW; }
    static HANDLE WINAPI Open(LPCWSTR name, DWORD, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                              DWORD flags, HANDLE templateFile)
    {
        // The requested access is ignored and only read data, write data and synchronize are asked
        // for, so reading the pipe's owner fails with access denied, error 5.
        return CreateFileW(name, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, share, security, disposition, flags,
                           templateFile);
    }
};

}  // namespace

TEST_CASE("the control centre sends nothing to a pipe that neither LocalSystem nor the Administrators group owns")
{
    // The client's end is closed at once, also that of a refused pipe.
    bool closed = false;
    // Each case names a pipe security descriptor and whether an owner of that kind is accepted.
    for (const test::PipeOwnerCase& c : test::PipeOwnerCases()) {
        CAPTURE(test::Utf8(c.descriptor));
        test::LogCapture log;
        // closed is shared with the script by reference and reset before each case.
        closed = false;
        test::ScriptedPipeServer server(
            [&closed, &c](test::ScriptedPipeServer& s) {
                std::string text;
                // A refused owner gets no message, so the script only waits for the client to
                // close.
                if (c.accepted && s.ReadMessage(text))
                    s.WriteMessage("3");
                closed = s.WaitForClientClose();
            },
            10000, c.descriptor);
        REQUIRE(server.created());
        // Accepted owners get the reply "3"; refused owners get an empty reply with nothing sent.
        CHECK(SendPipeCommand("LIST FOLDERS", "") == (c.accepted ? "3" : ""));
        REQUIRE(server.Finish());
        CHECK(closed);
        CHECK(server.received() == (c.accepted ? std::vector<std::string>{"LIST FOLDERS"} : std::vector<std::string>{}));
        const std::string text = log.text();
        // A refused owner logs "Nothing was sent." once, and its own line once; an accepted one
        // logs neither.
        CHECK(test::Occurrences(text, "Nothing was sent.") == (c.accepted ? 0u : 1u));
        if (!c.accepted)
            CHECK(test::Occurrences(text, std::string(" ") + c.line + "\r\n") == 1);
    }
    SUBCASE("an owner that cannot be read")
    {
        test::LogCapture log;
        closed = false;
        test::ScriptedPipeServer server([&closed](test::ScriptedPipeServer& s) { closed = s.WaitForClientClose(); });
        REQUIRE(server.created());
        {
            OpenWithoutReadControl open;
            // The open itself succeeds, but the owner cannot be read, so OpenControlPipe closes
            // the handle and returns INVALID_HANDLE_VALUE.
            CHECK(OpenControlPipe() == INVALID_HANDLE_VALUE);
        }
        REQUIRE(server.Finish());
        // The client did connect, and closed again without sending anything.
        CHECK(server.clientConnected());
        CHECK(closed);
        CHECK(server.received().empty());
        CHECK(test::Occurrences(log.text(),
                          " Error: Could not read the owner of the control pipe (error 5). Nothing was sent.\r\n") == 1);
    }
}

TEST_CASE("a failed write throws 2, a good one sends count and text")
{
    // The script reads two messages and ends, after which the pipe is broken for the client.
    test::ScriptedPipeServer server([](test::ScriptedPipeServer& s) {
        std::string text;
        s.ReadMessage(text);
        s.ReadMessage(text);
    });
    REQUIRE(server.created());
    HANDLE pipe = OpenControlPipe();
    REQUIRE(pipe != INVALID_HANDLE_VALUE);
    // WritePipeMessage reports failure by its return value; WritePipeMessageOrThrow reports it by
    // throwing an unsigned long.
    CHECK(WritePipeMessage(pipe, "RESTORE FILES"));
    CHECK_NOTHROW(WritePipeMessageOrThrow(pipe, "C:\\target"));
    REQUIRE(server.Finish());
    CHECK(server.received() == std::vector<std::string>{"RESTORE FILES", "C:\\target"});
    // The server has gone: the connection is broken.
    std::string reply = "stale";
    // A failed read clears the reply text, so "stale" does not survive.
    CHECK_FALSE(ReadPipeMessage(pipe, reply));
    CHECK(reply == "");
    CHECK_FALSE(WritePipeMessage(pipe, "1"));
    bool thrown = false;
    // Only an unsigned long is caught here; any other exception type would fail the test case.
    try {
        WritePipeMessageOrThrow(pipe, "1");
    } catch (unsigned long code) {
        // The thrown code must be 2.
        thrown = code == 2;
    }
    CHECK(thrown);
    CloseHandle(pipe);
}

TEST_CASE("adding a folder sends its path, a tab and a user name, in UTF-8")
{
    // The pointer from _wgetenv can change once _wputenv runs, so the value is copied at once and
    // restored at the end.
    const wchar_t* saved = _wgetenv(L"USERNAME");
    const std::wstring savedName = saved != nullptr ? saved : L"";
    struct Case {
        const wchar_t* setting;  // the USERNAME assignment for _wputenv
        bool accountName;        // expect the account's name in place of the variable
    };
    // A non-ASCII user name, and an empty variable that makes AddFolderUserName fall back to the
    // account's name.
    const Case cases[] = {{L"USERNAME=ann \u00e9", false}, {L"USERNAME=", true}};
    wchar_t account[257] = {};
    DWORD size = 257;
    // The size is in characters and is updated by GetUserNameW.
    REQUIRE(GetUserNameW(account, &size));
    for (const Case& c : cases) {
        CAPTURE(test::Utf8(c.setting));
        _wputenv(c.setting);
        // The expected user name in UTF-8: é is the two bytes C3 A9.
        const std::string user = c.accountName ? test::Utf8(account) : "ann \xC3\xA9";
        CHECK(AddFolderUserName() == user);
        // ADD FOLDER sends command and argument, and each gets an OK.
        test::ScriptedPipeServer server([](test::ScriptedPipeServer& s) {
            std::string text;
            s.ReadMessage(text);
            s.ReadMessage(text);
            s.WriteMessage("OK");
            s.WriteMessage("OK");
        });
        REQUIRE(server.created());
        // The folder path is converted to UTF-8 too, with a tab before the user name.
        RequestAddFolder(L"C:\\Fotos \u65e5");
        REQUIRE(server.Finish());
        CHECK(server.received() ==
              std::vector<std::string>{"ADD FOLDER", "C:\\Fotos \xE6\x97\xA5\t" + user});
    }
    _wputenv((L"USERNAME=" + savedName).c_str());
}

TEST_CASE("folder rows: the directory column, NULL left out")
{
    // folderNames is shared global state, so it is cleared before and after the test.
    folderNames.clear();
    char first[] = "C:\\a";
    char* row[] = {first};
    char* nullRow[] = {nullptr};
    // The arguments have the shape of a sqlite3_exec callback; 0 asks SQLite to continue, and only
    // column 0 of the row is taken.
    CHECK(CollectDirectoryRow(nullptr, 1, row, nullptr) == 0);
    // A NULL value and a row without columns add nothing but still return 0.
    CHECK(CollectDirectoryRow(nullptr, 1, nullRow, nullptr) == 0);
    CHECK(CollectDirectoryRow(nullptr, 0, nullptr, nullptr) == 0);
    CHECK(folderNames == std::vector<std::string>{"C:\\a"});
    folderNames.clear();
}

TEST_CASE("narrow error texts")
{
    // System texts come from Windows, so only a fragment is compared.
    CHECK(Win32ErrorTextA(ERROR_FILE_NOT_FOUND).find("not found") != std::string::npos);
    // A code without a system text gets a fallback naming it in decimal: 0x2000FFFF is 536870912 +
    // 65535 = 536936447.
    CHECK(Win32ErrorTextA(0x2000FFFF) == "Unknown error message with code 536936447 (Win32)");
    // A text with inserts is returned as it stands, not filled from nothing.
    CHECK(Win32ErrorTextA(ERROR_BAD_EXE_FORMAT).find("%1") != std::string::npos);
}
