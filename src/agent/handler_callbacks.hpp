// Small callbacks the tool handlers hand to other components.
//  - The shell stop callback: a foreground bash/PowerShell command registers
//    it on the run's cancellation token, so cancelling the run stops the
//    command (the runner polls the flag). It holds the flag weakly: once the
//    command's options are gone it does nothing.
//  - The knowledge selection behind the retrieval callback of
//    document_generate, over any record with text members id, title and body.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace vesko::runtime {
class CancellationToken;
}

namespace vesko_agent {

// Sets the flag (one atomic store) while it still exists.
std::function<void()> make_shell_stop_callback(std::weak_ptr<std::atomic<bool>> flag);

// Registers the stop callback of `flag` on `token` when there is a token; a
// token already cancelled sets the flag at once.
void register_shell_stop(vesko::runtime::CancellationToken* token, const std::shared_ptr<std::atomic<bool>>& flag);

// Sets `flag` when `token` is cancelled, for as long as the watch lives: a
// command or request that polls the flag ends with the run. Without a token
// it watches nothing.
class CancelFlagWatch {
public:
    CancelFlagWatch(vesko::runtime::CancellationToken* token, const std::shared_ptr<std::atomic<bool>>& flag);
    ~CancelFlagWatch();
    CancelFlagWatch(const CancelFlagWatch&) = delete;
    CancelFlagWatch& operator=(const CancelFlagWatch&) = delete;

private:
    vesko::runtime::CancellationToken* token_;
    std::uint64_t id_ = 0;
};

// Up to max(count, 1) entries, in list order, whose title (tested first, and
// only when at least as long as the query) or body contains the query
// exactly; an empty query matches everything. When nothing matches, the
// first entries of the list.
template <class Knowledge>
std::vector<Knowledge> select_knowledge(const std::vector<Knowledge>& list, std::string_view query,
                                        std::int32_t count) {
    const std::size_t limit = count > 1 ? static_cast<std::size_t>(count) : 1;
    std::vector<Knowledge> out;
    for (const Knowledge& k : list) {
        if (out.size() >= limit) break;
        const std::string_view title = k.title;
        const std::string_view body = k.body;
        const bool match = query.empty() ||
                           (title.size() >= query.size() && title.find(query) != std::string_view::npos) ||
                           body.find(query) != std::string_view::npos;
        if (match) out.push_back(k);
    }
    if (out.empty()) out.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(limit, list.size())));
    return out;
}

}  // namespace vesko_agent
