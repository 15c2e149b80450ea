#include "change_processing.h"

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

namespace {

const uint64_t ticksPerSecond = 10000000;  // FILETIME counts 100 ns

uint64_t Ticks(const FILETIME& time)
{
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// A write after the copy, at the same size, looks unchanged to the walk while
// it falls in the same whole second as the write before it: the copy began
// within the file's last-write second. A file system may stamp writes by a
// clock a little behind the one read here (Linux's coarse clock under Wine),
// so a copy that began early in its second counts for the second before too.
// A last-write time ahead of the clock counts for none: such a file would be
// checked again and again.
bool CopiedInWriteSecond(const FILETIME& lastWrite, const FILETIME& copyStart)
{
    const uint64_t clockLag = ticksPerSecond / 10;
    const uint64_t second = Ticks(lastWrite) / ticksPerSecond;
    return second <= Ticks(copyStart) / ticksPerSecond && second >= (Ticks(copyStart) - clockLag) / ticksPerSecond;
}

bool SameFacts(const FileHandleFacts& one, const FileHandleFacts& other)
{
    return one.size == other.size && Ticks(one.exactLastWrite) == Ticks(other.exactLastWrite);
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

// Stores versions while the destination and the database take them. A file's
// version is recorded as the file was right before its copy, read again then:
// by the time the copy starts the walk's view may be old, and another file may
// stand at the path.
class VersionStore {
public:
    VersionStore(NetworkDestination& destination, bool reachable) : destination_(destination), storing_(reachable) {}

    // True when the version was stored and its row added.
    bool Store(FileRecord& record)
    {
        if (!storing_)
            return false;
        if (record.attributes & FILE_ATTRIBUTE_DIRECTORY)
            return destination_.BackupFile(record) && AddRow(record);
        FileHandleFacts before;
        if (!ReadBeforeCopy(record, before))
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
        if (after == changed)
            LogMessageA("%s", ("ProcessChanges() " + record.path + " changed while it was copied to " +
                               record.localPath +
                               ": the copy may mix two writes; it is kept as the version read before the copy, "
                               "and the next pass stores the file again")
                                  .c_str());
        if (!AddRow(record))
            return false;
        if (after == changed || CopiedInWriteSecond(before.exactLastWrite, copyStart)) {
            CopiedState copied;
            copied.path = record.path;
            copied.size = before.size;
            copied.lastWrite = Ticks(before.exactLastWrite);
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
    // it is either a write or another file, which its identity tells. A file
    // gone since was there for the whole copy, which holds its last content.
    static AfterCopy ReadAfterCopy(const FileRecord& record, const FileHandleFacts& before)
    {
        FileHandleFacts after;
        if (!ReadFileFacts(record.path, after) || SameFacts(after, before))
            return unchanged;
        if (!StillAtItsPath(record, after))
            return anotherFile;
        return SameFacts(after, before) ? unchanged : changed;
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

    bool AddRow(FileRecord& record)
    {
        if (InsertFileRow(record))
            return true;
        // A copy without a row would never be listed, restored or pruned. The
        // database refused the row even after waiting for its lock, so every
        // further copy of this folder would go the same way: the entries without
        // rows are marked again at the next pass.
        destination_.RemoveUnrecordedCopy(record);
        storing_ = false;
        LogMessageA("ProcessChanges() A row could not be added: the remaining copies of this folder are left to a "
                    "later pass");
        return false;
    }

    NetworkDestination& destination_;
    bool storing_;
};

bool SamePath(const std::string& one, const std::string& other) { return ToLowerAscii(one) == ToLowerAscii(other); }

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
// same document's, so they pass to the file now at its path, on the same
// volume and new there (added, or moved there from a temporary name), and the
// version limit holds for them together. They pass once that file's own
// version is stored; until then they wait as they are, for a later pass.
class ReplacedFiles {
public:
    explicit ReplacedFiles(const ScanList& found) : found_(found), indexed_(false) {}

    // Whether the gone entry's path holds a file new there; the entry then waits for its store.
    bool Claim(const FileRecord& gone)
    {
        if (gone.attributes & FILE_ATTRIBUTE_DIRECTORY)
            return false;
        if (!indexed_) {
            for (size_t i = 0; i < found_.size(); ++i) {
                const FileRecord& record = found_[i];
                if (!(record.attributes & FILE_ATTRIBUTE_DIRECTORY) && (record.added || record.moved))
                    newAtPath_[ToLowerAscii(record.path)] = i;
            }
            indexed_ = true;
        }
        const std::map<std::string, size_t>::const_iterator at = newAtPath_.find(ToLowerAscii(gone.path));
        if (at == newAtPath_.end() || found_[at->second].volumeId != gone.volumeId)
            return false;
        claims_[IdentityOf(found_[at->second])].push_back(gone);
        return true;
    }

    // The record's version is stored: the entries waiting for it take its identity.
    void TakeOver(const FileRecord& record)
    {
        const std::map<FileIdentity, std::vector<FileRecord>>::iterator claim = claims_.find(IdentityOf(record));
        if (claim == claims_.end())
            return;
        for (const FileRecord& gone : claim->second) {
            if (!TakeOverFileRows(gone.selfId, gone.volumeId, record.selfId, record.parentId))
                continue;
            LogMessageA("%s", ("ProcessChanges() " + record.path + " was saved by replacement: its stored versions " +
                               FormatString("pass from File ID %I64u to File ID %I64u, Volume ID %I64u",
                                            gone.selfId, record.selfId, record.volumeId))
                                  .c_str());
        }
        claims_.erase(claim);
    }

private:
    const ScanList& found_;
    bool indexed_;
    std::map<std::string, size_t> newAtPath_;  // lower-case path -> its record in found_
    std::map<FileIdentity, std::vector<FileRecord>> claims_;  // by the identity that takes them over
};

// The files whose newest stored copy the destination named now does not hold,
// as after a change of destination: each is stored there again (as modified),
// so that the new destination alone brings every current file back once the
// old one is gone. A copy found there by another path than its row records
// (the same backup folder reached by another drive letter or share name) is no
// reason to store the file again; its row is to record where it lies, so that
// the question is asked once. Files that this pass stores anyway are not asked.
void StoreAgainAtNewDestination(ScanList& records, const KnownFileMap& known, const std::wstring& destination,
                                std::vector<StoredCopyPlace>& places)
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
        if (entry.second.storedAnyway || stored.localPath.empty() || copies.Recorded(stored.localPath))
            continue;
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


}  // namespace

void ForgetCopiesToCheckAgain() { copiesToCheckAgain.clear(); }

void ProcessChanges(const ScanList& found, KnownFileMap& current, KnownFileMap& known)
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

    ReplacedFiles replaced(found);
    for (const auto& entry : known) {
        if (StopRequested())
            break;
        if (current.find(entry.first) != current.end())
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
        StoreAgainAtNewDestination(toStore, known, destinationText, places);

    VersionStore store(destination, reachable);
    for (FileRecord& record : toStore) {
        if (StopRequested())
            break;
        bool stored = false;
        if (record.added) {
            LogText(AddedText(record));
            stored = store.Store(record) || stored;
        }
        if (record.moved) {
            LogText(MovedText(record));
            stored = store.Store(record) || stored;
        }
        if (record.modified) {
            LogText(ModifiedText(record));
            stored = store.Store(record) || stored;
        }
        if (stored)
            replaced.TakeOver(record);
    }

    LogText(changeListFrame);
    RecordStoredCopyPlaces(places);

    known = current;
    current.clear();

    destination.Disconnect();
}
