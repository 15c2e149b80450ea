#include "change_processing.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "destination.h"
#include "file_rows.h"
#include "folders.h"
#include "globals.h"
#include "log.h"
#include "password.h"
#include "service_state.h"
#include "text.h"

static const char* const changeListFrame = "***********************************************";

static void LogText(const std::string& text) { LogMessageA("%s", text.c_str()); }

static std::string AddedText(const FileRecord& record)
{
    return KindText(record.attributes) + " " + record.path + " was " + "Added";
}

static std::string MovedText(const FileRecord& record)
{
    return KindText(record.attributes) + " " + record.path + " was " + "moved/renamed from \r\n" + record.oldPath +
           "\r\nto " + record.path + "\r\n " +
           FormatString("file id %I64X, old parent ID  %I64X, PID i%I64X", record.selfId, record.oldParentId,
                        record.parentId);
}

static std::string ModifiedText(const FileRecord& record)
{
    return KindText(record.attributes) + " " + record.path + " was " + "modified";
}

static std::string GoneText(const FileRecord& record)
{
    return KindText(record.attributes) + " " + record.path + " was deleted\r\n";
}

CopyClockFunction copyClockFunction = GetSystemTimeAsFileTime;
FreeSpaceFunction freeSpaceFunction = GetDiskFreeSpaceExW;

