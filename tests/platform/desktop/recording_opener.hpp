#pragma once
// An opener that records what the page had opened or revealed, so that no
// test starts a browser or a file manager.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/plugins/opener/system_opener.hpp"

namespace vemlar::test_support {

class RecordingOpener : public desktop::opener::SystemOpener {
public:
    std::expected<void, std::string> open_url(const std::string& url) override {
        std::lock_guard g(lock_);
        opened_.push_back(url);
        return {};
    }
    std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
        std::lock_guard g(lock_);
        revealed_.push_back(path);
        return {};
    }
    std::vector<std::string> opened() const {
        std::lock_guard g(lock_);
        return opened_;
    }
    std::vector<std::filesystem::path> revealed() const {
        std::lock_guard g(lock_);
        return revealed_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> opened_;
    std::vector<std::filesystem::path> revealed_;
};

// A recording opener in the desktop's place for as long as this lives.
class RecordingOpenerInPlace {
public:
    RecordingOpenerInPlace() { desktop::opener::use_system_opener(recorder_); }
    ~RecordingOpenerInPlace() { desktop::opener::use_system_opener(desktop::opener::freedesktop_opener()); }
    RecordingOpenerInPlace(const RecordingOpenerInPlace&) = delete;
    RecordingOpenerInPlace& operator=(const RecordingOpenerInPlace&) = delete;

    const RecordingOpener* operator->() const { return recorder_.get(); }

private:
    std::shared_ptr<RecordingOpener> recorder_ = std::make_shared<RecordingOpener>();
};

}  // namespace vemlar::test_support
