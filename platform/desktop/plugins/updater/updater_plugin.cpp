/*
 * Serves the page commands that check for, download and install an update. A check stores what it
 * found as a resource and gives the page its id; download and install find the update again by
 * that id. A plain download leaves the package on the resource for a later install, while the
 * combined command installs the bytes straight away and keeps none. Arguments are checked in the
 * command handler, and the slow work then runs on a blocking thread that settles the call.
 */
#include "desktop/plugins/updater/updater_plugin.hpp"

#include <mutex>
#include <optional>

#include "desktop/channel.hpp"
#include "desktop/plugins/updater/app_updater.hpp"
#include "desktop/runtime.hpp"

namespace vemlar::desktop::updater_plugin {

namespace {

// The update a check found, with its package once downloaded and verified.
class UpdateResource : public Resource {
public:
    explicit UpdateResource(updater::Update update) : update(std::move(update)) {}
    const updater::Update update;

    // Replaces the package of an earlier download. The lock is needed because downloads store from
    // their own threads while an install may be reading.
    void keep(std::string package) {
        std::lock_guard g(lock_);
        package_ = std::move(package);
    }
    // Returns a copy, so an install keeps its bytes even if another download replaces them; empty
    // until a download has succeeded.
    std::optional<std::string> package() const {
        std::lock_guard g(lock_);
        return package_;
    }

private:
    mutable std::mutex lock_;
    std::optional<std::string> package_;
};

// The page's progress messages: Started once with the stated length (null
// when unknown), Progress per chunk, Finished after the last chunk.
struct ProgressMessages {
    Channel channel;
    bool started = false;

    void start(std::optional<std::uint64_t> total) {
        if (started) return;
        started = true;
        channel.send({{"event", "Started"}, {"data", {{"contentLength", total ? nlohmann::json(*total) : nullptr}}}});
    }
    // The handler holds a plain pointer to this object, which must therefore stay in place while
    // the download runs; download() keeps it as a local of the job.
    updater::ChunkHandler on_chunk() {
        return [this](std::size_t length, std::optional<std::uint64_t> total) {
            start(total);
            channel.send({{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
        };
    }
    updater::EndHandler on_end() {
        return [this] {
            // With no chunk before the end, the page still gets Started, with a null length, ahead
            // of Finished.
            start(std::nullopt);
            channel.send({{"event", "Finished"}});
        };
    }
};

// The shared pointer keeps the update alive through a job, even if the page frees the resource
// meanwhile.
std::expected<std::shared_ptr<UpdateResource>, std::string> update_of(PageCall& c) {
    auto rid = page_argument<std::uint32_t>(c.call, "rid");
    if (!rid) return std::unexpected(rid.error());
    auto update = c.state.resources.get_as<UpdateResource>(*rid);
    if (!update) return std::unexpected(fmt::format("no update with resource id {}", *rid));
    return update;
}

// The updater's work blocks on the network and the disk.
void on_blocking_pool(std::function<void()> job) { Runtime::shared().spawn_blocking(std::move(job)); }

void check(PageCall& c) {
    on_blocking_pool([call = c.call, &state = c.state] {
        auto updater = updater::updater_for(call.app);
        if (!updater) return call.responder.reject(updater.error());
        auto found = updater->check();
        if (!found) return call.responder.reject(found.error());
        // Having no update is a normal result: the page gets null, not an error.
        if (!*found) return call.responder.resolve(nullptr);
        // The page state belongs to the UI thread's event loop: once that has
        // ended, this never runs and the state is not touched.
        call.app.run_on_ui([call, &state, update = std::make_shared<UpdateResource>(std::move(**found))] {
            auto rid = state.resources.add(update);
            call.responder.resolve(
                {{"rid", rid}, {"version", update->update.version}, {"currentVersion", update->update.current_version}});
        });
    });
}

void download(PageCall& c, bool and_install) {
    auto update = update_of(c);
    // The channel is parsed only when the update was found, so this one value carries whichever
    // error came first, and a good channel implies a good update below.
    auto channel = update ? Channel::from_argument(c.call, "onEvent") : std::unexpected(update.error());
    if (!channel) return c.call.responder.reject(channel.error());
    on_blocking_pool([call = c.call, update = std::move(*update), channel = std::move(*channel), and_install] {
        ProgressMessages progress{channel};
        auto package = update->update.download(progress.on_chunk(), progress.on_end());
        if (!package) return call.responder.reject(package.error());
        if (!and_install) {
            update->keep(std::move(*package));
            return call.responder.resolve(nullptr);
        }
        // A successful install ends the program; the page hears nothing more.
        auto installed = update->update.install(*package);
        answer(call, std::move(installed));
    });
}

void install(PageCall& c) {
    auto update = update_of(c);
    if (!update) return c.call.responder.reject(update.error());
    // Taken before the job starts, so a download that finishes later does not change what this
    // call installs.
    auto package = (*update)->package();
    if (!package) return c.call.responder.reject("the update has not been downloaded");
    on_blocking_pool([call = c.call, update = std::move(*update), package = std::move(*package)] {
        answer(call, update->update.install(package));
    });
}

}  // namespace

void add_commands(PageCommandTable& table) {
    table.emplace("plugin:updater|check", check);
    table.emplace("plugin:updater|download", [](PageCall& c) { download(c, false); });
    table.emplace("plugin:updater|download_and_install", [](PageCall& c) { download(c, true); });
    table.emplace("plugin:updater|install", install);
}

}  // namespace vemlar::desktop::updater_plugin