namespace {

const uint64_t ticksPerSecond = 10000000;  // FILETIME counts 100 ns

uint64_t Ticks(const FILETIME& time)
{
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// A write after the copy, at the same size, looks unchanged to the walk while
// it gets the same last-write time as the write before it: the copy began
// within the file's last-write second. A file system may stamp writes by a
// clock a little behind the one read here (Linux's coarse clock under Wine),
// so a copy that began early in its second counts for the second before too.
// A time in whole even seconds may come from FAT, which keeps times in steps
// of two seconds, rounded down or up: any copy within two seconds of it, on
// either side, counts. A last-write time further ahead of the clock counts
// for none: such a file would be checked again and again.
bool CopiedInWriteSecond(const FILETIME& lastWrite, const FILETIME& copyStart)
{
    const uint64_t clockLag = ticksPerSecond / 10;
    const uint64_t write = Ticks(lastWrite);
    const uint64_t start = Ticks(copyStart);
    const uint64_t fatStep = 2 * ticksPerSecond;
    if (write % fatStep == 0)
        return start + fatStep > write && start < write + fatStep + clockLag;
    const uint64_t second = write / ticksPerSecond;
    return second <= start / ticksPerSecond && second >= (start - clockLag) / ticksPerSecond;
}

bool SameFacts(const FileHandleFacts& one, const FileHandleFacts& other)
{
    return one.size == other.size && Ticks(one.exactLastWrite) == Ticks(other.exactLastWrite);
}

// Size and last-write time of a stored copy; the copy call gives it the
// source's last-write time as the source had it when the copy opened it.
bool ReadCopyFacts(const std::string& localPath, FileHandleFacts& facts)
{
    std::wstring path;
    Utf8ToWide(localPath, path, CP_UTF8);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return false;
    facts.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    facts.exactLastWrite = data.ftLastWriteTime;
    return true;
}

// What a file told right before the copy of a version that may not hold its
// last content, and the name it was stored under.
struct CopiedState {
    std::string path;
    uint64_t size;
    uint64_t lastWrite;  // exact
};
typedef std::map<FileIdentity, CopiedState> CopiesToCheck;

// Only the watcher's thread stores versions, so no lock guards this.
CopiesToCheck copiesToCheckAgain;

void LogMayMix(const FileRecord& record, const char* what, const char* kept)
{
    LogMessageA("%s", ("ProcessChanges() " + record.path + what + record.localPath + ": the copy may mix two writes; " +
                       kept)
                          .c_str());
}

// Stores versions while the destination, its room and the database take
// them. A file's version is recorded as the file was right before its copy,
// read again then: by the time the copy starts the walk's view may be old,
// and another file may stand at the path.
class VersionStore {
public:
    VersionStore(NetworkDestination& destination, bool reachable, DestinationRoom& room)
        : destination_(destination), storing_(reachable), room_(room)
    {
    }

    // True when the version was stored and its row added. gone: stored
    // entries whose versions pass to this file once its row is there; they
    // take its identity in the same transaction, and the list is emptied.
    bool Store(FileRecord& record, std::vector<FileRecord>& gone)
    {
        if (!storing_)
            return false;
        if (record.attributes & FILE_ATTRIBUTE_DIRECTORY)
            return destination_.BackupFile(record) && AddRow(record, gone);
        FileHandleFacts before;
        if (!ReadBeforeCopy(record, before))
            return false;
        if (!room_.Allows(destination_.destinationPath, before.size))
            return false;
        record.size = before.size;
        record.lastWrite = before.lastWrite;
        record.exactLastWrite = before.exactLastWrite;
        FILETIME copyStart;
        copyClockFunction(&copyStart);
        if (!destination_.BackupFile(record))
            return false;
        const AfterCopy after = ReadAfterCopy(record, before);
        if (after == anotherFile) {
            destination_.RemoveUnrecordedCopy(record, L"another file took its path while it was copied");
            return false;
        }
        if (!AddRow(record, gone))
            return false;
        if (after == changed || CopiedInWriteSecond(record.exactLastWrite, copyStart)) {
            CopiedState copied;
            copied.path = record.path;
            copied.size = record.size;
            copied.lastWrite = Ticks(record.exactLastWrite);
            copiesToCheckAgain[IdentityOf(record)] = copied;
        } else {
            copiesToCheckAgain.erase(IdentityOf(record));
        }
        return true;
    }

private:
    enum AfterCopy { unchanged, changed, anotherFile };

    // The file as the walk saw it (same size, same exact time) is taken for the
    // walk's file without reading its identity again, which costs most; any
    // other is asked its identity. Another file at the path with the very size
    // and time of the one walked is not told apart.
    static bool ReadBeforeCopy(const FileRecord& record, FileHandleFacts& facts)
    {
        if (ReadFileFacts(record.path, facts) && facts.size == record.size &&
            Ticks(facts.exactLastWrite) == Ticks(record.exactLastWrite))
            return true;
        return StillAtItsPath(record, facts);
    }

    // The copy read the file by its path: a change there since the read before
    // it is either a write or another file, which its identity tells. Where
    // the file changed, the copy tells what it holds: the file as it is now
    // when the two agree (the change came before the copy opened it), else
    // maybe a mix, whose row takes the copy's own size. A file that cannot be
    // read again (deleted or renamed at once) leaves only the copy to tell:
    // it is whole when it agrees with what was read before.
    static AfterCopy ReadAfterCopy(FileRecord& record, const FileHandleFacts& before)
    {
        FileHandleFacts after;
        FileHandleFacts copy;
        if (!ReadFileFacts(record.path, after)) {
            const bool copyKnown = ReadCopyFacts(record.localPath, copy);
            if (copyKnown && SameFacts(copy, before))
                return unchanged;
            if (copyKnown)
                record.size = copy.size;
            LogMayMix(record, " could not be read again after it was copied to ",
                      "it is kept as the file's last version, with the size it holds");
            return changed;
        }
        if (SameFacts(after, before))
            return unchanged;
        if (!StillAtItsPath(record, after))
            return anotherFile;
        if (SameFacts(after, before))
            return unchanged;
        const bool copyKnown = ReadCopyFacts(record.localPath, copy);
        if (copyKnown && SameFacts(copy, after)) {
            record.size = after.size;
            record.lastWrite = after.lastWrite;
            record.exactLastWrite = after.exactLastWrite;
            return unchanged;
        }
        if (copyKnown)
            record.size = copy.size;
        LogMayMix(record, " changed while it was copied to ",
                  "it is kept as the version read before the copy, and the next pass stores the file again");
        return changed;
    }

    // Reads what the file's handle tells now; false, with a log line, when
    // the path no longer leads to the file the walk saw there.
    static bool StillAtItsPath(const FileRecord& record, FileHandleFacts& facts)
    {
        uint64_t volumeId = 0;
        const uint64_t id = fileIdFunction(record.path, volumeId, &facts);
        if (id != 0 && id == record.selfId && volumeId == record.volumeId)
            return true;
        LogMessageA("%s", ("ProcessChanges() " + record.path +
                           " no longer holds the file the walk saw there: it is left to the next pass")
                              .c_str());
        return false;
    }

    bool AddRow(FileRecord& record, std::vector<FileRecord>& gone)
    {
        if (gone.empty() ? InsertFileRow(record) : InsertFileRowTakingOver(record, gone)) {
            for (const FileRecord& entry : gone)
                LogMessageA("%s", ("ProcessChanges() " + record.path +
                                   " was saved by replacement: its stored versions " +
                                   FormatString("pass from File ID %I64u to File ID %I64u, Volume ID %I64u",
                                                entry.selfId, record.selfId, record.volumeId))
                                      .c_str());
            gone.clear();
            return true;
        }
        // A copy without a row would never be listed, restored or pruned. The
        // database refused the row even after waiting for its lock, so every
        // further copy of this folder would go the same way: the entries without
        // rows are marked again at the next pass, and a file that takes over a
        // gone one's versions takes them then.
        destination_.RemoveUnrecordedCopy(record);
        storing_ = false;
        LogMessageA("ProcessChanges() A row could not be added: the remaining copies of this folder are left to a "
                    "later pass");
        return false;
    }

    NetworkDestination& destination_;
    bool storing_;
    DestinationRoom& room_;
};

bool SamePath(const std::string& one, const std::string& other) { return ToLowerAscii(one) == ToLowerAscii(other); }

// A name or path as Windows compares names: without regard to letter case,
// non-ASCII letters included.
std::wstring FoldedCase(const std::string& text)
{
    std::wstring wide;
    Utf8ToWide(text, wide, CP_UTF8);
    if (wide.empty())
        return wide;
    std::wstring upper(wide.size(), L'\0');
    if (LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, wide.c_str(), static_cast<int>(wide.size()), &upper[0],
                     static_cast<int>(upper.size())) != static_cast<int>(wide.size()))
        return wide;
    return upper;
}

// The walk compares last-write times in whole seconds, so a file written again
// within the second of its last copy, at the same size, looks unchanged. Such
// a copy is checked at the next pass over the file: an unchanged file is
// stored again unless its exact last-write time and size are still those read
// before that copy. A time without a sub-second part tells nothing (file
// systems that keep none): the file is stored again then, and that copy, a
// second or more later, is not checked again.
void StoreAgainIfChangedUnseen(ScanList& records)
{
    if (copiesToCheckAgain.empty())
        return;
    // Per file: the name its version was stored under (or the first name met,
    // when that one is gone), and whether this pass stores the file anyway.
    struct Candidate {
        FileRecord* record = nullptr;
        bool storedAnyway = false;
    };
    std::map<FileIdentity, Candidate> candidates;
    for (FileRecord& record : records) {
        const CopiesToCheck::const_iterator copied = copiesToCheckAgain.find(IdentityOf(record));
        if (copied == copiesToCheckAgain.end())
            continue;
        Candidate& candidate = candidates[copied->first];
        candidate.storedAnyway = candidate.storedAnyway || !record.unchanged;
        if (candidate.record == nullptr ||
            (SamePath(record.path, copied->second.path) && !SamePath(candidate.record->path, copied->second.path)))
            candidate.record = &record;
    }
    for (const auto& entry : candidates) {
        const CopiesToCheck::iterator copied = copiesToCheckAgain.find(entry.first);
        if (entry.second.storedAnyway) {
            copiesToCheckAgain.erase(copied);
            continue;
        }
        // The walk has just read the file's exact time and size.
        FileRecord& record = *entry.second.record;
        const CopiedState state = copied->second;
        copiesToCheckAgain.erase(copied);
        if (record.size == state.size && Ticks(record.exactLastWrite) == state.lastWrite &&
            state.lastWrite % ticksPerSecond != 0)
            continue;
        record.unchanged = 0;
        record.modified = 1;
    }
}

// Many programs save a file by writing a new one and renaming it over the old
// (ReplaceFileW, MoveFileExW with MOVEFILE_REPLACE_EXISTING), and version
// control replaces files the same way: the file at the path then has a new
// identity and the old one is gone. The old one's stored versions are the
// same document's, so they pass to the file now in its place, on the same
// volume and new there (added, or moved there from a temporary name), and the
// version limit holds for them together. Its place is its path, or, where its
// folder was renamed since it was stored, the same name in the same folder
// (the folder's identity). They pass in the same transaction as the row of
// that file's own version; until then they wait as they are, for a later pass.
class ReplacedFiles {
public:
    explicit ReplacedFiles(const ScanList& found) : found_(found), indexed_(false) {}

