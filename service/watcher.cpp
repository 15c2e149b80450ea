#include "watcher.h"

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "catalog.h"
#include "change_processing.h"
#include "destination.h"
#include "file_record.h"
#include "file_rows.h"
#include "folders.h"
#include "globals.h"
#include "log.h"
#include "password.h"
#include "pruning.h"
#include "service_state.h"
#include "text.h"

static const DWORD wakeUpPeriod = 2000;
static const unsigned long long millisecondsPerMinute = 60 * 1000;

unsigned long long TickExtender::Extend(DWORD tick)
{
    if (started && tick < lastTick)
        ++wraps;
    started = true;
    lastTick = tick;
    return (wraps << 32) | tick;
}

unsigned long long WatcherTickClock()
{
    // Read by the watcher thread only.
    static TickExtender extender;
    return extender.Extend(GetTickCount());
}

WatcherClockFunction watcherClock = WatcherTickClock;
WatcherSleepFunction watcherSleep = Sleep;

namespace {

struct PassSchedule {
    bool recorded = false;  // a pass start has been recorded
    unsigned long long lastScanStart = 0;
    // Whether the next pass asks that every file's newest copy is at the
    // destination: at the first pass of a run, and after a pass that found
    // one missing.
    bool checkCopies = true;
};

enum CycleOutcome { goOn, stopped, notConfigured };

// What one pass has already logged once.
struct PassNotes {
    bool storeFolderLogged = false;
};

}  // namespace

static bool PassDue(const PassSchedule& schedule, int minutes, unsigned long long now)
{
    if (!schedule.recorded)
        return true;
    // Negative: one pass, then none.
    if (minutes < 0)
        return false;
    // 64-bit, so that intervals of 49.7 days and more do not wrap.
    return now - schedule.lastScanStart >= static_cast<unsigned long long>(minutes) * millisecondsPerMinute;
}

static bool DestinationConfigured(const std::wstring& destination)
{
    if (!destination.empty())
        return true;
    LogMessageW(L"Service not configured. Shutting down.");
    return false;
}

// A destination whose text names no fixed folder is not used: nothing of the
// pass is stored, removed or pruned, as nothing could be found there again.
static bool DestinationFullPath(std::wstring& destination)
{
    const std::wstring given = destination;
    if (NormalizeDestination(destination))
        return true;
    LogMessageW(L"directoryWatcher() The destination %s is not a full path (a drive letter, a colon and a backslash, "
                L"or a share \\\\server\\share): nothing is stored or removed",
                given.c_str());
    return false;
}

// The destination's own VarnBack folder, for the walk to pass over.
static PassedOverFolder StoreFolderAt(const std::wstring& destination)
{
    PassedOverFolder storeFolder;
    std::string path;
    WideToUtf8(DestinationStoreFolder(destination), path, CP_UTF8);
    uint64_t volumeId = 0;
    const uint64_t id = GetFileId(path, volumeId);
    if (id != 0)
        storeFolder.identity = FileIdentity(volumeId, id);
    return storeFolder;
}

// Whether the watched folder is the destination's VarnBack folder or lies inside
// it, at any depth: the stored copies there would be stored again at every
// pass. The folder and each one above it on its path are known by identity, so
// that other letter case or a share name that leads there is caught too.
static bool InsideStoreFolder(const std::string& folderPath, const PassedOverFolder& storeFolder)
{
    if (storeFolder.identity.selfId == 0)
        return false;
    std::string at = folderPath;
    while (at.size() > 1 && at[at.size() - 1] == '\\')
        at.erase(at.size() - 1);
    for (;;) {
        // A bare drive D: is read as its root folder D:\.
        const std::string identityPath = at.size() == 2 && at[1] == ':' ? at + "\\" : at;
        uint64_t volumeId = 0;
        const uint64_t id = GetFileId(identityPath, volumeId);
        if (id != 0 && storeFolder.identity == FileIdentity(volumeId, id))
            return true;
        // Up to a drive or the server of a share, no further.
        const size_t slash = at.rfind('\\');
        if (slash == std::string::npos || slash < 2)
            return false;
        at.erase(slash);
    }
}

