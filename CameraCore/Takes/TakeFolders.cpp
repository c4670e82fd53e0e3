/*
 * Makes the folders takes are recorded into, names their files, and turns recorded parts into
 * finished files. newTake makes a take's folder with a hidden ".parts" inside, partsFolder gives
 * each file its place there, and deliver joins or moves the parts out beside it. sweep does the
 * same for parts left behind, after TakeRepair has cut them to what is closed. A process-wide list
 * of roots under sweep, guarded by sweepLock, makes newTake refuse a root while it is swept.
 */
#include "CameraCore/Takes/TakeFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>

#include "CameraCore/Takes/TakeJoin.h"
#include "CameraCore/Takes/TakeRepair.h"
#include "CameraCore/Takes/TakeSettings.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/MoveNoReplace.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Text/Text.h"

namespace mirola {
namespace fs = std::filesystem;
using namespace text;
namespace {

const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* dash = " \xE2\x80\x93 ";  // space, en dash, space

std::string trimWhite(const std::u32string& text) {
    size_t start = 0, end = text.size();
    while (start < end && isWhiteSpace(text[start])) ++start;
    while (end > start && isWhiteSpace(text[end - 1])) --end;
    return encodeUtf8(std::u32string_view(text).substr(start, end - start));
}

// ok tells only whether the folder could be opened. An error part way ends the list, and the
// entries read so far are still returned.
std::vector<fs::path> sortedEntries(const fs::path& folder, bool* ok) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    *ok = !ec;
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path());
    }
    std::sort(out.begin(), out.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return out;
}

bool somethingAt(const fs::path& p) {
    // lstat does not follow links, so a dangling link counts as something in the way.
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// A move that never replaces what is already at the target; a refusal is
// logged with its cause, which is what tells a user why a take stays in parts.
// 0, or the errno of a move that failed (and is logged).
int moveNoReplace(const fs::path& from, const fs::path& to) {
    const int error = paths::moveNoReplace(from, to);
    if (error == 0) return 0;
    log::error("Mirola take: " + from.filename().string() + " could not be moved to " + to.filename().string() +
               " (" + std::strerror(error) + ")");
    return error;
}

void removeQuietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

void removeIfEmpty(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec) && fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
}

// "x part 12" gives 12; a name without a proper number counts as part 1. The last " part " is
// used, as the name before it may contain one too, and nine digits at most keep atoi within int.
int partNumber(const std::string& stem) {
    const size_t at = stem.rfind(" part ");
    if (at == std::string::npos) return 1;
    const std::string digits = stem.substr(at + 6);
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return 1;
    return std::atoi(digits.c_str());
}

// Roots being swept in this process: no new take goes there meanwhile.
std::mutex sweepLock;
// A multiset, so two sweeps of one root can overlap: each mark adds its own entry and takes out
// just one, and the root stays marked until the last is done.
std::multiset<std::string> sweptRoots;

std::string rootKey(const fs::path& root) {
    std::error_code ec;
    // Resolves links and dots so that two spellings of one root give the same key; if that fails
    // the path serves as it was given.
    auto p = fs::weakly_canonical(root, ec);
    return (ec ? root : p).string();
}

// Marks the root for as long as the object lives, so each way out of a sweep, an early return
// included, clears the mark.
struct SweepMark {
    explicit SweepMark(std::string key) : key_(std::move(key)) {
        std::lock_guard lock(sweepLock);
        sweptRoots.insert(key_);
    }
    ~SweepMark() {
        std::lock_guard lock(sweepLock);
        sweptRoots.erase(sweptRoots.find(key_));
    }
    std::string key_;
};

// The extension a file's writer used, read off its parts.
std::string partsExtension(const fs::path& folder) {
    bool ok = false;
    std::string found;
    for (const auto& entry : sortedEntries(folder, &ok)) {
        const std::string name = entry.filename().string();
        if (name.rfind(".joining-", 0) == 0) continue;
        std::string ext = entry.extension().string();
        if (ext.empty()) continue;
        ext.erase(0, 1);
        // Exact "mp4" wins even over a "mov" met earlier. Otherwise the first match is returned in
        // its own spelling, such as "MOV", because parts() compares extensions exactly.
        if (ext == "mp4") return ext;
        if (found.empty() && lowerAscii(ext) == "mov") found = ext;
        if (found.empty() && lowerAscii(ext) == "mp4") found = ext;
    }
    return found.empty() ? "mp4" : found;
}

}  // namespace

