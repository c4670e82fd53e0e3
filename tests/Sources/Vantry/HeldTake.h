#pragma once
// A take whose folder is real (made by the take folders, so the sweep's gate
// holds) but whose end the test decides: it counts what reaches it, reports
// a full disk when told, and finishes only when the test lets it, leaving
// behind the files the test names.
#include <atomic>
#include <fstream>
#include <mutex>

#include "Sources/Vantry/VantryRecorder.h"

namespace mirola::test {

class HeldTake final : public RecorderTake {
public:
    explicit HeldTake(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::filesystem::path folder() const override { return folder_; }
    void program(const PixelBufferRef&, double) override { ++programs; }
    void frame(const ReceivedFrame& f) override {
        std::lock_guard g(lock);
        ++frames[f.device];
    }
    void localFrame(const std::shared_ptr<const PixelBuffer>&, const std::string& device, double) override {
        std::lock_guard g(lock);
        ++frames[device];
    }
    void sound(const std::vector<float>&, const LaneBlocks&, double) override { ++sounds; }
    void seat(const std::string& device, int number, const std::string& tile) override {
        std::lock_guard g(lock);
        seats[device] = {number, tile};
    }
    void unseat(const std::string& device) override {
        std::lock_guard g(lock);
        seats.erase(device);
        unseated.push_back(device);
    }
    void setMicsOff(const std::set<std::string>& devices) override { micsOff = devices; }
    bool full() override { return isFull.load(); }
    Counts counts() override { return counted; }
    void stop(std::function<void(Files)> done) override {
        std::lock_guard g(lock);
        ++stops;
        finish = std::move(done);
    }

    // Ends the delivery with these files made in the folder; `parts`
    // leaves a ".parts" folder behind.
    void deliver(const std::vector<std::string>& files, bool parts = false) {
        std::function<void(Files)> done;
        {
            std::lock_guard g(lock);
            done = std::move(finish);
        }
        Files out;
        for (const auto& f : files) {
            std::ofstream(folder_ / f) << "take";
            out.push_back(folder_ / f);
        }
        // As a delivery does: an emptied parts folder goes.
        std::error_code ec;
        if (parts) std::filesystem::create_directories(folder_ / ".parts" / "x", ec);
        else std::filesystem::remove(folder_ / ".parts", ec);
        if (done) done(std::move(out));
    }
    bool stopped() {
        std::lock_guard g(lock);
        return stops > 0;
    }
    std::map<std::string, RecorderSeat> seated() {
        std::lock_guard g(lock);
        return seats;
    }
    int64_t framesOf(const std::string& device) {
        std::lock_guard g(lock);
        return frames[device];
    }

    std::mutex lock;
    std::map<std::string, int64_t> frames;
    std::map<std::string, RecorderSeat> seats;
    std::vector<std::string> unseated;
    std::atomic<int64_t> programs{0}, sounds{0};
    std::set<std::string> micsOff;
    std::atomic<bool> isFull{false};
    Counts counted;  // set before the delivery
    int stops = 0;
    std::function<void(Files)> finish;

private:
    std::filesystem::path folder_;
};

// A maker of held takes that keeps the last one for the test.
struct HeldTakes {
    std::shared_ptr<HeldTake> last;
    VantryRecorder::TakeMaker maker() {
        return [this](RecordChoice, VantryRecorder::Date start, const MacTakeFolder& folder,
                      std::error_code& error) -> std::shared_ptr<RecorderTake> {
            NewTake made = folder.newTake(TakeName(start));
            if (made.error) {
                error = made.error;
                return nullptr;
            }
            last = std::make_shared<HeldTake>(made.folder);
            return last;
        };
    }
};

}  // namespace mirola::test