// Stored rows that the walk does not see because it passes over them on
// purpose stay as they are: they must not count as gone.
template <typename Kept>
static void KeepRowsWhere(KnownFileMap& known, Kept kept)
{
    for (KnownFileMap::iterator entry = known.begin(); entry != known.end();) {
        if (kept(entry->second))
            entry = known.erase(entry);
        else
            ++entry;
    }
}

// Rows stored from inside the passed-over folder by earlier passes.
static void KeepRowsBelow(KnownFileMap& known, const std::string& folder)
{
    const std::string lowerFolder = ToLowerAscii(folder);
    KeepRowsWhere(known, [&lowerFolder](const FileRecord& record) {
        const std::string path = ToLowerAscii(record.path);
        return path.compare(0, lowerFolder.size(), lowerFolder) == 0 &&
               (path.size() == lowerFolder.size() || path[lowerFolder.size()] == '\\');
    });
}

// Rows that earlier passes stored for partial restore copies, which the walk
// now passes over.
static void KeepPartialRestoreRows(KnownFileMap& known)
{
    KeepRowsWhere(known, [](const FileRecord& record) {
        std::wstring name;
        Utf8ToWide(record.name, name, CP_UTF8);
        return !(record.attributes & FILE_ATTRIBUTE_DIRECTORY) && IsPartialRestoreName(name);
    });
}

// One watched folder of a pass: what its walk saw, and the destination's
// folder where the walk met it inside the watched folder.
struct FolderWalk {
    WatchedFolder* folder = nullptr;
    ScanList found;
    std::string storeFolderAt;
};

// Walks the folder. False when the folder is not handled in this pass.
static bool WalkWatchedFolder(WatchedFolder& folder, size_t index, size_t count, const std::wstring& destination,
                              FolderWalk& walk)
{
    LogMessageA("Within thread, folder %d, num folders %d", static_cast<int>(index), static_cast<int>(count));
    LogMessageA("%s directoryWatcher Entry()", folder.folderPath.c_str());
    // An empty path names no folder; its rows would be everyone's.
    if (folder.folderPath.empty()) {
        LogMessageA("directoryWatcher() A watched folder with an empty path is skipped");
        return false;
    }
    PassedOverFolder storeFolder = StoreFolderAt(destination);
    // Not handed to the change processing either, so its stored rows stay.
    if (InsideStoreFolder(folder.folderPath, storeFolder)) {
        LogMessageA("%s", ("directoryWatcher() The watched folder " + folder.folderPath +
                           " is the destination's folder or lies inside it and is not backed up")
                              .c_str());
        return false;
    }
    walk.folder = &folder;
    LogMessageA("%s", ("Scanning directory " + folder.folderPath).c_str());
    // Classified once the folder's stored rows are read, when its changes are handled.
    WalkFolder(KnownFileMap(), walk.found, folder.folderPath, &folder.abortRequested, &storeFolder);
    walk.storeFolderAt = storeFolder.metAt;
    return true;
}

// Reads the folder's stored rows, as earlier folders of the pass left them,
// and hands them with its walk to the change processing.
static void HandleWalkedFolder(FolderWalk& walk, BackupPass& pass, PassNotes& notes)
{
    const WatchedFolder& folder = *walk.folder;
    std::string scanText = folder.folderPath;
    if (scanText.size() == 2 && scanText[1] == ':')
        scanText += "\\";
    KnownFileMap known;
    // Without the stored rows every entry would look new and be copied again.
    if (!LoadKnownFiles(known, scanText)) {
        LogMessageA("%s", ("directoryWatcher() Stored rows unreadable, skipping directory for this pass: " +
                           folder.folderPath)
                              .c_str());
        return;
    }
    if (!walk.storeFolderAt.empty()) {
        if (!notes.storeFolderLogged)
            LogMessageA("directoryWatcher() The destination's folder %s lies inside a watched folder and is not "
                        "backed up",
                        walk.storeFolderAt.c_str());
        notes.storeFolderLogged = true;
        KeepRowsBelow(known, walk.storeFolderAt);
    }
    KeepPartialRestoreRows(known);
    ClassifyWalk(known, walk.found);
    LogMessageA("Map %u, vector %u", static_cast<unsigned>(known.size()), static_cast<unsigned>(walk.found.size()));
    LogMessageA("%s", ("Updating directory " + folder.folderPath).c_str());
    KnownFileMap current;
    ProcessChanges(walk.found, current, known, pass);
}