    // Whether a file new there stands in the gone entry's place; the entry then waits for its store.
    bool Claim(const FileRecord& gone)
    {
        if (gone.attributes & FILE_ATTRIBUTE_DIRECTORY)
            return false;
        Index();
        std::map<std::wstring, size_t>::const_iterator at = newAtPath_.find(FoldedCase(gone.path));
        if (at == newAtPath_.end() || found_[at->second].volumeId != gone.volumeId)
            at = newInFolder_.find(FolderKey(gone.volumeId, gone.parentId, gone.name));
        if (at == newInFolder_.end() || found_[at->second].volumeId != gone.volumeId)
            return false;
        claims_[IdentityOf(found_[at->second])].push_back(gone);
        return true;
    }

    // The gone entries waiting for the record's store (empty for most).
    std::vector<FileRecord>& ClaimsOn(const FileRecord& record)
    {
        const std::map<FileIdentity, std::vector<FileRecord>>::iterator claim = claims_.find(IdentityOf(record));
        return claim == claims_.end() ? none_ : claim->second;
    }

private:
    static std::wstring FolderKey(uint64_t volumeId, uint64_t parentId, const std::string& name)
    {
        return FormatWString(L"%I64x:%I64x\\", volumeId, parentId) + FoldedCase(name);
    }