const char* rawValue(RecordChoice choice) {
    switch (choice) {
        case RecordChoice::programAndCameras: return "programAndCameras";
        case RecordChoice::programOnly: return "programOnly";
        case RecordChoice::camerasOnly: return "camerasOnly";
    }
    return "programAndCameras";
}

// MARK: - Names

TakeName::TakeName(std::chrono::system_clock::time_point start) {
    const std::time_t t = std::chrono::system_clock::to_time_t(start);
    std::tm local{};
    ::tzset();  // localtime_r need not read the zone itself
    ::localtime_r(&t, &local);
    char text[32];
    // Gives a stamp like "5 Mar 09.07". It stops at the minute, so two takes can share it; newTake
    // tells their folders apart by a number.
    std::snprintf(text, sizeof text, "%d %s %02d.%02d", local.tm_mday, months[local.tm_mon % 12], local.tm_hour,
                  local.tm_min);
    stamp_ = text;
}

std::string TakeName::folder() const { return "Mirola " + stamp_; }
std::string TakeName::program() const { return "Mirola " + stamp_ + dash + "Program"; }

std::string TakeName::camera(int number, const std::string& tile) const {
    std::string out = "Mirola " + stamp_ + dash + "Camera " + std::to_string(number);
    const std::string s = safe(tile);
    if (!s.empty()) out += " (" + s + ")";
    return out;
}

std::string TakeName::phone(const std::string& name) const {
    const std::string s = safe(name);
    return "Mirola " + stamp_ + dash + (s.empty() ? std::string("Camera") : s);
}

// Makes a user's name fit for a file name: controls and line breaks go, ':' and '/' become '-',
// and the length is held to maxNameBytes. The result may be empty, which camera() and phone()
// allow for.
std::string TakeName::safe(const std::string& name) {
    const std::u32string decoded = decodeUtf8(name);
    std::u32string kept;
    kept.reserve(decoded.size());
    for (char32_t c : decoded) {
        // Marks that change the direction of text would make the file name display in another
        // order than it is stored.
        if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) continue;
        const auto type = u_charType(UChar32(c));
        if (type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR) continue;
        kept.push_back(c == U':' || c == U'/' ? U'-' : c);
    }
    const std::string trimmed = trimWhite(kept);
    // Trimmed a second time because the cut can leave white space at the end.
    return trimWhite(decodeUtf8(prefixWholeCharacters(trimmed, maxNameBytes)));
}

// MARK: - Root

fs::path takesRoot() {
    // A folder set this way is used as it is, without "Mirola" added to it.
    if (const char* dir = std::getenv("MIROLA_TAKES_DIR"); dir && *dir) return fs::path(dir);
    const fs::path home = paths::homeDir();
    fs::path videos = home / "Videos";
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored in favour of the default, as the XDG base directory
    // rules ask.
    const fs::path config = (xdg && *xdg == '/') ? fs::path(xdg) : home / ".config";
    std::istringstream dirs(paths::readFile(config / "user-dirs.dirs", 1 << 20).value_or(std::string()));
    std::string line;
    while (std::getline(dirs, line)) {
        const std::string prefix = "XDG_VIDEOS_DIR=\"";
        if (line.rfind(prefix, 0) != 0) continue;
        const size_t close = line.find('"', prefix.size());
        if (close == std::string::npos) break;
        const std::string value = line.substr(prefix.size(), close - prefix.size());
        // Only "$HOME/..." and absolute paths; "$HOME" alone turns the folder off.
        if (value.rfind("$HOME/", 0) == 0 && value.size() > 6)
            videos = home / value.substr(6);
        else if (!value.empty() && value[0] == '/')
            videos = value;
        // The first line that sets the folder decides, even when its value was not usable and the
        // default stays.
        break;
    }
    return videos / "Mirola";
}

std::string takesRootShown(const fs::path& root) {
    const fs::path clean = root.lexically_normal();
    // A path ending in a slash has no file name after normalizing, so its parent is the real leaf.
    // "/data/Videos/Mirola/" shows as "Videos › Mirola", and "/Takes" as just "Takes".
    const fs::path leaf = clean.has_filename() ? clean : clean.parent_path();
    const std::string parent = leaf.parent_path().filename().string();
    return parent.empty() ? leaf.filename().string() : parent + " \xE2\x80\xBA " + leaf.filename().string();
}

