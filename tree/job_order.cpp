// The order the workers take the jobs in, the same on every host.
#include <utility>
#include <vector>

#include "tree/tree_walk.hpp"

namespace tree {

void spread_over_folders(Walk& walk) {
    // The runs of jobs of one folder, in the order the walk made them.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t n = 0; n < walk.jobs.size(); ++n) {
        if (n == 0 || walk.jobs[n].source_folder != walk.jobs[n - 1].source_folder)
            runs.push_back({n, n});
        ++runs.back().second;
    }
    if (runs.size() < 2) return;
    std::vector<Job> spread;
    spread.reserve(walk.jobs.size());
    while (!runs.empty()) {
        for (auto& [begin, end] : runs) spread.push_back(std::move(walk.jobs[begin++]));
        std::erase_if(runs, [](const auto& run) { return run.first == run.second; });
    }
    walk.jobs = std::move(spread);
}

} // namespace tree