    void Index()
    {
        if (indexed_)
            return;
        for (size_t i = 0; i < found_.size(); ++i) {
            const FileRecord& record = found_[i];
            if (!(record.attributes & FILE_ATTRIBUTE_DIRECTORY) && (record.added || record.moved)) {
                newAtPath_[FoldedCase(record.path)] = i;
                newInFolder_[FolderKey(record.volumeId, record.parentId, record.name)] = i;
            }
        }
        indexed_ = true;
    }

    const ScanList& found_;
    bool indexed_;
    std::map<std::wstring, size_t> newAtPath_;    // path -> its record in found_
    std::map<std::wstring, size_t> newInFolder_;  // volume, folder identity and name -> its record
    std::map<FileIdentity, std::vector<FileRecord>> claims_;  // by the identity that takes them over
    std::vector<FileRecord> none_;
};

// The files whose newest stored copy the destination named now does not hold,
// as after a change of destination: each is stored there again (as modified),
// so that the new destination alone brings every current file back once the
// old one is gone. A copy found there by another path than its row records
// (the same backup folder reached by another drive letter or share name) is no
// reason to store the file again; its row is to record where it lies, so that
// the question is asked once. Where the pass checks copies, a copy the row
// names under this destination must be there too (a backup disk replaced by an
// empty one at the same path). Files that this pass stores anyway are not asked.
void StoreAgainAtNewDestination(ScanList& records, const KnownFileMap& known, const std::wstring& destination,
                                std::vector<StoredCopyPlace>& places, BackupPass* checking)
{
    // Per file: whether this pass stores it anyway, and the name to store it
    // by: the one its newest version was stored under, or the first met.
    struct Candidate {
        FileRecord* record = nullptr;
        bool storedAnyway = false;
    };
    std::map<FileIdentity, Candidate> candidates;
    for (FileRecord& record : records) {
        if (record.attributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        const KnownFileMap::const_iterator stored = known.find(IdentityOf(record));
        if (stored == known.end())
            continue;
        Candidate& candidate = candidates[stored->first];
        candidate.storedAnyway = candidate.storedAnyway || !record.unchanged;
        if (candidate.record == nullptr ||
            (SamePath(record.path, stored->second.path) && !SamePath(candidate.record->path, stored->second.path)))
            candidate.record = &record;
    }
    const StoredCopies copies(destination);
    for (const auto& entry : candidates) {
        if (StopRequested())
            break;
        const FileRecord& stored = known.find(entry.first)->second;
        if (entry.second.storedAnyway || stored.localPath.empty())
            continue;
        if (copies.Recorded(stored.localPath)) {
            if (checking == nullptr || checking->CopyThere(stored.localPath))
                continue;
            entry.second.record->unchanged = 0;
            entry.second.record->modified = 1;
            continue;
        }
        const std::wstring at = copies.AtDestination(stored.localPath);
        if (at.empty()) {
            entry.second.record->unchanged = 0;
            entry.second.record->modified = 1;
            continue;
        }
        StoredCopyPlace place = {stored.rowId, stored.localPath, std::string()};
        WideToUtf8(at, place.found, CP_UTF8);
        places.push_back(place);
    }
}

std::string LowerFolderOf(const std::string& path, std::string& lowerName)
{
    const size_t slash = path.rfind('\\');
    lowerName = ToLowerAscii(slash == std::string::npos ? path : path.substr(slash + 1));
    return ToLowerAscii(slash == std::string::npos ? std::string() : path.substr(0, slash));
}

// The room the catalog's next copy needs: the state database as it is, with
// a margin for the rows still to come in the pass and the copy's own writes.
uint64_t PragmaNumber(const char* pragma)
{
    uint64_t number = 0;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(databaseConnection, pragma, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        number = static_cast<uint64_t>(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
    return number;
}

uint64_t CatalogBytes()
{
    const uint64_t database = PragmaNumber("pragma page_count") * PragmaNumber("pragma page_size");
    return database + database / 4 + 1024 * 1024;
}

}  // namespace

void DestinationRoom::Ask(const std::wstring& folder)
{
    folder_ = folder;
    ULARGE_INTEGER available, total, free;
    known_ = freeSpaceFunction((folder + L"\\").c_str(), &available, &total, &free) != FALSE;
    free_ = known_ ? available.QuadPart : 0;
    catalog_ = CatalogBytes();
}

bool DestinationRoom::Allows(const std::wstring& folder, uint64_t bytes)
{
    // Copies take whole clusters; 64 KB is the largest common cluster.
    const uint64_t cluster = 64 * 1024;
    const uint64_t needs = (bytes + cluster - 1) / cluster * cluster;
    // Far from the limit the count kept is enough; near it, ask each time.
    const uint64_t nearLimit = 64 * 1024 * 1024;
    if (folder != folder_ || (known_ && free_ < needs + catalog_ + nearLimit))
        Ask(folder);
    // A destination that does not say: copies go on as they always did.
    if (!known_)
        return true;
    if (free_ >= needs + catalog_) {
        free_ -= needs;
        // Each copy adds a row to the database the catalog copies.
        catalog_ += 1024;
        return true;
    }
    ++waiting_;
    return false;
}

void BackupPass::AddWalk(const ScanList& found)
{
    for (const FileRecord& record : found)
        seen_.insert(IdentityOf(record));
}

bool BackupPass::CheckCopies(const std::wstring& machineFolder)
{
    if (!checkDecided_) {
        checkDecided_ = true;
        // A catalog is written at the end of every pass: a machine folder
        // without one is new, or was emptied (a backup disk replaced).
        checkCopies_ = checkCopies_ || !FileThere(machineFolder + databaseFileName);
    }
    return checkCopies_;
}

bool BackupPass::CopyThere(const std::string& localPath)
{
    std::string name;
    const std::string folder = LowerFolderOf(localPath, name);
    std::map<std::string, std::vector<std::string>>::iterator listing = copyNames_.find(folder);
    if (listing == copyNames_.end()) {
        // One listing of the folder costs far less than a question per copy.
        listing = copyNames_.insert(std::make_pair(folder, std::vector<std::string>())).first;
        std::wstring wideFolder;
        Utf8ToWide(localPath.substr(0, localPath.rfind('\\')), wideFolder, CP_UTF8);
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((wideFolder + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    continue;
                std::string entry;
                WideToUtf8(data.cFileName, entry, CP_UTF8);
                listing->second.push_back(ToLowerAscii(entry));
            } while (FindNextFileW(find, &data));
            FindClose(find);
        }
        std::sort(listing->second.begin(), listing->second.end());
    }
    const bool there = std::binary_search(listing->second.begin(), listing->second.end(), name);
    copiesMissing_ = copiesMissing_ || !there;
    return there;
}

void BackupPass::LogRoom() const
{
    if (room.Waiting() == 0)
        return;
    LogMessageA("directoryWatcher() The destination is full: %u files wait for room at a later pass, and the copy of "
                "the state database there needs %I64u bytes",
                room.Waiting(), room.CatalogNeeds());
}

void ForgetCopiesToCheckAgain() { copiesToCheckAgain.clear(); }

void ProcessChanges(const ScanList& found, KnownFileMap& current, KnownFileMap& known)
{
    BackupPass pass;
    pass.AddWalk(found);
    ProcessChanges(found, current, known, pass);
    pass.LogRoom();
}

void ProcessChanges(const ScanList& found, KnownFileMap& current, KnownFileMap& known, BackupPass& pass)
{
    current.clear();

    std::wstring destinationText, userText, passwordText;
    ReadRegistryValue(SettingsKey(), destinationValueName, destinationText);
    ReadRegistryValue(SettingsKey(), usernameValueName, userText);
    ReadRegistryValue(SettingsKey(), passwordValueName, passwordText);
    DecryptPassword(passwordText);

    NetworkDestination destination;
    LogMessageA("Logging in");
    destination.Connect(destinationText, userText, passwordText);
    LogMessageA("Log on complete");
    // Without a machine folder nothing is copied and no row is dropped: the
    // entries are marked again at the next pass.
    const bool reachable = destination.HasMachineFolder();
    if (!reachable)
        LogMessageA("ProcessChanges() The destination cannot be reached: copies and removals are left to a later pass");

    LogText(changeListFrame);
    LogText("Change List");
    LogText(changeListFrame);

    for (const FileRecord& record : found) {
        if (StopRequested())
            break;
        if (record.added)
            LogText(AddedText(record));
        current[IdentityOf(record)] = record;
    }

    // Gone is what no folder's walk saw in this pass: an entry of this
    // folder's rows that another folder's walk met was moved there.
    ReplacedFiles replaced(found);
    for (const auto& entry : known) {
        if (StopRequested())
            break;
        if (current.find(entry.first) != current.end() || pass.Seen(entry.first))
            continue;
        // A file that is gone needs no check; its index may come again for another.
        copiesToCheckAgain.erase(entry.first);
        if (replaced.Claim(entry.second))
            continue;
        LogText(GoneText(entry.second));
        // Rows go only once what was stored for them is gone.
        if (reachable && destination.DeleteMirroredFile(entry.second))
            DeleteFileRows(entry.first.selfId, entry.first.volumeId);
    }

    // The walk's records as this pass stores them: some that the walk saw
    // unchanged are stored all the same.
    ScanList toStore = found;
    StoreAgainIfChangedUnseen(toStore);
    // A destination folder that the setting names before it exists is made,
    // as the first copy there would make it; only a machine folder that is
    // there can be asked what it holds.
    std::vector<StoredCopyPlace> places;
    if (reachable)
        CreateDirectoryPath(destination.destinationPath + L"\\");
    if (reachable && FolderThere(destination.destinationPath))
        StoreAgainAtNewDestination(toStore, known, destinationText, places,
                                   pass.CheckCopies(destination.destinationPath) ? &pass : nullptr);

    VersionStore store(destination, reachable, pass.room);
    for (FileRecord& record : toStore) {
        if (StopRequested())
            break;
        std::vector<FileRecord>& gone = replaced.ClaimsOn(record);
        if (record.added) {
            LogText(AddedText(record));
            store.Store(record, gone);
        }
        if (record.moved) {
            LogText(MovedText(record));
            store.Store(record, gone);
        }
        if (record.modified) {
            LogText(ModifiedText(record));
            store.Store(record, gone);
        }
    }

    LogText(changeListFrame);
    RecordStoredCopyPlaces(places);

    known = current;
    current.clear();

    destination.Disconnect();
}