static void LogStopBetweenFolders()
{
    LogMessageA("directoryWatcher() Stop requested, the remaining folders wait for a later pass");
}

static CycleOutcome RunCycle(const std::vector<WatchedFolder*>& folders, PassSchedule& schedule, Catalog& catalog)
{
    std::wstring intervalText = L"15";
    ReadRegistryValue(SettingsKey(), scanIntervalValueName, intervalText);
    const int minutes = _wtoi(intervalText.c_str());
    if (StopRequested()) {
        LogMessageA("DirectoryWatcher exit");
        return stopped;
    }
    const unsigned long long now = watcherClock();
    std::wstring versionsText;
    ReadRegistryValue(SettingsKey(), maxVersionsValueName, versionsText);
    const int maxVersions = VersionLimitFromText(versionsText);
    if (!PassDue(schedule, minutes, now))
        return goOn;

    // Every folder is walked before any folder's changes are handled: a file
    // moved from one watched folder to another is then seen where it is, not
    // taken for gone where it was. Each folder's stored rows are read when its
    // turn comes, as the folders before it left them.
    BackupPass pass(schedule.checkCopies);
    const size_t count = folders.size();
    PassNotes notes;
    std::vector<FolderWalk> walks;
    walks.reserve(count);
    bool stopped = false;
    for (size_t i = 0; i < count; ++i) {
        // A stop waits for no further folder: each could cost a busy wait on
        // its rows. The database copy below still takes what this pass stored.
        if (StopRequested()) {
            LogStopBetweenFolders();
            stopped = true;
            break;
        }
        // The change processing needs a destination: no folder reaches it without one.
        std::wstring destination;
        ReadRegistryValue(SettingsKey(), destinationValueName, destination);
        if (!DestinationConfigured(destination))
            return notConfigured;
        const bool usable = DestinationFullPath(destination);
        if (usable) {
            walks.push_back(FolderWalk());
            if (WalkWatchedFolder(*folders[i], i, count, destination, walks.back()))
                pass.AddWalk(walks.back().found);
            else
                walks.pop_back();
        }
        if (i == 0) {
            schedule.recorded = true;
            schedule.lastScanStart = now;
        }
        if (!usable)
            return goOn;
    }
    for (FolderWalk& walk : walks) {
        if (StopRequested()) {
            if (!stopped)
                LogStopBetweenFolders();
            break;
        }
        HandleWalkedFolder(walk, pass, notes);
    }
    walks.clear();
    pass.LogRoom();
    schedule.checkCopies = pass.CheckOwed();

    std::wstring destination, user, password;
    ReadRegistryValue(SettingsKey(), destinationValueName, destination);
    ReadRegistryValue(SettingsKey(), usernameValueName, user);
    ReadRegistryValue(SettingsKey(), passwordValueName, password);
    DecryptPassword(password);
    if (!DestinationConfigured(destination))
        return notConfigured;
    if (!DestinationFullPath(destination))
        return goOn;
    LogMessageA("Logging in for control session");
    NetworkDestination session;
    session.Connect(destination, user, password);
    LogMessageA("Log on complete");
    if (catalog.Update(destination))
        PruneVersions(maxVersions, destination);
    session.Disconnect();
    return goOn;
}

DWORD WINAPI directoryWatcher(LPVOID argument)
{
    const std::vector<WatchedFolder*>& folders = *static_cast<const std::vector<WatchedFolder*>*>(argument);
    LogMessageA("Directory watcher entry");
    if (StopRequested()) {
        LogMessageA("DirectoryWatcher exit");
        return 0;
    }
    PassSchedule schedule;
    Catalog catalog;
    for (;;) {
        watcherSleep(wakeUpPeriod);
        CycleOutcome outcome;
        try {
            outcome = RunCycle(folders, schedule, catalog);
        } catch (const std::bad_alloc&) {
            // The stored state lives in the rows, so a later pass redoes what this one lost.
            LogMessageA("directoryWatcher() Out of memory, the pass is abandoned");
            outcome = goOn;
        }
        if (outcome != goOn)
            return 0;
        if (StopRequested()) {
            LogMessageA("DirectoryWatcher exit");
            return 0;
        }
    }
}
