#include "analysis/listing_ahead.hpp"

namespace quarnel::analysis {

void ListingAhead::list(const std::string& dir, std::shared_ptr<void> done_with) {
    if (under_way_ || thread_.start(1) == 0) return;
    pending_ = std::make_unique<Listing>();
    pending_->top = dir;
    under_way_ = true;
    thread_.serve([l = pending_.get(), done_with = std::move(done_with)](unsigned) mutable {
        // The walk tells every file it keeps once, in the order it keeps
        // them: the n-th file found is files[n].
        std::size_t found = 0;
        WalkHooks hooks;
        hooks.found = [l, &found](const FoundFile&) { l->events.push_back({found++, {}, 0}); };
        hooks.unlisted = [l](const std::string& d, int err) { l->events.push_back({Listing::kUnlisted, d, err}); };
        // A shortage of memory, or a path the system cannot take, ends the
        // listing as it would end the walk: told where the walk would throw.
        try {
            walk(l->top, l->files, hooks, l->dirs.get());
        } catch (...) {
            l->error = std::current_exception();
        }
        done_with.reset();
    });
}

std::unique_ptr<Listing> ListingAhead::take(const std::string& dir) {
    if (!under_way_) return nullptr;
    thread_.finish();
    under_way_ = false;
    if (pending_->top != dir) pending_.reset();
    return std::move(pending_);
}

}  // namespace quarnel::analysis
