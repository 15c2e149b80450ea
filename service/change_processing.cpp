#include "change_processing.h"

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

namespace {

// Stores versions while the destination and the database take them.
class VersionStore {
public:
    VersionStore(NetworkDestination& destination, bool reachable) : destination_(destination), storing_(reachable) {}

    void Store(FileRecord& record)
    {
        if (!storing_ || !destination_.BackupFile(record))
            return;
        if (InsertFileRow(record))
            return;
        // A copy without a row would never be listed, restored or pruned. The
        // database refused the row even after waiting for its lock, so every
        // further copy of this folder would go the same way: the entries without
        // rows are marked again at the next pass.
        destination_.RemoveUnrecordedCopy(record);
        storing_ = false;
        LogMessageA("ProcessChanges() A row could not be added: the remaining copies of this folder are left to a "
                    "later pass");
    }

private:
    NetworkDestination& destination_;
    bool storing_;
};

// The files whose newest stored copy the destination named now does not hold,
// as after a change of destination: each is stored there again, so that the
// new destination alone brings every current file back once the old one is
// gone. A copy found there by another path than its row records (the same
// backup folder reached by another drive letter or share name) is no reason
// to store the file again; its row is to record where it lies, so that the
// question is asked once. Files that this pass stores anyway are not asked.
std::set<FileIdentity> NotAtDestination(const ScanList& found, const KnownFileMap& known,
                                        const std::wstring& destination, std::vector<StoredCopyPlace>& places)
{
    std::set<FileIdentity> asked, storeAgain;
    for (const FileRecord& record : found) {
        if (record.added || record.moved || record.modified)
            asked.insert(IdentityOf(record));
    }
    const StoredCopies copies(destination);
    for (const FileRecord& record : found) {
        if (StopRequested())
            break;
        if (!record.unchanged || (record.attributes & FILE_ATTRIBUTE_DIRECTORY) ||
            !asked.insert(IdentityOf(record)).second)
            continue;
        const KnownFileMap::const_iterator stored = known.find(IdentityOf(record));
        if (stored == known.end() || stored->second.localPath.empty() || copies.Recorded(stored->second.localPath))
            continue;
        const std::wstring at = copies.AtDestination(stored->second.localPath);
        if (at.empty()) {
            storeAgain.insert(IdentityOf(record));
            continue;
        }
        StoredCopyPlace place = {stored->second.rowId, stored->second.localPath, std::string()};
        WideToUtf8(at, place.found, CP_UTF8);
        places.push_back(place);
    }
    return storeAgain;
}

bool FolderThere(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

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

    for (const auto& entry : known) {
        if (StopRequested())
            break;
        if (current.find(entry.first) != current.end())
            continue;
        LogText(GoneText(entry.second));
        // Rows go only once what was stored for them is gone.
        if (reachable && destination.DeleteMirroredFile(entry.second))
            DeleteFileRows(entry.first.selfId, entry.first.volumeId);
    }

    // A destination folder that the setting names before it exists is made,
    // as the first copy there would make it; only a machine folder that is
    // there can be asked what it holds.
    std::vector<StoredCopyPlace> places;
    std::set<FileIdentity> storeAgain;
    if (reachable)
        CreateDirectoryPath(destination.destinationPath + L"\\");
    if (reachable && FolderThere(destination.destinationPath))
        storeAgain = NotAtDestination(found, known, destinationText, places);

    VersionStore store(destination, reachable);
    for (const FileRecord& original : found) {
        if (StopRequested())
            break;
        FileRecord record = original;
        if (record.unchanged && storeAgain.erase(IdentityOf(record)) != 0) {
            record.unchanged = 0;
            record.modified = 1;
        }
        if (record.added) {
            LogText(AddedText(record));
            store.Store(record);
        }
        if (record.moved) {
            LogText(MovedText(record));
            store.Store(record);
        }
        if (record.modified) {
            LogText(ModifiedText(record));
            store.Store(record);
        }
    }

    LogText(changeListFrame);
    RecordStoredCopyPlaces(places);

    known = current;
    current.clear();

    destination.Disconnect();
}
