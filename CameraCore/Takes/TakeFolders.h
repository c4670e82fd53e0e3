#pragma once
// Every take is one folder under the takes root ("Videos/Mirola"). Files are
// written in parts inside the take's hidden ".parts" folder and delivered
// from there: runs of equal picture format joined, lone parts moved, parts
// that cannot be joined kept on their own. The sweep at launch delivers what
// an earlier run left behind.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace mirola {

// What a take records, with the raw texts stored in settings.
enum class RecordChoice { programAndCameras, programOnly, camerasOnly };
const char* rawValue(RecordChoice choice);
inline bool recordsProgram(RecordChoice c) { return c != RecordChoice::camerasOnly; }
inline bool recordsCameras(RecordChoice c) { return c != RecordChoice::programOnly; }
inline constexpr RecordChoice preselectedChoice = RecordChoice::programAndCameras;

// The date stamp of a take and the names made from it.
class TakeName {
public:
    static constexpr size_t maxNameBytes = 120;

    // "5 Mar 14.07" in the local time zone.
    explicit TakeName(std::chrono::system_clock::time_point start);
    explicit TakeName(std::string stamp) : stamp_(std::move(stamp)) {}

    const std::string& stamp() const { return stamp_; }
    std::string folder() const;
    std::string program() const;
    std::string camera(int number, const std::string& tile) const;
    std::string phone(const std::string& name) const;
    // A device or tile name made fit for a file name: no controls, no bidi
    // overrides, ":" and "/" as "-", at most 120 bytes of whole characters.
    static std::string safe(const std::string& name);

private:
    std::string stamp_;
};

// The folder takes go to: MIROLA_TAKES_DIR, else the user's videos folder
// (XDG user directories, else ~/Videos) followed by "Mirola".
std::filesystem::path takesRoot();
// The root as the desktop shows it, e.g. "Videos › Mirola".
std::string takesRootShown(const std::filesystem::path& root);

struct NewTake {
    std::filesystem::path folder;
    std::error_code error;  // device_or_resource_busy while the root is swept
};

class MacTakeFolder {
public:
    explicit MacTakeFolder(std::filesystem::path root) : root_(std::move(root)) {}
    const std::filesystem::path& root() const { return root_; }

    NewTake newTake(const TakeName& name) const;
    std::filesystem::path partsFolder(const std::filesystem::path& take, const std::string& file,
                                      std::error_code& error) const;
    // The files now in the take folder for `file`, in the order they landed.
    // `ext` is the extension the file's writer used ("mp4" or "mov").
    // `unmoved`, when given and still 0, gets the errno of the first move
    // that failed: that part stays in the parts folder.
    std::vector<std::filesystem::path> deliver(const std::filesystem::path& take, const std::string& file,
                                               const std::string& ext = "mp4", int* unmoved = nullptr) const;
    // Delivers every file an earlier run left in parts. Takes made after it
    // started are not touched; none can be made in this root while it runs.
    std::vector<std::filesystem::path> sweep() const;
    bool sweeping() const;

    // Parts of one file in part order; ".joining-" files and other
    // extensions are left out.
    static std::vector<std::filesystem::path> parts(const std::filesystem::path& folder, const std::string& ext = "mp4");
    static int64_t freeMinutes(const std::filesystem::path& at, int64_t bytesPerMinute);

private:
    std::filesystem::path root_;
};

}  // namespace mirola
