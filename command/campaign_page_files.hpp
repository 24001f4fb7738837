// The command's side of the campaign page: `quarnel campaign --html FILE`
// writes the one page, `--html-dir DIR` writes it as DIR/index.html with
// each site's own page beside it, so that the folder can be copied to a
// share and opened anywhere.
//
// Both are opened before the store is asked, so that a target that cannot
// be written refuses the run (status 2) before any work and leaves no file;
// each file is then written whole or not at all (output_file.hpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command/output_file.hpp"
#include "report/campaign.hpp"
#include "store/store.hpp"

namespace quarnel::command {

class CampaignPages {
public:
    // --html FILE; false (with a line on standard error) when it cannot be
    // written there.
    bool open_file(const std::string& path);
    // --html-dir DIR, made when missing (its parent must exist); false
    // (with a line on standard error) when it cannot be made or written.
    bool open_dir(const std::string& dir);
    bool is_open() const noexcept { return index_.is_open(); }

    // Writes the page (and, for a directory, each site's page of its latest
    // run first, so that the index never links a page that is not there).
    // 0, or kOutputNotWritten with a line on standard error per file that
    // could not be written; 128 + the signal when a stop signal came first.
    // Throws StoreError for a site page's rows.
    int write(store::Store& db, const report::Campaign& campaign, std::string_view tool_version);

    // The run was refused after opening: nothing stays, not even the
    // directory when this run made it.
    void abandon() noexcept;
    ~CampaignPages() { abandon(); }

private:
    std::string option_ = "--html", target_, dir_;
    bool made_dir_ = false;
    OutputFile index_;
};

}  // namespace quarnel::command