// MARK: - Folders

NewTake MacTakeFolder::newTake(const TakeName& name) const {
    {
        std::lock_guard lock(sweepLock);
        if (sweptRoots.count(rootKey(root_))) return {{}, std::make_error_code(std::errc::device_or_resource_busy)};
    }
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec) return {{}, ec};
    // Tries the plain name, then "... 2", "... 3" and so on. Only a name already in use goes on to
    // the next; any other error ends the search, which would otherwise never finish on a read-only
    // disk.
    for (int n = 1;; ++n) {
        const fs::path candidate = root_ / (n == 1 ? name.folder() : name.folder() + " " + std::to_string(n));
        if (somethingAt(candidate)) continue;
        // mkdir, not a look then a make: two takes in one minute never share.
        if (::mkdir(candidate.c_str(), 0755) != 0) {
            if (errno == EEXIST) continue;
            return {{}, std::error_code(errno, std::generic_category())};
        }
        fs::create_directories(candidate / ".parts", ec);
        if (ec) return {{}, ec};
        return {candidate, {}};
    }
}

fs::path MacTakeFolder::partsFolder(const fs::path& take, const std::string& file, std::error_code& error) const {
    const fs::path folder = take / ".parts" / file;
    fs::create_directories(folder, error);
    return folder;
}

