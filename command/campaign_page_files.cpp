#include "command/campaign_page_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "command/exit_status.hpp"
#include "command/page.hpp"
#include "command/stop.hpp"
#include "report/campaign_page.hpp"
#include "report/explanation.hpp"

namespace quarnel::command {

namespace {

void say_not_written(std::string_view option, const std::string& path, int err) {
    std::fprintf(stderr, "quarnel: %.*s %s: cannot be written (%s)\n", static_cast<int>(option.size()), option.data(),
                 report::terminal_text(path).c_str(), std::strerror(err));
}

}  // namespace

bool CampaignPages::open_file(const std::string& path) {
    option_ = "--html";
    target_ = path;
    if (index_.open(path)) return true;
    say_not_written(option_, path, errno);
    return false;
}

bool CampaignPages::open_dir(const std::string& dir) {
    option_ = "--html-dir";
    dir_ = dir.empty() ? std::string(".") : dir;
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
    if (::mkdir(dir_.c_str(), 0777) == 0) {
        made_dir_ = true;
    } else if (errno != EEXIST) {
        std::fprintf(stderr, "quarnel: --html-dir %s: cannot be made (%s)\n", report::terminal_text(dir).c_str(),
                     std::strerror(errno));
        return false;
    } else {
        struct stat st {};
        if (::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "quarnel: --html-dir %s: is not a directory\n", report::terminal_text(dir).c_str());
            return false;
        }
    }
    // The index's temporary file is the proof that the directory takes
    // files, made before the store is asked.
    target_ = dir_ + "/index.html";
    if (index_.open(target_)) return true;
    const int err = errno;
    std::fprintf(stderr, "quarnel: --html-dir %s: cannot be written (%s)\n", report::terminal_text(dir).c_str(),
                 std::strerror(err));
    abandon();
    return false;
}

int CampaignPages::write(store::Store& db, const report::Campaign& campaign, std::string_view tool_version) {
    namespace page = report::campaign;
    std::vector<std::string> pages;
    int status = 0;
    if (!dir_.empty()) {
        pages = page::site_page_names(campaign);
        for (std::size_t i = 0; i < campaign.sites.size(); ++i) {
            // A thousand sites' pages take seconds: Ctrl-C stops between
            // two of them, the index unwritten, the pages written so far whole.
            if (stopping()) return stopped("; the campaign page was not written");
            const std::string path = dir_ + "/" + pages[i];
            OutputFile file;
            int err = 0;
            auto run = db.run(campaign.sites[i].run);
            // Each site's page is written before the index that links it, and
            // one at a time: a thousand sites' pages are never all held.
            if (!run || !file.open(path)) err = run ? errno : ENOENT;
            else file.commit(stored_run_page(db, *run), err);
            if (err) {
                say_not_written(option_, path, err);
                pages[i].clear();  // shown unlinked: no link to a page that is not there
                status = kOutputNotWritten;
            }
        }
    }
    int err = 0;
    if (!index_.commit(page::render(campaign, pages, tool_version), err)) {
        say_not_written(option_, target_, err);
        return kOutputNotWritten;
    }
    made_dir_ = false;  // the directory is the run's output now
    return status;
}

void CampaignPages::abandon() noexcept {
    index_.abandon();
    // Only an empty directory this run made: rmdir refuses any other.
    if (made_dir_) ::rmdir(dir_.c_str());
    made_dir_ = false;
}

}  // namespace quarnel::command