// Ordered by part number rather than by name, so part 10 comes after part 2; equal numbers stay in
// name order. Files of an unfinished join are not parts and are left out.
std::vector<fs::path> MacTakeFolder::parts(const fs::path& folder, const std::string& ext) {
    bool ok = false;
    std::vector<std::pair<int, fs::path>> found;
    for (const auto& entry : sortedEntries(folder, &ok)) {
        const std::string name = entry.filename().string();
        if (entry.extension().string() != "." + ext || name.rfind(".joining-", 0) == 0) continue;
        found.emplace_back(partNumber(entry.stem().string()), entry);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<fs::path> out;
    for (auto& [n, p] : found) out.push_back(std::move(p));
    return out;
}

// Each run that TakeJoin::formatRuns returns becomes one file, joined if it has several parts.
// Where joining or moving fails, the run's parts are delivered one by one instead. Returns the
// paths that arrived; whatever could not be moved remains in the parts folder for a later sweep.
std::vector<fs::path> MacTakeFolder::deliver(const fs::path& take, const std::string& file, const std::string& ext,
                                             int* unmoved) const {
    const fs::path folder = take / ".parts" / file;
    const auto moved = [unmoved](const fs::path& from, const fs::path& to) {
        const int error = moveNoReplace(from, to);
        // Only the first error is kept, so the caller has to set *unmoved to 0 beforehand.
        if (error != 0 && unmoved && *unmoved == 0) *unmoved = error;
        return error == 0;
    };
    std::vector<std::string> partNames;
    for (const auto& p : parts(folder, ext)) partNames.push_back(p.string());
    std::vector<fs::path> delivered;
    int index = 0;
    int counter = 0;
    // The counter carries over from run to run, so loose parts of the whole file are numbered on
    // in order, past names already in use.
    auto keepLoose = [&](const std::vector<std::string>& run) {
        for (const auto& part : run) {
            int n = counter + 1;
            while (somethingAt(take / (file + " part " + std::to_string(n) + "." + ext))) ++n;
            counter = n;
            const fs::path to = take / (file + " part " + std::to_string(n) + "." + ext);
            if (moved(part, to)) delivered.push_back(to);
        }
    };
    for (const auto& run : TakeJoin::formatRuns(partNames)) {
        fs::path target;
        // The index goes up past names already in use and after a delivery, but not after a failed
        // run, so the next run may still get that name.
        for (;; ++index) {
            target = take / (TakeJoin::fileName(file, index) + "." + ext);
            if (!somethingAt(target)) break;
        }
        if (run.size() == 1) {
            if (moved(run[0], target)) {
                delivered.push_back(target);
                ++index;
            } else {
                keepLoose(run);
            }
            continue;
        }
        // Joined inside the parts folder, so an unfinished file never appears among the delivered
        // ones. The ".joining-" prefix keeps parts() and partsExtension() from taking it for a
        // part.
        const fs::path temp = folder / (".joining-" + file + "." + ext);
        removeQuietly(temp);
        if (const auto error = TakeJoin::join(run, temp.string())) {
            log::error("Mirola take: " + std::to_string(run.size()) + " parts of " + file + " could not be joined (" +
                       *error + "); each is kept on its own");
            removeQuietly(temp);
            keepLoose(run);
            continue;
        }
        // Checked and moved before any part is deleted: until then the parts are the only complete
        // copy.
        const bool whole = TakeJoin::isWhole(temp.string(), run);
        if (whole && moved(temp, target)) {
            for (const auto& part : run) {
                std::error_code ec;
                // remove returns false without an error when the part is already gone, which is
                // just as good.
                if (fs::remove(part, ec) || !ec) continue;
                // A joined part left in place would be delivered again by the
                // next sweep: emptied, the sweep throws it away instead.
                if (::truncate(part.c_str(), 0) != 0)
                    log::error("Mirola take: a joined part could not be removed (" + ec.message() + ")");
            }
            delivered.push_back(target);
            ++index;
        } else {
            if (!whole)
                log::error("Mirola take: the joined file is short of its " + std::to_string(run.size()) +
                           " parts; each is kept on its own");
            // Also reached when the move failed; no part has been touched yet, so the joined copy
            // can go.
            removeQuietly(temp);
            keepLoose(run);
        }
    }
    // Goes only if empty, so parts that could not be moved keep their folder.
    removeIfEmpty(folder);
    removeIfEmpty(take / ".parts");
    return delivered;
}

bool MacTakeFolder::sweeping() const {
    std::lock_guard lock(sweepLock);
    return sweptRoots.count(rootKey(root_)) > 0;
}

std::vector<fs::path> MacTakeFolder::sweep() const {
    const SweepMark mark(rootKey(root_));
    std::vector<fs::path> delivered;
    bool ok = false;
    // Listed once: a take folder made after this moment is not ours to touch.
    const auto takes = sortedEntries(root_, &ok);
    for (const auto& take : takes) {
        bool listed = false;
        const auto entries = sortedEntries(take / ".parts", &listed);
        // Without a readable ".parts" this is a finished take or something else altogether, and it
        // is left alone, even if empty.
        if (!listed) continue;
        for (const auto& entry : entries) {
            std::error_code ec;
            if (!fs::is_directory(entry, ec)) continue;
            const std::string file = entry.filename().string();
            const std::string ext = partsExtension(entry);
            // A half-made join can be thrown away: deliver deletes parts only after the joined
            // file has left this name.
            removeQuietly(entry / (".joining-" + file + "." + ext));
            bool deliverable = true;
            for (const auto& part : parts(entry, ext)) {
                // Cuts the part in place to what was closed in it. One part that cannot be checked
                // holds back its whole file, since deliver would take all parts in the folder; a
                // part with nothing kept is removed.
                const auto cut = TakeRepair::cutToClosedFragments(part.string());
                if (cut.error != 0) {
                    log::error(std::string("Mirola take: a leftover part could not be checked (") +
                               std::strerror(cut.error) + "); it is kept");
                    deliverable = false;
                } else if (!cut.kept) {
                    log::info("Mirola take: a leftover with nothing closed in it is removed");
                    removeQuietly(part);
                }
            }
            if (!deliverable) continue;
            for (auto& p : deliver(take, file, ext)) delivered.push_back(std::move(p));
        }
        removeIfEmpty(take / ".parts");
        removeIfEmpty(take);
    }
    return delivered;
}

int64_t MacTakeFolder::freeMinutes(const fs::path& at, int64_t bytesPerMinute) {
    if (bytesPerMinute < 1) return 0;
    // The takes folder may not exist yet, so the nearest existing folder above it is asked, as
    // statvfs needs a path that exists.
    fs::path p = at;
    while (!somethingAt(p) && std::distance(p.begin(), p.end()) >= 2) p = p.parent_path();
    struct statvfs st {};
    if (::statvfs(p.c_str(), &st) != 0) return 0;
    // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
    // of f_frsize.
    const uint64_t blocks = st.f_bavail, size = st.f_frsize;
    const uint64_t most = uint64_t(std::numeric_limits<int64_t>::max());
    // Compares by division, as the product itself could wrap; a size too large for int64_t is held
    // at its maximum.
    const int64_t free = size != 0 && blocks > most / size ? std::numeric_limits<int64_t>::max() : int64_t(blocks * size);
    return free / bytesPerMinute;
}

}  // namespace mirola
